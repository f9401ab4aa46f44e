#pragma once

#include <cstdint>
#include <string>

#include "platform/scm.h"

namespace veltvpn {

inline constexpr const char16_t* kTunnelServicePrefix = u"WireGuardTunnel$";
// The system's own service.
inline constexpr const char16_t* kOwnServiceName = u"VELTVPN";

inline constexpr std::uint32_t kTunnelStopTimeoutMs = 8000;
inline constexpr std::uint32_t kExtraTunnelStopTimeoutMs = 30000;
inline constexpr std::uint32_t kTunnelRestartWaitMs = 60000;

// "WireGuardTunnel$" followed by the tunnel name, unchanged.
std::u16string TunnelServiceName(const std::u16string& tunnelName);

bool TunnelServiceExists(const std::u16string& tunnelName);
bool IsTunnelServiceRunning(const std::u16string& tunnelName);
// Polls every 250 ms; the state is tested before the time, so one query is
// always made, even with a timeout of 0.
bool WaitServiceState(const platform::ScHandle& service, std::uint32_t wantedState,
                      std::uint32_t timeoutMs);
// True when the service is stopped or does not exist.
bool StopTunnelService(const std::u16string& tunnelName, std::uint32_t timeoutMs);
// Stops a running service first, then starts it; true once it is running.
bool RestartTunnelService(const std::u16string& tunnelName);
// True when the service is gone afterwards.
bool UninstallTunnelService(const std::u16string& tunnelName);
// Stops every other running tunnel service (never uninstalls).
void EnforceSingleTunnel(const std::u16string& keepTunnelName);
// Asks the system's own service to stop; true once it reports stopped (8 s at most).
bool StopOwnService();

}  // namespace veltvpn
