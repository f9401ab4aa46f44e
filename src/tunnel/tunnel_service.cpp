/*
 * Drives WireGuard tunnel services through the Windows service control manager: each call opens
 * the manager, then the service with the rights it needs, and reads or changes its state. A stop
 * or start request can return before the service has got there, so stops and restarts send the
 * request and then poll until the wanted state or a time limit. Removal is left to wireguard.exe,
 * and its outcome is checked by looking for the service again. The waits block the calling thread.
 */
#include "tunnel/tunnel_service.h"

#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/clock.h"
#include "tunnel/process_runner.h"
#include "tunnel/wg_tools.h"

namespace veltvpn {
namespace {

using platform::ScHandle;
using platform::ScHandleValue;
using platform::ServiceManager;
using platform::ServiceStatusProcess;

constexpr std::uint32_t kWaitPollMs = 250;
constexpr std::uint32_t kOwnStopTimeoutMs = 8000;
constexpr std::uint32_t kOwnStopPollMs = 100;

// The raw value is handed to an ScHandle only after success, so on failure the caller's handle is
// unchanged. Nothing is logged here; the error goes back to the caller, which decides whether it
// is worth a line.
bool OpenManager(std::uint32_t access, ScHandle& manager, std::uint32_t& error) {
  ScHandleValue value = 0;
  error = 0;
  if (!ServiceManager().OpenManager(access, value, error)) {
    return false;
  }
  manager = ScHandle(value);
  return true;
}

bool OpenNamedService(const ScHandle& manager, const std::u16string& name, std::uint32_t access,
                      ScHandle& service, std::uint32_t& error) {
  ScHandleValue value = 0;
  error = 0;
  if (!ServiceManager().OpenNamedService(manager.get(), name, access, value, error)) {
    return false;
  }
  service = ScHandle(value);
  return true;
}

bool Query(const ScHandle& service, ServiceStatusProcess& status, std::uint32_t& error) {
  error = 0;
  return ServiceManager().QueryStatus(service.get(), status, error);
}

// Sends the stop control and waits for STOPPED; shared by the stop and the restart.
bool SendStopAndWait(const ScHandle& service, std::uint32_t timeoutMs) {
  std::uint32_t error = 0;
  // A service that ended between the caller's query and this control answers "not active". That
  // counts as success, and the wait below then finds it stopped at its first query.
  if (!ServiceManager().ControlStop(service.get(), error) &&
      error != platform::kErrorServiceNotActive) {
    LogWin32Error(u"ControlService(STOP)", error);
    return false;
  }
  if (!WaitServiceState(service, platform::kServiceStopped, timeoutMs)) {
    Log(u"WireGuard tunnel service did not reach STOPPED within timeout.");
    return false;
  }
  return true;
}

std::u16string DecimalU32(std::uint32_t value) {
  // Decimal digits are ASCII, so widening them one by one gives valid UTF-16.
  const std::string digits = std::to_string(value);
  return {digits.begin(), digits.end()};
}

void LogCapturedOutput(const std::u16string& out, const std::u16string& err) {
  if (!out.empty()) {
    Log(u"stdout: " + out);
  }
  if (!err.empty()) {
    Log(u"stderr: " + err);
  }
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::u16string TunnelServiceName(const std::u16string& tunnelName) {
  return kTunnelServicePrefix + tunnelName;
}

// Opening the service is the whole test; its state is not asked, so a stopped service exists too.
bool TunnelServiceExists(const std::u16string& tunnelName) {
  ScHandle manager;
  ScHandle service;
  std::uint32_t error = 0;
  return OpenManager(platform::kScManagerConnect, manager, error) &&
         OpenNamedService(manager, TunnelServiceName(tunnelName), platform::kServiceQueryStatus,
                          service, error);
}

bool IsTunnelServiceRunning(const std::u16string& tunnelName) {
  ScHandle manager;
  std::uint32_t error = 0;
  if (!OpenManager(platform::kScManagerConnect, manager, error)) {
    LogWin32Error(u"OpenSCManagerW", error);
    return false;
  }
  ScHandle service;
  if (!OpenNamedService(manager, TunnelServiceName(tunnelName), platform::kServiceQueryStatus,
                        service, error)) {
    return false;
  }
  ServiceStatusProcess status;
  // A service that is still starting or stopping does not count as running.
  return Query(service, status, error) && status.currentState == platform::kServiceRunning;
}

bool WaitServiceState(const ScHandle& service, std::uint32_t wantedState, std::uint32_t timeoutMs) {
  const std::uint64_t start = platform::Clock().TickCountMs();
  ServiceStatusProcess status;
  std::uint32_t error = 0;
  if (!Query(service, status, error)) {
    LogWin32Error(u"QueryServiceStatusEx", error);
    return false;
  }
  for (;;) {
    if (status.currentState == wantedState) {
      return true;
    }
    // Tested before the sleep, and only a time beyond the limit ends the wait. With a timeout of 0
    // and no time gone yet, 0 > 0 is false, so it sleeps 250 ms and queries once more before
    // giving up.
    if (platform::Clock().TickCountMs() - start > timeoutMs) {
      return false;
    }
    platform::Clock().SleepMs(kWaitPollMs);
    // A failed query ends the wait at once instead of using up the time, so false means either a
    // timeout or an error; the error is the one logged here.
    if (!Query(service, status, error)) {
      LogWin32Error(u"QueryServiceStatusEx", error);
      return false;
    }
  }
}

bool StopTunnelService(const std::u16string& tunnelName, std::uint32_t timeoutMs) {
  ScHandle manager;
  std::uint32_t error = 0;
  if (!OpenManager(platform::kScManagerConnect, manager, error)) {
    LogWin32Error(u"OpenSCManagerW", error);
    return false;
  }
  ScHandle service;
  if (!OpenNamedService(manager, TunnelServiceName(tunnelName),
                        platform::kServiceStop | platform::kServiceQueryStatus, service, error)) {
    return true;
  }
  ServiceStatusProcess status;
  if (!Query(service, status, error)) {
    LogWin32Error(u"QueryServiceStatusEx", error);
    return false;
  }
  // No control is sent to a service that is already stopped.
  if (status.currentState == platform::kServiceStopped) {
    return true;
  }
  return SendStopAndWait(service, timeoutMs);
}

bool RestartTunnelService(const std::u16string& tunnelName) {
  ScHandle manager;
  std::uint32_t error = 0;
  if (!OpenManager(platform::kScManagerConnect, manager, error)) {
    LogWin32Error(u"OpenSCManagerW", error);
    return false;
  }
  ScHandle service;
  if (!OpenNamedService(
          manager, TunnelServiceName(tunnelName),
          platform::kServiceStart | platform::kServiceStop | platform::kServiceQueryStatus, service,
          error)) {
    LogWin32Error(u"OpenServiceW", error);
    return false;
  }
  ServiceStatusProcess status;
  if (!Query(service, status, error)) {
    LogWin32Error(u"QueryServiceStatusEx", error);
    return false;
  }
  // The stop has to be complete before the start, or the start would meet the old instance. Each
  // of the two waits has its own 60 s, so the call can block for about two minutes.
  if (status.currentState == platform::kServiceRunning &&
      !SendStopAndWait(service, kTunnelRestartWaitMs)) {
    return false;
  }
  // "Already running" is no failure, since running is the state wanted; the wait below decides the
  // result.
  if (!ServiceManager().Start(service.get(), error) &&
      error != platform::kErrorServiceAlreadyRunning) {
    LogWin32Error(u"StartServiceW", error);
    return false;
  }
  if (!WaitServiceState(service, platform::kServiceRunning, kTunnelRestartWaitMs)) {
    Log(u"WireGuard tunnel service did not reach RUNNING within timeout.");
    return false;
  }
  return true;
}

// The stop comes first, but its result is not needed: wireguard.exe is run even when the service
// did not stop within 8 s.
bool UninstallTunnelService(const std::u16string& tunnelName) {
  (void)StopTunnelService(tunnelName, kTunnelStopTimeoutMs);
  std::uint32_t exitCode = 0;
  std::u16string out;
  std::u16string err;
  if (!RunProcessCaptured(WireguardExePath(), UninstallTunnelServiceArgs(tunnelName), exitCode, out,
                          err)) {
    Log(u"wireguard.exe uninstalltunnelservice failed to execute for tunnel=" + tunnelName);
    LogCapturedOutput(out, err);
    return false;
  }
  // A non-zero exit code is a failure only while the service is still there; if it has gone, the
  // goal is reached. An exit code of 0 is not taken on its word either: the last line looks for
  // the service again.
  if (exitCode != 0 && TunnelServiceExists(tunnelName)) {
    Log(u"wireguard.exe uninstalltunnelservice failed ec=" + DecimalU32(exitCode) + u" tunnel=" +
        tunnelName);
    LogCapturedOutput(out, err);
    return false;
  }
  return !TunnelServiceExists(tunnelName);
}

void EnforceSingleTunnel(const std::u16string& keepTunnelName) {
  const std::u16string keep = TunnelServiceName(keepTunnelName);
  const std::u16string prefix = kTunnelServicePrefix;
  ScHandle manager;
  std::uint32_t error = 0;
  if (!OpenManager(platform::kScManagerConnect | platform::kScManagerEnumerateService, manager,
                   error)) {
    LogWin32Error(u"OpenSCManagerW(enum)", error);
    return;
  }
  std::uint32_t needed = 0;
  // The first call only asks for the buffer size. "More data" together with a non-zero size is its
  // normal answer, which is why that error does not end the function.
  if (!ServiceManager().EnumQuerySize(manager.get(), needed, error) &&
      (error != platform::kErrorMoreData || needed == 0)) {
    return;
  }
  if (needed == 0) {
    return;
  }
  std::vector<platform::EnumeratedService> services;
  if (!ServiceManager().Enumerate(manager.get(), needed, services, error)) {
    LogWin32Error(u"EnumServicesStatusExW", error);
    return;
  }
  for (const platform::EnumeratedService& entry : services) {
    // The comparison with the kept name ignores ASCII case: with "home" to keep,
    // "WireGuardTunnel$Home" is left running.
    if (entry.serviceName.empty() || !StartsWith(entry.serviceName, prefix) ||
        EqualsIgnoreAsciiCase(entry.serviceName, keep)) {
      continue;
    }
    if (entry.currentState != platform::kServiceRunning) {
      continue;
    }
    // The prefix is cut off because StopTunnelService puts it back on. The stops run one after
    // another, each waiting up to 30 s, so three that hang take about 90 s. A failed one does not
    // keep the rest from being stopped.
    Log(u"Single-tunnel invariant: stopping extra tunnel service: " + entry.serviceName);
    (void)StopTunnelService(entry.serviceName.substr(prefix.size()), kExtraTunnelStopTimeoutMs);
  }
}

bool StopOwnService() {
  ScHandle manager;
  std::uint32_t error = 0;
  if (!OpenManager(platform::kScManagerConnect, manager, error)) {
    return false;
  }
  ScHandle service;
  if (!OpenNamedService(manager, kOwnServiceName,
                        platform::kServiceStop | platform::kServiceQueryStatus, service, error)) {
    return false;
  }
  (void)ServiceManager().ControlStop(service.get(), error);
  // The result of the stop control is not looked at; the reported state decides. A service that
  // was already stopped therefore gives true at the first query, while a query that fails ends the
  // loop with false.
  const std::uint64_t start = platform::Clock().TickCountMs();
  ServiceStatusProcess status;
  while (Query(service, status, error)) {
    if (status.currentState == platform::kServiceStopped) {
      return true;
    }
    if (platform::Clock().TickCountMs() - start > kOwnStopTimeoutMs) {
      return false;
    }
    platform::Clock().SleepMs(kOwnStopPollMs);
  }
  return false;
}

}  // namespace veltvpn
