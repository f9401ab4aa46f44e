#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltvpn {

// The DNS servers of the tunnel configuration last written, as the profile gave
// them. The kill switch lets DNS out only to these: port 53 to any address would
// carry queries (or anything else on that port) past the tunnel.
void SetTunnelDnsServers(const std::vector<std::string>& servers);

// The IPv4 entries of that list in host order, without duplicates; other entries
// (IPv6, names, garbage) are left out.
std::vector<std::uint32_t> TunnelDnsServersV4();

}  // namespace veltvpn
