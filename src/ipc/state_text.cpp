/*
 * Gives the tunnel state its wire names, guards access to the last error text and files connection
 * requests. RequestTunnel is the write path: its event comes last, so a thread woken by it finds
 * the new desired state, epoch and state already stored.
 */
#include "ipc/state_text.h"

#include <mutex>

#include "base/connection_intent.h"
#include "base/log.h"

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
  // Recorded first: a crash right after the request must find the wish on disk.
  if (!RecordConnectionWanted(desired == TunnelDesired::Connected)) {
    // A failed record is logged and no more; the request still takes effect for this run.
    Log(u"IPC: the connection wish could not be recorded");
  }
  gTunnelDesired.exchange(desired);
  // Moves on with each request, even one that repeats the same desired state.
  gConnectionEpoch.fetch_add(1);
  gTunnelState.exchange(state);
  gTunnelRequestEvent.Set();
}

}  // namespace veltvpn
