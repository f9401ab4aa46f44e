#include "base/tunnel_state.h"

namespace veltvpn {

std::atomic<TunnelDesired> gTunnelDesired{TunnelDesired::Disconnected};
std::atomic<TunnelState> gTunnelState{TunnelState::Disconnected};
std::atomic<std::uint64_t> gConnectionEpoch{0};
platform::ManualResetEvent gTunnelRequestEvent;

std::mutex gTunnelStateMutex;
std::u16string gLastError;

}  // namespace veltvpn
