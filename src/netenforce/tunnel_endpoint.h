#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltvpn {

// The WireGuard endpoint of the tunnel configuration last written. The kill
// switch lets the tunnel's UDP out only to these addresses and this port: any
// other host on the WireGuard port is as much a leak as any other packet.
struct TunnelEndpointV4 {
  std::vector<std::uint32_t> addresses;  // host order, without duplicates
  std::uint16_t port = 0;
  bool Known() const { return port != 0 && !addresses.empty(); }
};

// From the configuration's "host:port" text; a name is resolved here (IPv4).
// An endpoint that gives no address and port forgets the earlier one.
void SetTunnelEndpoint(const std::string& endpoint);
void ClearTunnelEndpoint();
TunnelEndpointV4 CurrentTunnelEndpointV4();

}  // namespace veltvpn
