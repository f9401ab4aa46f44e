#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace veltvpn::testcp {

// A small JSON document model for the stand-in control plane only; the service
// itself reads JSON with its own key-lookup helpers.
struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  const JsonValue* Find(const std::string& key) const;
  // Member as text; empty when absent or not a string.
  std::string String(const std::string& key) const;
  bool Has(const std::string& key) const { return Find(key) != nullptr; }
};

// Strict parse of a whole document; false on anything else.
bool ParseJson(const std::string& text, JsonValue& out);

// "\"...\"" with JSON escapes; bytes >= 0x80 pass unchanged.
std::string JsonQuote(const std::string& text);

std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string& out);

}  // namespace veltvpn::testcp
