#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/event.h"

namespace veltvpn {

enum class TunnelDesired : std::int32_t { Disconnected = 0, Connected = 1 };

enum class TunnelState : std::int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Error = 3
};

// What the user asked for; written by the control API, read by the worker.
extern std::atomic<TunnelDesired> gTunnelDesired;
// What exists; written by the worker and, together with gTunnelDesired, by the control API.
extern std::atomic<TunnelState> gTunnelState;
// Moves with every write of gTunnelDesired so the worker abandons a stale connection.
extern std::atomic<std::uint64_t> gConnectionEpoch;

// Set by every writer of gTunnelDesired once it has written the state, so the
// worker's polls end at once instead of at their next 250 ms; the worker resets it.
extern platform::ManualResetEvent gTunnelRequestEvent;

// Guards gLastError only; held to copy, compare or assign, never across other work.
extern std::mutex gTunnelStateMutex;
extern std::u16string gLastError;

}  // namespace veltvpn
