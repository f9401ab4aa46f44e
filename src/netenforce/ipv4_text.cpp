/*
 * Converts IPv4 addresses between four octets and dotted decimal UTF-16 text, without platform
 * calls.
 */
#include "netenforce/ipv4_text.h"

#include <cstddef>
#include <cstdint>

namespace veltvpn {

bool ParseIpv4Text(const std::u16string& text, platform::Ipv4Addr& out) {
  platform::Ipv4Addr parsed;
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != u'.') {
        return false;
      }
      ++pos;
    }
    const std::size_t start = pos;
    std::uint32_t value = 0;
    // Stops after three digits, so value stays at or below 999; a fourth digit then fails the dot
    // or end check.
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9' && pos - start < 3) {
      value = value * 10 + static_cast<std::uint32_t>(text[pos] - u'0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == u'0')) {
      return false;
    }
    parsed.octets[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) {
    return false;
  }
  // Written last, so a rejected text leaves the caller's out untouched.
  out = parsed;
  return true;
}

std::u16string FormatIpv4Text(const platform::Ipv4Addr& address) {
  std::u16string text;
  for (std::size_t i = 0; i < address.octets.size(); ++i) {
    if (i > 0) {
      text.push_back(u'.');
    }
    const unsigned value = address.octets[i];
    if (value >= 100) {
      text.push_back(static_cast<char16_t>(u'0' + value / 100));
    }
    // Tests the whole value, not the digit: 107 keeps its middle 0 and does not come out as 17.
    if (value >= 10) {
      text.push_back(static_cast<char16_t>(u'0' + (value / 10) % 10));
    }
    text.push_back(static_cast<char16_t>(u'0' + value % 10));
  }
  return text;
}

}  // namespace veltvpn
