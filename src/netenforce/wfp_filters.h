#pragma once

#include <cstdint>
#include <string>

#include "platform/filter.h"

namespace veltvpn {

// The steps of the baseline, each adding its filters to the caller's transaction.
bool AddAllowLoopbackV4(platform::FilterSession& engine);
bool AddAllowLoopbackV6(platform::FilterSession& engine);
bool AddAllowWireGuardAppUdpV4(platform::FilterSession& engine);
bool AddAllowWireGuardAppUdpV6(platform::FilterSession& engine);
bool AddAllowDnsV4(platform::FilterSession& engine);
// UDP to the endpoint of the current configuration on its port; nothing while
// no configuration names one.
bool AddAllowWireGuardUdpPortV4(platform::FilterSession& engine);
// Name resolution by the service's own program (its app id; on Linux the tag of
// its own resolver and HTTPS traffic), so the control plane resolves under the
// block before any pin exists while no other program reaches port 53.
bool AddAllowServiceDns(platform::FilterSession& engine);
bool AddAllowAllOutboundOnIfIndexV4(platform::FilterSession& engine, std::uint32_t ifIndex);
bool AddAllowAllOutboundOnIfIndexV6(platform::FilterSession& engine, std::uint32_t ifIndex);

// Everything over the loopback interface (all of 127/8, the machine's own
// addresses), which the address permits above do not cover.
bool AddAllowLoopbackInterface(platform::FilterSession& engine);
// DHCPv4, DHCPv6 and ICMPv6 neighbour discovery, so the LAN link survives the block.
bool AddAllowLanEssentials(platform::FilterSession& engine);
// The catch-all block of outbound connections (v4 and v6) at the lowest weight.
bool AddBlockAllOutbound(platform::FilterSession& engine);

// One TCP and one UDP permit to the address; the name is prefix + address text.
// A text with a prefix length ("10.0.0.0/8") is cut at the slash.
bool AddAllowRemoteIpV4(platform::FilterSession& engine, const std::u16string& ip,
                        const std::u16string& namePrefix);

}  // namespace veltvpn
