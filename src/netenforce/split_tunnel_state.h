#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace veltvpn {

// Guards gSplitBypassEffective and gSplitBypassApplied; held to copy or assign only.
extern std::mutex gSplitTunnelMutex;
// Dotted IPv4 addresses to route around the tunnel: sorted, no duplicates.
extern std::vector<std::u16string> gSplitBypassEffective;
// The addresses whose routes are installed, as last applied.
extern std::vector<std::u16string> gSplitBypassApplied;
// The LAN gateway used for the bypass routes; empty and 0 while unknown.
extern std::u16string gDefaultGatewayV4;
extern std::uint32_t gDefaultGatewayIfIndex;

}  // namespace veltvpn
