#include <cstdint>

#include "base/json.h"

namespace veltvpn {
namespace {

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when the bytes
// there are not one; `invalidLength` is then the maximal ill-formed prefix, which
// becomes one U+FFFD, so a reply stays UTF-8 whatever the input held.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at,
                               std::size_t& invalidLength) {
  const auto lead = static_cast<unsigned char>(text[at]);
  invalidLength = 1;
  std::size_t length = 0;
  unsigned char low = 0x80U;
  unsigned char high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    low = lead == 0xE0U ? 0xA0U : 0x80U;   // no overlong forms
    high = lead == 0xEDU ? 0x9FU : 0xBFU;  // no surrogates
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    low = lead == 0xF0U ? 0x90U : 0x80U;
    high = lead == 0xF4U ? 0x8FU : 0xBFU;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) {
      return 0;
    }
    const auto byte = static_cast<unsigned char>(text[at + i]);
    if (byte < low || byte > high) {
      return 0;
    }
    low = 0x80U;
    high = 0xBFU;
    invalidLength = i + 1;
  }
  return length;
}

}  // namespace

std::string JsonEscape(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80U) {
      std::size_t invalidLength = 0;
      const std::size_t length = Utf8SequenceLength(text, at, invalidLength);
      if (length == 0) {
        out += kReplacementCharacter;
        at += invalidLength - 1;
      } else {
        out.append(text, at, length);
        at += length - 1;
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20U) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4U]);
          out.push_back(kHex[byte & 0x0FU]);
        } else {
          out.push_back(c);
        }
        break;
    }
  }
  return out;
}

std::string JsonQuote(const std::string& text) { return '"' + JsonEscape(text) + '"'; }

void AppendUtf8(std::string& text, std::uint32_t codePoint) {
  if (codePoint <= 0x7FU) {
    text.push_back(static_cast<char>(codePoint));
  } else if (codePoint <= 0x7FFU) {
    text.push_back(static_cast<char>(0xC0U | (codePoint >> 6U)));
    text.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  } else if (codePoint <= 0xFFFFU) {
    text.push_back(static_cast<char>(0xE0U | (codePoint >> 12U)));
    text.push_back(static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU)));
    text.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  } else {
    // The lead byte keeps three payload bits, as the four-byte form has no room for more.
    text.push_back(static_cast<char>(0xF0U | ((codePoint >> 18U) & 0x07U)));
    text.push_back(static_cast<char>(0x80U | ((codePoint >> 12U) & 0x3FU)));
    text.push_back(static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU)));
    text.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  }
}

std::string JoinWithComma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += items[i];
  }
  return out;
}

}  // namespace veltvpn
