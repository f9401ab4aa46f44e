#include "base/tunnel_state.h"

namespace veltvpn {

std::atomic<TunnelDesired> gTunnelDesired{TunnelDesired::Disconnected};
std::atomic<TunnelState> gTunnelState{TunnelState::Disconnected};
std::atomic<std::uint64_t> gConnectionEpoch{0};
platform::ManualResetEvent gTunnelRequestEvent;

std::mutex gTunnelStateMutex;
std::u16string gLastError;

void SetLastError(const std::u16string& value) {
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  gLastError = value;
}

void ClearLastErrorOf(std::initializer_list<const char16_t*> values) {
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  for (const char16_t* value : values) {
    if (gLastError == value) {
      gLastError.clear();
      return;
    }
  }
}

const char* LastErrorDescription(const std::string& value) {
  struct Entry {
    const char* value;
    const char* words;
  };
  static constexpr Entry kEntries[] = {
      {"HANDSHAKE_TIMEOUT", "the WireGuard server did not answer the handshake"},
      {"AUTH_REQUIRED", "sign-in required"},
      {"SESSION_EXPIRED", "the session expired; sign in again"},
      {"CP_UNREACHABLE", "the control plane cannot be reached; retrying"},
      {"PROFILE_FAILED", "the control plane refused the device or its WireGuard profile; retrying"},
      {"DISK_FULL", "the disk is full; the service cannot write its files"},
      {"STORAGE_FAILED", "the service cannot write its files; retrying"},
      {"TUNNEL_TOOL_FAILED", "the WireGuard tunnel could not be installed or started; retrying"},
      {"FILTER_FAILED", "the firewall rules could not be applied; retrying"},
      {"HANDSHAKE_STALE", "the WireGuard server stopped answering; reconnecting"},
  };
  for (const Entry& entry : kEntries) {
    if (value == entry.value) {
      return entry.words;
    }
  }
  return "";
}

}  // namespace veltvpn
