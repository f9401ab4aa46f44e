/*
 * Converts text both ways between UTF-16 strings and UTF-8 bytes, one code point at a time. The
 * two directions treat bad input differently: ToUtf8 substitutes and still yields a string, while
 * FromUtf8 refuses the whole input. Bytes accepted by FromUtf8 therefore convert back unchanged,
 * but a string with an unpaired surrogate does not survive the trip the other way.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// UTF-16 <-> UTF-8 at the edge of the resolver, route and process backends: the
// kernel and libc take byte strings.
namespace veltvpn::platform::rt_text {

// Lenient: an unpaired surrogate becomes U+FFFD.
inline std::string ToUtf8(const std::u16string& text) {
  std::string out;
  // Only a starting size: one UTF-16 unit can take up to three bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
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
  return out;
}

// Strict: false on any invalid sequence.
inline bool FromUtf8(const std::string& bytes, std::u16string& out) {
  // Filled as decoding goes on, so after a false return it holds the part before the bad sequence.
  out.clear();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, below 0x80.
    std::uint32_t minimum = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1Fu;
      extra = 1;
      minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0Fu;
      extra = 2;
      minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07u;
      extra = 3;
      minimum = 0x10000;
    } else {
      return false;
    }
    // The lead byte counts too: a three-byte sequence with two bytes left gives 2 <= 2 and fails
    // before anything is read past the end.
    if (bytes.size() - i <= extra) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<std::uint8_t>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      // The reverse of the pairing in ToUtf8: 0x1F600 leaves 0xF600, which splits into 0x3D and
      // 0x200, so D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace veltvpn::platform::rt_text
