#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_host.h"

namespace veltvpn::sim {

// The service manager as the service itself meets it. When the process counts
// as started by it, the dispatcher runs the service main on a thread of its own
// and hands the controls a test sends to the registered handler on the
// dispatcher's thread, as Windows does; otherwise the dispatcher fails.
// Console events reach the console handler on a fresh thread.
class SimServiceHost final : public platform::ServiceHostPort {
 public:
  // Started by the service manager or not (then the dispatcher fails with error).
  void SetStartedByServiceManager(
      bool started, std::uint32_t error = platform::kErrorFailedServiceControllerConnect);
  void FailRegistration(std::uint32_t error);
  void SetSocketsStartupResult(std::uint32_t rc);
  // Called with each status record as it is reported, on the reporting thread.
  void OnStatus(std::function<void(const platform::ServiceStatusRecord&)> observer);

  // Hands the control to the handler on the dispatcher's thread and waits for
  // its result; false when no dispatcher runs a registered handler.
  bool SendControl(std::uint32_t control, std::uint32_t& result);
  // Waits (real time, bounded) until a status with this state was reported.
  bool WaitForState(std::uint32_t state, std::uint32_t realMs) const;
  std::vector<platform::ServiceStatusRecord> Statuses() const;

  // Runs the console handler as the platform would; false when none is set or it declined.
  bool RaiseConsoleEvent(std::uint32_t ctrlType);
  bool ConsoleHandlerSet() const;
  // How often the crash hooks were installed; RunCrashCleanup plays a crash.
  int CrashHookInstalls() const;
  void RunCrashCleanup() const;
  // What a fatal signal would do now: keep the filters or remove them.
  bool KeepsFiltersOnCrash() const;

  std::uint32_t RunServiceDispatcher(const std::u16string& serviceName,
                                     platform::ServiceMainFunction serviceMain) override;
  platform::ServiceStatusHandleValue RegisterControlHandler(const std::u16string& serviceName,
                                                            platform::ServiceControlHandler handler,
                                                            std::uint32_t& error) override;
  bool SetStatus(platform::ServiceStatusHandleValue handle,
                 const platform::ServiceStatusRecord& status, std::uint32_t& error) override;
  bool SetConsoleControlHandler(platform::ConsoleControlHandler handler,
                                std::uint32_t& error) override;
  void InstallCrashHooks(platform::CrashCleanup cleanup) override;
  void KeepFiltersOnCrash(bool keep) override;
  std::uint32_t StartSockets() override;

 private:
  struct Request {
    std::uint32_t control = 0;
    bool done = false;
    std::uint32_t result = 0;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool started_ = false;
  std::uint32_t dispatcherError_ = platform::kErrorFailedServiceControllerConnect;
  std::uint32_t registrationError_ = 0;
  std::uint32_t socketsResult_ = 0;
  bool dispatching_ = false;
  platform::ServiceControlHandler handler_ = nullptr;
  platform::ConsoleControlHandler consoleHandler_ = nullptr;
  platform::CrashCleanup crashCleanup_ = nullptr;
  std::atomic<bool> keepFiltersOnCrash_{false};
  int crashHookInstalls_ = 0;
  std::deque<Request*> requests_;
  std::vector<platform::ServiceStatusRecord> statuses_;
  std::function<void(const platform::ServiceStatusRecord&)> observer_;
};

// Breadcrumbs and markers kept in memory: which directories count as existing
// and owned by the administrators is the test's choice.
class SimDiagnosticFiles final : public platform::DiagnosticFilePort {
 public:
  void AddTrustedDirectory(const std::u16string& dir);
  void FailMarkers(bool fail);

  // Every file written, in write order (a rewrite appears again).
  std::vector<std::u16string> WrittenOrder() const;
  bool Has(const std::u16string& path) const;
  std::string Content(const std::u16string& path) const;

  bool WriteInTrustedDirectory(const std::u16string& dir, const std::u16string& name,
                               const std::string& bytes) override;
  bool WriteMarker(const std::u16string& path, const std::string& bytes) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> trusted_;
  bool failMarkers_ = false;
  std::map<std::u16string, std::string> files_;
  std::vector<std::u16string> order_;
};

}  // namespace veltvpn::sim
