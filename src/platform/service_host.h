#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"
#include "platform/scm.h"

namespace veltvpn::platform {

// What the process reports about its own service life cycle, in the Windows
// service manager's terms; the Linux backend maps them onto systemd.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceAcceptPreshutdown = 0x100;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlPreshutdown = 15;

inline constexpr std::uint32_t kNoError = 0;
// The dispatcher call made by a process that no service manager started.
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;

inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

// The SERVICE_STATUS record.
struct ServiceStatusRecord {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
};

// An opaque status handle; 0 is none.
using ServiceStatusHandleValue = std::uint64_t;

using ServiceMainFunction = void (*)();
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t eventType,
                                                void* eventData, void* context);
// True when the event was handled.
using ConsoleControlHandler = bool (*)(std::uint32_t ctrlType);
using CrashCleanup = void (*)();

class ServiceHostPort {
 public:
  virtual ~ServiceHostPort() = default;
  // Connects to the service manager and runs serviceMain on a thread of the
  // dispatcher's making; returns once the service has stopped. 0, or the error
  // (kErrorFailedServiceControllerConnect when no service manager started us).
  virtual std::uint32_t RunServiceDispatcher(const std::u16string& serviceName,
                                             ServiceMainFunction serviceMain) = 0;
  // The handler receives the controls on the dispatcher's thread. 0 on failure.
  virtual ServiceStatusHandleValue RegisterControlHandler(const std::u16string& serviceName,
                                                          ServiceControlHandler handler,
                                                          std::uint32_t& error) = 0;
  virtual bool SetStatus(ServiceStatusHandleValue handle, const ServiceStatusRecord& status,
                         std::uint32_t& error) = 0;
  // Console events (Ctrl+C, Ctrl+Break, closing) go to the handler on a thread of
  // the platform's making; an event it does not handle takes its default course.
  virtual bool SetConsoleControlHandler(ConsoleControlHandler handler, std::uint32_t& error) = 0;
  // The last resorts, in this order: a hook for a fault nobody caught, a
  // terminate handler that runs cleanup and aborts, and an at-exit function that
  // runs cleanup. Windows runs cleanup from the unhandled-exception filter; where
  // a dying process cannot run it safely (a fatal signal on Linux), the backend
  // does the same removal of the packet filters from a fresh process.
  virtual void InstallCrashHooks(CrashCleanup cleanup) = 0;
  // Whether a crash now must leave the packet filters in place (a connection is
  // wanted, so the block must outlive the process). Where the clean-up runs in
  // the process the clean-up itself decides, and this has nothing to do.
  virtual void KeepFiltersOnCrash(bool /*keep*/) {}
  // Starts the sockets library (Winsock 2.2); 0 or its error. Nothing to do elsewhere.
  virtual std::uint32_t StartSockets() = 0;
};

ServiceHostPort& NativeServiceHost();
inline ServiceHostPort& ServiceHost() { return ResolvePort<ServiceHostPort>(&NativeServiceHost); }

// Writes the start-up breadcrumbs and debug markers: small files nothing depends on.
class DiagnosticFilePort {
 public:
  virtual ~DiagnosticFilePort() = default;
  // Creates or replaces dir/name with bytes, but only when dir is a real
  // directory (no link or reparse point) owned by the administrators or the
  // system account (root), and no link stands at the file. False otherwise.
  virtual bool WriteInTrustedDirectory(const std::u16string& dir, const std::u16string& name,
                                       const std::string& bytes) = 0;
  // Creates or replaces the file, shared for reading, writes, flushes and
  // closes; a link at the path is not followed. True when the write succeeded.
  virtual bool WriteMarker(const std::u16string& path, const std::string& bytes) = 0;
};

DiagnosticFilePort& NativeDiagnosticFile();
inline DiagnosticFilePort& DiagnosticFile() {
  return ResolvePort<DiagnosticFilePort>(&NativeDiagnosticFile);
}

}  // namespace veltvpn::platform
