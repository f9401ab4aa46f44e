/*
 * Reads a string, integer or decimal number that follows its quoted key and a colon with nothing
 * between the two. Unlike the JsonFind lookups, these leave the output untouched on failure, so a
 * caller can preset a default. The string reader decodes escapes into UTF-8 as it goes.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/json_lookup.h"

namespace veltvpn {

namespace {

using json_lookup::FindValueAfterKeyColon;
using json_lookup::IsBlank;
using json_lookup::IsDigit;
using json_lookup::IsJsonSpace;
using json_lookup::ReadSignedDigits;

constexpr std::size_t npos = std::string::npos;

bool HexValue(char c, std::uint32_t& value) {
  if (c >= '0' && c <= '9') {
    value = static_cast<std::uint32_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    value = static_cast<std::uint32_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    value = static_cast<std::uint32_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Four hex digits at pos; false when fewer remain or one is not hexadecimal.
bool ReadHex4(const std::string& text, std::size_t pos, std::uint32_t& unit) {
  // Callers keep pos within the text, so the subtraction cannot wrap.
  if (text.size() - pos < 4) {
    return false;
  }
  unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint32_t digit = 0;
    if (!HexValue(text[pos + i], digit)) {
      return false;
    }
    // Each digit moves the earlier ones up four bits: "00e9" ends as 0xE9.
    unit = (unit << 4U) | digit;
  }
  return true;
}

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool JsonGetString(const std::string& text, const std::string& key, std::string& out) {
  std::size_t pos = FindValueAfterKeyColon(text, key);
  if (pos == npos || pos >= text.size()) {
    return false;
  }
  // Only spaces and tabs may precede the opening quote; a line break there makes the lookup fail,
  // while JsonGetDouble skips it.
  while (pos < text.size() && IsBlank(text[pos])) {
    ++pos;
  }
  if (pos >= text.size() || text[pos] != '"') {
    return false;
  }
  ++pos;
  // Collected apart from the output, so a string that breaks off or has a bad escape leaves the
  // caller's value alone.
  std::string value;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      out = std::move(value);
      return true;
    }
    if (c != '\\') {
      value.push_back(c);
      ++pos;
      continue;
    }
    // A backslash as the last byte has nothing to escape, and reading on would pass the end.
    if (pos + 1 >= text.size()) {
      return false;
    }
    const char escaped = text[pos + 1];
    pos += 2;
    switch (escaped) {
      case 'b':
        value.push_back('\b');
        break;
      case 'f':
        value.push_back('\f');
        break;
      case 'n':
        value.push_back('\n');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case 't':
        value.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit = 0;
        if (!ReadHex4(text, pos, unit)) {
          return false;
        }
        pos += 4;
        // A well-formed pair becomes one code point; encoding the halves apart
        // would give bytes that no strict UTF-8 reader accepts.
        std::uint32_t low = 0;
        // Six characters are needed for the second half: backslash, u and four digits. Without a
        // matching low half nothing more is consumed, and the next escape is read on its own.
        if (IsHighSurrogate(unit) && text.size() - pos >= 6 && text[pos] == '\\' &&
            text[pos + 1] == 'u' && ReadHex4(text, pos + 2, low) && IsLowSurrogate(low)) {
          // For D83D DE00: 0x3D shifted by ten is 0xF400, the low half adds 0x200, and with
          // 0x10000 the sum is 0x1F600.
          unit = 0x10000U + ((unit - 0xD800U) << 10U) + (low - 0xDC00U);
          pos += 6;
        }
        AppendUtf8(value, unit);
        break;
      }
      default:
        // Quote, solidus, backslash and anything unknown stand for themselves.
        value.push_back(escaped);
        break;
    }
  }
  return false;
}

bool JsonGetInt(const std::string& text, const std::string& key, std::int32_t& out) {
  const std::size_t pos = FindValueAfterKeyColon(text, key);
  bool negative = false;
  std::uint64_t value = 0;
  // The limit ends reading soon after the 32-bit range is left, so a long run of digits cannot
  // wrap the 64-bit magnitude.
  if (pos == npos || !ReadSignedDigits(text, pos, 2147483647U, negative, value)) {
    return false;
  }
  auto low = static_cast<std::uint32_t>(value);
  if (negative) {
    // Unsigned negation keeps the smallest value exact: 2147483648 is 0x80000000, its negation has
    // the same bits, and they read as -2147483648.
    low = 0U - low;
  }
  out = static_cast<std::int32_t>(low);
  return true;
}

bool JsonGetDouble(const std::string& text, const std::string& key, double& out) {
  std::size_t pos = FindValueAfterKeyColon(text, key);
  if (pos == npos) {
    return false;
  }
  while (pos < text.size() && IsJsonSpace(text[pos])) {
    ++pos;
  }
  const std::size_t start = pos;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    ++pos;
  }
  // Counted on both sides of the point together, so ".5" and "5." pass while "-" and "." fail.
  std::size_t digits = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    ++digits;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  // A copy, so strtod sees only the accepted text and never reads an exponent.
  const std::string accepted = text.substr(start, pos - start);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const double value = std::strtod(accepted.c_str(), &end);
  if (end == accepted.c_str() || errno == ERANGE) {
    return false;
  }
  out = value;
  return true;
}

}  // namespace veltvpn
