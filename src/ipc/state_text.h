#pragma once

#include <string>

#include "base/tunnel_state.h"

namespace veltvpn {

// The state as "GetState" and "GET /ui/status" name it; values outside the
// four states read as disconnected.
const char* TunnelStateLowerText(TunnelState state);
const char* TunnelStateUpperText(TunnelState state);

// gLastError, copied under gTunnelStateMutex.
std::u16string CopyLastError();
void ClearLastError();

// Desired state, epoch, current state: the order every control-API writer keeps.
void RequestTunnel(TunnelDesired desired, TunnelState state);

}  // namespace veltvpn
