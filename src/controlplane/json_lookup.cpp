#include "controlplane/json_lookup.h"

namespace veltvpn::json_lookup {

std::size_t FindQuotedKey(const std::string& text, const std::string& key) {
  return text.find('"' + key + '"');
}

// Returns the position of the colon itself, so callers step past it before reading a value.
std::size_t FindColonAfterKey(const std::string& text, const std::string& key) {
  const std::size_t at = FindQuotedKey(text, key);
  return at == std::string::npos ? std::string::npos : text.find(':', at);
}

// The colon must touch the closing quote: "a":1 matches, "a" : 1 does not.
std::size_t FindValueAfterKeyColon(const std::string& text, const std::string& key) {
  const std::string needle = '"' + key + "\":";
  const std::size_t at = text.find(needle);
  return at == std::string::npos ? std::string::npos : at + needle.size();
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace veltvpn::json_lookup
