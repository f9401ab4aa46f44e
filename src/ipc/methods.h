#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// The control API's methods. Each takes the whole request text and its id and
// returns the whole reply text; parameters are looked up in the request.

// Tunnel control and state.
std::string IpcGetState(const std::string& request, std::int32_t id);
std::string IpcConnect(const std::string& request, std::int32_t id);
std::string IpcDisconnect(const std::string& request, std::int32_t id);
std::string IpcStopService(const std::string& request, std::int32_t id);

// Accounts.
std::string IpcLogin(const std::string& request, std::int32_t id);
std::string IpcIsRegistered(const std::string& request, std::int32_t id);
std::string IpcRegister(const std::string& request, std::int32_t id);
std::string IpcPasswordResetStart(const std::string& request, std::int32_t id);
std::string IpcPasswordResetConfirm(const std::string& request, std::int32_t id);
std::string IpcAccountPageUrl(const std::string& request, std::int32_t id);
std::string IpcLogout(const std::string& request, std::int32_t id);
// True when a reply of IpcLogin or IpcRegister reports a completed sign-in.
bool IsSignedInReply(const std::string& reply, std::int32_t id);

// Status, logs and locations.
std::string IpcGetRecentLogs(const std::string& request, std::int32_t id);
std::string IpcUiStatus(const std::string& request, std::int32_t id);
std::string IpcUiLogs(const std::string& request, std::int32_t id);
std::string IpcUiLocations(const std::string& request, std::int32_t id);
std::string IpcSelectLocation(const std::string& request, std::int32_t id);

}  // namespace veltvpn
