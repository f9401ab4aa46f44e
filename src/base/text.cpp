#include "base/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace veltvpn {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;

template <class String>
String TrimSpaceTabCrLf(const String& text) {
  const auto trimmed = [](auto c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && trimmed(text[begin])) {
    ++begin;
  }
  while (end > begin && trimmed(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

char16_t AsciiLower(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Decodes one UTF-8 sequence at `pos`; false on anything a strict decoder must
// refuse: stray continuation, overlong form, surrogate, beyond U+10FFFF, cut short.
bool DecodeOne(const std::string& bytes, std::size_t& pos, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80U) {
    codePoint = lead;
    ++pos;
    return true;
  }
  if ((lead & 0xE0U) == 0xC0U) {
    extra = 1;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    extra = 2;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    extra = 3;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    return false;
  }
  if (bytes.size() - pos - 1 < extra) {
    return false;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(bytes[pos + i]);
    if (!IsContinuation(next)) {
      return false;
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return false;
  }
  codePoint = value;
  pos += extra + 1;
  return true;
}

void AppendUtf16(std::u16string& out, char32_t codePoint) {
  if (codePoint < 0x10000) {
    out.push_back(static_cast<char16_t>(codePoint));
    return;
  }
  const char32_t offset = codePoint - 0x10000;
  out.push_back(static_cast<char16_t>(0xD800U + (offset >> 10U)));
  out.push_back(static_cast<char16_t>(0xDC00U + (offset & 0x3FFU)));
}

void AppendUtf8Bytes(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (codePoint >> 6U)));
    out.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (codePoint >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (codePoint >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((codePoint >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((codePoint >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (codePoint & 0x3FU)));
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::u16string Utf8ToWide(const std::string& bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t codePoint = 0;
    if (!DecodeOne(bytes, pos, codePoint)) {
      return {};
    }
    AppendUtf16(out, codePoint);
  }
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      const char32_t high = unit - 0xD800U;
      const char32_t low = text[i + 1] - 0xDC00U;
      AppendUtf8Bytes(out, 0x10000U + ((high << 10U) | low));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      AppendUtf8Bytes(out, kReplacementChar);
    } else {
      AppendUtf8Bytes(out, unit);
    }
  }
  return out;
}

std::string TrimAsciiWhitespace(const std::string& text) { return TrimSpaceTabCrLf(text); }

std::u16string TrimAsciiWhitespace(const std::u16string& text) { return TrimSpaceTabCrLf(text); }

bool EqualsIgnoreAsciiCase(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace veltvpn
