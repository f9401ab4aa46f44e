/*
 * Maps tunnel states to the names used in replies and wraps access to the shared tunnel variables.
 * The last error is reached under gTunnelStateMutex; the request writes go straight to three
 * separate variables.
 */
#include "ipc/state_text.h"

#include <mutex>

namespace veltvpn {

const char* TunnelStateLowerText(TunnelState state) {
  switch (state) {
    case TunnelState::Connecting:
      return "connecting";
    case TunnelState::Connected:
      return "connected";
    case TunnelState::Error:
      return "error";
    default:
      return "disconnected";
  }
}

const char* TunnelStateUpperText(TunnelState state) {
  switch (state) {
    case TunnelState::Connecting:
      return "CONNECTING";
    case TunnelState::Connected:
      return "CONNECTED";
    case TunnelState::Error:
      return "ERROR";
    default:
      return "DISCONNECTED";
  }
}

std::u16string CopyLastError() {
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  return gLastError;
}

void ClearLastError() {
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  gLastError.clear();
}

void RequestTunnel(TunnelDesired desired, TunnelState state) {
  gTunnelDesired.exchange(desired);
  // The epoch grows on each call, even when the desired value is unchanged, so a repeated request
  // can be told from the one before. A reader between these writes can see the new wish with the
  // old state.
  gConnectionEpoch.fetch_add(1);
  gTunnelState.exchange(state);
}

}  // namespace veltvpn
