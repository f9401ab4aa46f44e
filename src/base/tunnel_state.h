#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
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

// The values of gLastError: the last condition that keeps the tunnel down, empty
// when there is none. The GUI and veltvpnctl show them, so they never change.
inline constexpr char16_t kLastErrorHandshakeTimeout[] = u"HANDSHAKE_TIMEOUT";
inline constexpr char16_t kLastErrorAuthRequired[] = u"AUTH_REQUIRED";
inline constexpr char16_t kLastErrorSessionExpired[] = u"SESSION_EXPIRED";
inline constexpr char16_t kLastErrorCpUnreachable[] = u"CP_UNREACHABLE";
inline constexpr char16_t kLastErrorProfileFailed[] = u"PROFILE_FAILED";
inline constexpr char16_t kLastErrorDiskFull[] = u"DISK_FULL";
inline constexpr char16_t kLastErrorStorageFailed[] = u"STORAGE_FAILED";
inline constexpr char16_t kLastErrorTunnelToolFailed[] = u"TUNNEL_TOOL_FAILED";
inline constexpr char16_t kLastErrorFilterFailed[] = u"FILTER_FAILED";
inline constexpr char16_t kLastErrorHandshakeStale[] = u"HANDSHAKE_STALE";

// gLastError under gTunnelStateMutex.
void SetLastError(const std::u16string& value);
// Clears gLastError when it holds one of `values`; the others stay.
void ClearLastErrorOf(std::initializer_list<const char16_t*> values);

// The value in words for a person ("the control plane cannot be reached"); empty
// for a value this build does not know.
const char* LastErrorDescription(const std::string& value);

}  // namespace veltvpn
