#include "ctl_server_check.h"

#include <cstdint>

#include "base/text.h"
#include "platform/scm.h"

namespace veltvpn::ctl {
namespace {

constexpr const char16_t* kServiceName = u"VELTVPN";

// The process id of the running service, 0 when the manager cannot tell.
std::uint32_t ServiceProcessId() {
  platform::ServiceManagerPort& scm = platform::ServiceManager();
  platform::ScHandleValue manager = 0;
  std::uint32_t error = 0;
  if (!scm.OpenManager(platform::kScManagerConnect, manager, error)) {
    return 0;
  }
  std::uint32_t pid = 0;
  platform::ScHandleValue service = 0;
  if (scm.OpenNamedService(manager, kServiceName, platform::kServiceQueryStatus, service, error)) {
    platform::ServiceStatusProcess status;
    if (scm.QueryStatus(service, status, error) &&
        status.currentState == platform::kServiceRunning) {
      pid = status.processId;
    }
    scm.Close(service);
  }
  scm.Close(manager);
  return pid;
}

}  // namespace

bool ServerIsTheService(const platform::LocalPeer& server, std::string& why) {
  why.clear();
  if (server.hasUid) {
    if (server.uid == 0) {
      return true;
    }
    why = "it runs as uid " + std::to_string(server.uid) + ", not as root";
    return false;
  }
  if (server.system) {
    return true;
  }
  if (server.hasPid && server.pid != 0 && server.pid == ServiceProcessId()) {
    return true;
  }
  if (!server.hasPid) {
    why = "its process cannot be identified";
  } else if (!server.sid.empty()) {
    why = "process " + std::to_string(server.pid) + " runs as " + WideToUtf8(server.sid) +
          ", not as the " + WideToUtf8(kServiceName) + " service";
  } else {
    why = "process " + std::to_string(server.pid) + " is not the " + WideToUtf8(kServiceName) +
          " service";
  }
  return false;
}

}  // namespace veltvpn::ctl
