#include "controlplane/https_base_url.h"

#include <cstddef>
#include <string_view>

namespace veltvpn {

namespace {

constexpr std::int32_t kDefaultHttpsPort = 443;
constexpr std::int32_t kMaxPort = 65535;

bool IsCSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Leading decimal number the way the C library reads one, but saturating, so a
// long run of digits cannot overflow and simply lands outside the port range.
std::int32_t LeadingDecimal(const std::u16string& text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsCSpace(text[pos])) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
    negative = text[pos] == u'-';
    ++pos;
  }
  std::int32_t value = 0;
  for (; pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9'; ++pos) {
    if (value <= kMaxPort) {
      value = value * 10 + (text[pos] - u'0');
    }
  }
  return negative ? -value : value;
}

}  // namespace

bool ParseHttpsBaseUrl(const std::u16string& url, HttpsBaseUrl& out) {
  out = HttpsBaseUrl{};
  static constexpr std::u16string_view kPrefix = u"https://";
  if (url.size() < kPrefix.size() ||
      std::u16string_view(url).substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  out.scheme = u"https";
  std::u16string rest = url.substr(kPrefix.size());
  const std::size_t slash = rest.find(u'/');
  if (slash != std::u16string::npos) {
    rest.resize(slash);
  }
  if (rest.empty()) {
    return false;
  }
  // User information ("user@host") and bracketed IPv6 literals are read differently
  // by the HTTPS clients than by the split below; neither is a valid CP origin here.
  if (rest.find_first_of(u"@[]") != std::u16string::npos) {
    return false;
  }
  const std::size_t colon = rest.rfind(u':');
  if (colon == std::u16string::npos) {
    out.host = rest;
    out.port = kDefaultHttpsPort;
    return true;
  }
  out.host = rest.substr(0, colon);
  const std::u16string portText = rest.substr(colon + 1);
  if (out.host.empty() || portText.empty()) {
    return false;
  }
  const std::int32_t port = LeadingDecimal(portText);
  if (port < 1 || port > kMaxPort) {
    return false;
  }
  out.port = port;
  return true;
}

}  // namespace veltvpn
