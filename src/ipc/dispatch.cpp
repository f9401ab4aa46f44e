#include "ipc/dispatch.h"

#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "ipc/caller.h"
#include "ipc/envelope.h"
#include "ipc/methods.h"
#include "ipc/owner_file.h"

namespace veltvpn {
namespace {

using MethodFn = std::string (*)(const std::string&, std::int32_t);

// Who may run a method.
enum class Access {
  Anyone,           // every local user: it only reads what the tray shows
  Owner,            // the signed-in user and administrators
  WhileNobodyIsIn,  // anyone while nobody is signed in, else as Owner
};

// What a method does to who is signed in.
enum class SessionEffect { None, SignsIn, SignsOut };

struct MethodEntry {
  std::string_view name;
  MethodFn run;
  Access access;
  SessionEffect session;
};

// Looked up in this order, whole name, case-sensitive. This table is the
// control API's whole access policy.
constexpr std::array<MethodEntry, 16> kMethods{{
    {"GetState", &IpcGetState, Access::Anyone, SessionEffect::None},
    {"GetRecentLogs", &IpcGetRecentLogs, Access::Owner, SessionEffect::None},
    {"Connect", &IpcConnect, Access::Owner, SessionEffect::None},
    {"Disconnect", &IpcDisconnect, Access::Owner, SessionEffect::None},
    {"StopService", &IpcStopService, Access::Owner, SessionEffect::None},
    {"POST /ui/login", &IpcLogin, Access::WhileNobodyIsIn, SessionEffect::SignsIn},
    {"GET /ui/is-registered", &IpcIsRegistered, Access::WhileNobodyIsIn, SessionEffect::None},
    {"POST /ui/register", &IpcRegister, Access::WhileNobodyIsIn, SessionEffect::SignsIn},
    {"POST /ui/password-reset/start", &IpcPasswordResetStart, Access::WhileNobodyIsIn,
     SessionEffect::None},
    {"POST /ui/password-reset/confirm", &IpcPasswordResetConfirm, Access::WhileNobodyIsIn,
     SessionEffect::None},
    {"GET /ui/account-page-url", &IpcAccountPageUrl, Access::Owner, SessionEffect::None},
    {"POST /ui/logout", &IpcLogout, Access::Owner, SessionEffect::SignsOut},
    {"GET /ui/status", &IpcUiStatus, Access::Anyone, SessionEffect::None},
    {"GET /ui/logs", &IpcUiLogs, Access::Owner, SessionEffect::None},
    {"GET /ui/locations", &IpcUiLocations, Access::Anyone, SessionEffect::None},
    {"POST /ui/select-location", &IpcSelectLocation, Access::Owner, SessionEffect::None},
}};

// Sign-in and sign-out run one at a time, each with its check, so that the
// session and the recorded owner always belong to the same user.
std::mutex gSessionChangeMutex;

bool Allowed(Access access, const platform::LocalPeer& caller) {
  if (access == Access::Anyone || CallerIsAdmin(caller)) {
    return true;
  }
  const std::u16string owner = ReadSignedInOwner();
  if (access == Access::WhileNobodyIsIn && owner.empty()) {
    return true;
  }
  return RoleOf(caller, owner) != IpcRole::Anyone;
}

std::string Run(const MethodEntry& entry, const std::string& request, std::int32_t id,
                const platform::LocalPeer& caller) {
  std::unique_lock<std::mutex> sessionLock(gSessionChangeMutex, std::defer_lock);
  if (entry.session != SessionEffect::None) {
    sessionLock.lock();
  }
  if (!Allowed(entry.access, caller)) {
    // The method only: parameters may hold anything, a password included.
    Log(u"IPC: access denied: " + CallerText(caller) + u" called " +
        Utf8ToWide(std::string(entry.name)));
    return ErrorReply(id, kAccessDeniedMessage);
  }
  std::string reply = entry.run(request, id);
  if (entry.session == SessionEffect::SignsIn && IsSignedInReply(reply, id)) {
    const std::u16string key = CallerKey(caller);
    if (key.empty()) {
      RemoveSignedInOwner();
    } else {
      WriteSignedInOwner(key);
    }
  } else if (entry.session == SessionEffect::SignsOut) {
    RemoveSignedInOwner();
  }
  return reply;
}

}  // namespace

std::string DispatchIpcRequest(const std::string& request, const platform::LocalPeer& caller) {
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
        return Run(entry, request, id, caller);
      }
    }
    return ErrorReply(id, "IPC: unknown method");
  } catch (const std::exception& e) {
    return ErrorReply(id, e.what());
  } catch (...) {
    return ErrorReply(id, "unknown exception");
  }
}

std::string DispatchIpcRequest(const std::string& request) {
  return DispatchIpcRequest(request, LocalSystemCaller());
}

}  // namespace veltvpn
