#include "netenforce/tunnel_dns.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "netenforce/ipv4_text.h"

namespace veltvpn {

namespace {

std::mutex gTunnelDnsMutex;
std::vector<std::uint32_t> gTunnelDnsServersV4;

}  // namespace

void SetTunnelDnsServers(const std::vector<std::string>& servers) {
  std::vector<std::uint32_t> parsed;
  for (const std::string& server : servers) {
    platform::Ipv4Addr address;
    if (!ParseIpv4Text(Utf8ToWide(server), address)) {
      continue;
    }
    const std::uint32_t hostOrder =
        (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
        (std::uint32_t{address.octets[2]} << 8) | std::uint32_t{address.octets[3]};
    if (std::find(parsed.begin(), parsed.end(), hostOrder) == parsed.end()) {
      parsed.push_back(hostOrder);
    }
  }
  // Parsing is finished by now, so the lock covers only the swap and readers get the old list or
  // the new one.
  const std::lock_guard<std::mutex> lock(gTunnelDnsMutex);
  gTunnelDnsServersV4 = std::move(parsed);
}

std::vector<std::uint32_t> TunnelDnsServersV4() {
  const std::lock_guard<std::mutex> lock(gTunnelDnsMutex);
  return gTunnelDnsServersV4;
}

}  // namespace veltvpn
