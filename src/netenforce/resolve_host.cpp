/*
 * Asks the platform resolver for a host's addresses and returns them as an ordered list of
 * distinct texts.
 */
#include "netenforce/resolve_host.h"

#include <algorithm>

#include "netenforce/ipv4_text.h"
#include "platform/resolve.h"

namespace veltvpn {

std::vector<std::u16string> ResolveHostIPv4(const std::u16string& host) {
  std::vector<platform::Ipv4Addr> addresses;
  if (platform::Resolver().ResolveIpv4(host, addresses) != 0) {
    return {};
  }
  std::vector<std::u16string> texts;
  texts.reserve(addresses.size());
  for (const platform::Ipv4Addr& address : addresses) {
    texts.push_back(FormatIpv4Text(address));
  }
  // Text order, not numeric: an ending .10 sorts before .9. The unique step needs equal texts side
  // by side.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace veltvpn
