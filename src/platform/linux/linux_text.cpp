/*
 * Converts between UTF-16 and UTF-8 one code point at a time. Going out, NextCodePoint joins
 * surrogate pairs and AppendUtf8 encodes the result; coming in, DecodeOne checks one sequence and
 * AppendUtf16 stores it. The public functions are thin loops over these helpers and differ in how
 * they treat a lone surrogate or a bad byte. No state is kept between calls.
 */
#include "platform/linux/linux_text.h"

#include <cstddef>

namespace veltvpn::platform::linux_text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEscapeBase = 0xDC00;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Does no checking, so a surrogate passed in is encoded like any other three-byte value. U+20AC
// takes the third branch and gives E2 82 AC.
void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves v = 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200, give
    // DE00.
    const char32_t v = cp - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

// The code point at `i`, joining a surrogate pair and stepping `i` past it.
// `paired` is false for a surrogate without its partner.
char32_t NextCodePoint(const std::u16string& s, std::size_t& i, bool& paired) {
  // The caller must make sure that `i` is inside the string; it has moved on by at least one unit
  // at return, so the callers' loops end.
  const char32_t c = s[i++];
  paired = true;
  if (IsHighSurrogate(c) && i < s.size() && IsLowSurrogate(s[i])) {
    return 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i++]) - 0xDC00);
  }
  paired = !IsHighSurrogate(c) && !IsLowSurrogate(c);
  return c;
}

// Length of the well-formed UTF-8 sequence at `pos`, 0 when it is not one.
std::size_t DecodeOne(const std::string& s, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1FU;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0FU;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07U;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (pos + len > s.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. Encoded surrogates such as ED A0
  // 80 (U+D800) are refused too. `cp` has been written by then, so it means something only when
  // the length is not 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Decodes all of `bytes`; a byte that starts no valid sequence becomes its
// escape surrogate or U+FFFD.
std::u16string Widen(const std::string& bytes, bool escapeBytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeOne(bytes, pos, cp);
    if (len == 0) {
      // Bytes below 0x80 always decode, so only 0x80 to 0xFF get here and the escapes stay within
      // U+DC80..U+DCFF; byte 0xFF becomes U+DCFF.
      const char32_t escaped = kEscapeBase + static_cast<unsigned char>(bytes[pos]);
      out.push_back(static_cast<char16_t>(escapeBytes ? escaped : kReplacement));
      // Moves on by one byte only, so a valid sequence starting right after the bad byte is still
      // found.
      ++pos;
    } else {
      AppendUtf16(cp, out);
      pos += len;
    }
  }
  return out;
}

}  // namespace

std::string ToUtf8Lenient(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool paired = true;
    const char32_t cp = NextCodePoint(text, i, paired);
    AppendUtf8(paired ? cp : kReplacement, out);
  }
  return out;
}

std::string ToUtf8KeepingSurrogates(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool paired = true;
    // `paired` is ignored on purpose here: a lone U+D800 goes out as ED A0 80, which DecodeOne
    // does not accept back.
    AppendUtf8(NextCodePoint(text, i, paired), out);
  }
  return out;
}

bool FromUtf8Strict(const std::string& bytes, std::u16string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeOne(bytes, pos, cp);
    if (len == 0) {
      return false;
    }
    AppendUtf16(cp, out);
    pos += len;
  }
  return true;
}

std::u16string FromUtf8Lenient(const std::string& bytes) { return Widen(bytes, false); }

bool ToNativePath(const std::u16string& path, std::string& out) {
  out.clear();
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    bool paired = true;
    const char32_t cp = NextCodePoint(path, i, paired);
    if (cp == 0) {
      return false;  // the kernel would cut the name short here
    }
    if (paired) {
      // The `out` of a failed conversion holds the part before the bad unit, so callers must look
      // at the result first.
      AppendUtf8(cp, out);
    } else if (cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
      // Undoes the escape made in Widen: U+DCFF gives byte FF. The range starts at 0x80 so that no
      // ASCII byte can arrive this way; U+DC2F would otherwise turn into a slash.
      out.push_back(static_cast<char>(cp - kEscapeBase));
    } else {
      return false;
    }
  }
  return true;
}

std::u16string FromNativeName(const std::string& name) { return Widen(name, true); }

}  // namespace veltvpn::platform::linux_text
