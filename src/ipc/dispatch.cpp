#include "ipc/dispatch.h"

#include <array>
#include <cstdint>
#include <exception>
#include <string_view>

#include "base/json.h"
#include "ipc/envelope.h"
#include "ipc/methods.h"

namespace veltvpn {
namespace {

using MethodFn = std::string (*)(const std::string&, std::int32_t);

struct MethodEntry {
  std::string_view name;
  MethodFn run;
};

// Looked up in this order, whole name, case-sensitive.
constexpr std::array<MethodEntry, 16> kMethods{{
    {"GetState", &IpcGetState},
    {"GetRecentLogs", &IpcGetRecentLogs},
    {"Connect", &IpcConnect},
    {"Disconnect", &IpcDisconnect},
    {"StopService", &IpcStopService},
    {"POST /ui/login", &IpcLogin},
    {"GET /ui/is-registered", &IpcIsRegistered},
    {"POST /ui/register", &IpcRegister},
    {"POST /ui/password-reset/start", &IpcPasswordResetStart},
    {"POST /ui/password-reset/confirm", &IpcPasswordResetConfirm},
    {"GET /ui/account-page-url", &IpcAccountPageUrl},
    {"POST /ui/logout", &IpcLogout},
    {"GET /ui/status", &IpcUiStatus},
    {"GET /ui/logs", &IpcUiLogs},
    {"GET /ui/locations", &IpcUiLocations},
    {"POST /ui/select-location", &IpcSelectLocation},
}};

}  // namespace

std::string DispatchIpcRequest(const std::string& request) {
  std::int32_t id = 0;
  if (!JsonGetInt(request, "id", id)) {
    id = 0;
  }
  try {
    std::string method;
    if (!JsonGetString(request, "method", method)) {
      return ErrorReply(id, "IPC: missing method");
    }
    for (const MethodEntry& entry : kMethods) {
      if (entry.name == method) {
        return entry.run(request, id);
      }
    }
    return ErrorReply(id, "IPC: unknown method");
  } catch (const std::exception& e) {
    return ErrorReply(id, e.what());
  } catch (...) {
    return ErrorReply(id, "unknown exception");
  }
}

}  // namespace veltvpn
