#include "service/service_install.h"

#include "base/cp_base_url_text.h"
#include "platform/clock.h"
#include "platform/process_info.h"
#include "platform/scm.h"
#include "service/service_host.h"

namespace veltvpn {
namespace {

constexpr std::uint32_t kRestartDelayMs = 5000;
constexpr std::uint32_t kRestarts = 2;
constexpr std::uint32_t kFailureResetSeconds = 86400;
// Longer than the service's own stop limits (tunnel 8 s, then 5 s per thread).
constexpr std::uint64_t kStopWaitMs = 30000;
constexpr std::uint32_t kStopPollMs = 100;

std::u16string Failed(const std::u16string& what, std::uint32_t error) {
  return what + u" failed: error " + DecimalText(error);
}

// Stops the service and waits until the manager reports it stopped.
bool StopAndWait(platform::ScHandleValue service, std::uint32_t& error) {
  platform::ServiceManagerPort& scm = platform::ServiceManager();
  platform::ServiceStatusProcess status;
  if (!scm.QueryStatus(service, status, error)) {
    return false;
  }
  if (status.currentState == platform::kServiceStopped) {
    return true;
  }
  if (!scm.ControlStop(service, error) && error != platform::kErrorServiceNotActive &&
      error != platform::kErrorServiceCannotAcceptCtrl) {
    return false;
  }
  const std::uint64_t start = platform::Clock().TickCountMs();
  while (platform::Clock().TickCountMs() - start < kStopWaitMs) {
    if (!scm.QueryStatus(service, status, error)) {
      return false;
    }
    if (status.currentState == platform::kServiceStopped) {
      return true;
    }
    platform::Clock().SleepMs(kStopPollMs);
  }
  error = platform::kErrorServiceRequestTimeout;
  return false;
}

}  // namespace

platform::ServiceInstallSettings OwnServiceSettings(const std::u16string& executablePath) {
  platform::ServiceInstallSettings settings;
  settings.name = kServiceName;
  settings.displayName = u"veltvpn VPN service";
  settings.description =
      u"Connects the veltvpn client to its VPN servers and holds the kill switch.";
  settings.executablePath = executablePath;
  settings.restartDelayMs = kRestartDelayMs;
  settings.restartCount = kRestarts;
  settings.failureResetSeconds = kFailureResetSeconds;
  // Its own SID, without write-restricting the token: a write-restricted
  // token could no longer change the filtering engine, the routes or the
  // data, log and stage folders, none of which grant that SID.
  settings.sidType = platform::ServiceSidType::kUnrestricted;
  // Traverse checking and acting for its pipe clients; nothing else of
  // LocalSystem's privileges (debug, backup, load driver, take ownership...).
  settings.requiredPrivileges = {u"SeChangeNotifyPrivilege", u"SeImpersonatePrivilege"};
  return settings;
}

std::uint32_t InstallOwnService(std::u16string& message) {
  std::u16string path;
  if (!platform::ProcessInfo().ExecutablePath(path) || path.empty()) {
    message = u"cannot tell the path of this program";
    return platform::kErrorFileNotFoundForInstall;
  }
  std::uint32_t error = 0;
  std::u16string step;
  if (!platform::ServiceSetup().CreateOrUpdate(OwnServiceSettings(path), error, step)) {
    message = Failed(step, error);
    return error != 0 ? error : 1;
  }
  message = u"service " + std::u16string(kServiceName) + u" installed: " + path;
  if (!step.empty()) {
    message += u" (this service manager does not support " + step + u")";
  }
  return 0;
}

std::uint32_t UninstallOwnService(std::u16string& message) {
  platform::ServiceManagerPort& scm = platform::ServiceManager();
  std::uint32_t error = 0;
  platform::ScHandleValue managerValue = 0;
  if (!scm.OpenManager(platform::kScManagerConnect, managerValue, error)) {
    message = Failed(u"OpenSCManagerW", error);
    return error;
  }
  const platform::ScHandle manager(managerValue);
  platform::ScHandleValue serviceValue = 0;
  if (!scm.OpenNamedService(manager.get(), kServiceName,
                            platform::kServiceQueryStatus | platform::kServiceStop, serviceValue,
                            error)) {
    if (error == platform::kErrorServiceDoesNotExist) {
      message = u"service " + std::u16string(kServiceName) + u" is not installed";
      return 0;
    }
    message = Failed(u"OpenServiceW", error);
    return error;
  }
  const platform::ScHandle service(serviceValue);
  if (!StopAndWait(service.get(), error)) {
    message = Failed(u"stopping the service", error);
    return error;
  }
  if (!platform::ServiceSetup().Delete(kServiceName, error) &&
      error != platform::kErrorServiceDoesNotExist &&
      error != platform::kErrorServiceMarkedForDelete) {
    message = Failed(u"DeleteService", error);
    return error;
  }
  message = u"service " + std::u16string(kServiceName) + u" removed";
  return 0;
}

}  // namespace veltvpn
