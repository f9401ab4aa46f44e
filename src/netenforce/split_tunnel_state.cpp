/*
 * Defines the address lists and LAN gateway values that split-tunnel route operations share.
 */
#include "netenforce/split_tunnel_state.h"

namespace veltvpn {

std::mutex gSplitTunnelMutex;
std::vector<std::u16string> gSplitBypassEffective;
std::vector<std::u16string> gSplitBypassApplied;
std::u16string gDefaultGatewayV4;
std::uint32_t gDefaultGatewayIfIndex = 0;

}  // namespace veltvpn
