/*
 * Searches JSON as plain text and classifies single bytes for the lookup helpers. The first match
 * wins at whatever depth it stands, and npos passes through to the caller when the key is absent.
 */
#include "base/json_lookup.h"

namespace veltvpn::json_lookup {

std::size_t FindQuotedKey(const std::string& text, const std::string& key) {
  // Both quotes are part of the search, so id does not match inside "peer_id".
  return text.find('"' + key + '"');
}

std::size_t FindColonAfterKey(const std::string& text, const std::string& key) {
  const std::size_t at = FindQuotedKey(text, key);
  return at == std::string::npos ? std::string::npos : text.find(':', at);
}

std::size_t FindValueAfterKeyColon(const std::string& text, const std::string& key) {
  // The colon is part of the needle: "id" : 1, with a space before the colon, does not match.
  const std::string needle = '"' + key + "\":";
  const std::size_t at = text.find(needle);
  return at == std::string::npos ? std::string::npos : at + needle.size();
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ReadSignedDigits(const std::string& text, std::size_t pos, std::uint64_t stopAbove,
                      bool& negative, std::uint64_t& magnitude) {
  while (pos < text.size() && IsBlank(text[pos])) {
    ++pos;
  }
  negative = pos < text.size() && text[pos] == '-';
  if (negative) {
    ++pos;
  }
  const std::size_t firstDigit = pos;
  magnitude = 0;
  while (pos < text.size() && IsDigit(text[pos])) {
    magnitude = magnitude * 10U + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
    // Tested after the digit is added, so that digit counts: with a limit of 2147483647,
    // 99999999999 stops at 9999999999.
    if (magnitude > stopAbove) {
      break;
    }
  }
  return pos != firstDigit;
}

}  // namespace veltvpn::json_lookup
