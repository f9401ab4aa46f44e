/*
 * Connects plain function pointers to the Windows callbacks for service start, service control,
 * console events and crashes. Each pointer sits in a global atomic, because these callbacks are
 * free functions with no host object to reach; a trampoline loads the pointer when Windows calls
 * it. The methods store the pointer first and register the trampoline second. In a service run,
 * RunServiceDispatcher blocks while the service main runs, and the control handler is registered
 * and states are reported from within that main.
 */
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/service_host.h"

namespace veltvpn::platform {
namespace {

std::atomic<ServiceMainFunction> gServiceMain{nullptr};
std::atomic<ServiceControlHandler> gControlHandler{nullptr};
std::atomic<ConsoleControlHandler> gConsoleHandler{nullptr};
std::atomic<CrashCleanup> gCrashCleanup{nullptr};

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

VOID WINAPI ServiceMainTrampoline(DWORD /*argc*/, LPWSTR* /*argv*/) {
  const ServiceMainFunction main = gServiceMain.load();
  if (main != nullptr) {
    main();
  }
}

// Windows calls this on the dispatcher thread, so a handler that takes long holds up the controls
// that follow.
DWORD WINAPI ControlTrampoline(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  const ServiceControlHandler handler = gControlHandler.load();
  return handler == nullptr ? NO_ERROR : handler(control, eventType, eventData, context);
}

BOOL WINAPI ConsoleTrampoline(DWORD ctrlType) {
  const ConsoleControlHandler handler = gConsoleHandler.load();
  // FALSE passes the event to the next handler and in the end to the default one, which ends the
  // process. With no handler stored, that default behaviour remains.
  return handler != nullptr && handler(ctrlType) ? TRUE : FALSE;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* /*info*/) {
  const CrashCleanup cleanup = gCrashCleanup.load();
  if (cleanup != nullptr) {
    cleanup();
  }
  // This value makes Windows end the process after the clean-up without showing its error dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

void RunCrashCleanup() {
  const CrashCleanup cleanup = gCrashCleanup.load();
  if (cleanup != nullptr) {
    cleanup();
  }
}

[[noreturn]] void OnTerminate() {
  // A clean-up that itself ends in terminate must not start over.
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    RunCrashCleanup();
  }
  // A terminate handler must not return. abort() also skips the atexit functions, so OnExit does
  // not run the clean-up a second time.
  std::abort();
}

// The same clean-up runs on an ordinary exit, so it must cope with finding nothing left to undo.
void OnExit() { RunCrashCleanup(); }

class Win32ServiceHost final : public ServiceHostPort {
 public:
  std::uint32_t RunServiceDispatcher(const std::u16string& serviceName,
                                     ServiceMainFunction serviceMain) override {
    gServiceMain = serviceMain;
    // The table wants a writable name, so it gets a copy. The copy lives long enough because the
    // dispatcher call blocks until the service has stopped.
    std::u16string name = serviceName;
    // The second entry stays zero and marks the end of the table.
    SERVICE_TABLE_ENTRYW table[2] = {};
    table[0].lpServiceName = reinterpret_cast<LPWSTR>(name.data());
    table[0].lpServiceProc = ServiceMainTrampoline;
    if (StartServiceCtrlDispatcherW(table) == FALSE) {
      return GetLastError();
    }
    return NO_ERROR;
  }

  ServiceStatusHandleValue RegisterControlHandler(const std::u16string& serviceName,
                                                  ServiceControlHandler handler,
                                                  std::uint32_t& error) override {
    // A control can arrive as soon as registration succeeds, so the handler has to be in place by
    // then.
    gControlHandler = handler;
    const SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(W(serviceName), ControlTrampoline, nullptr);
    if (handle == nullptr) {
      error = GetLastError();
      return 0;
    }
    error = NO_ERROR;
    return static_cast<ServiceStatusHandleValue>(reinterpret_cast<std::uintptr_t>(handle));
  }

  bool SetStatus(ServiceStatusHandleValue handle, const ServiceStatusRecord& status,
                 std::uint32_t& error) override {
    SERVICE_STATUS record{};
    record.dwServiceType = status.serviceType;
    record.dwCurrentState = status.currentState;
    record.dwControlsAccepted = status.controlsAccepted;
    record.dwWin32ExitCode = status.win32ExitCode;
    record.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
    record.dwCheckPoint = status.checkPoint;
    record.dwWaitHint = status.waitHint;
    const auto native =
        reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<std::uintptr_t>(handle));
    if (SetServiceStatus(native, &record) == FALSE) {
      error = GetLastError();
      return false;
    }
    error = NO_ERROR;
    return true;
  }

  bool SetConsoleControlHandler(ConsoleControlHandler handler, std::uint32_t& error) override {
    gConsoleHandler = handler;
    if (SetConsoleCtrlHandler(ConsoleTrampoline, TRUE) == FALSE) {
      error = GetLastError();
      return false;
    }
    error = NO_ERROR;
    return true;
  }

  void InstallCrashHooks(CrashCleanup cleanup) override {
    gCrashCleanup = cleanup;
    SetUnhandledExceptionFilter(CrashFilter);
    std::set_terminate(OnTerminate);
    // A later call may swap the clean-up, but OnExit is registered once; a second registration
    // would run the clean-up twice at exit.
    if (!atExitInstalled_.exchange(true)) {
      (void)std::atexit(OnExit);
    }
  }

  std::uint32_t StartSockets() override {
    WSADATA data{};
    // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on before it
    // has succeeded.
    return static_cast<std::uint32_t>(WSAStartup(MAKEWORD(2, 2), &data));
  }

 private:
  std::atomic<bool> atExitInstalled_{false};
};

}  // namespace

ServiceHostPort& NativeServiceHost() {
  static Win32ServiceHost instance;
  return instance;
}

}  // namespace veltvpn::platform
