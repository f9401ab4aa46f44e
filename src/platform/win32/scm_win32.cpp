/*
 * Opens the service control manager and its services, and queries, starts, stops and lists them.
 * Handles cross the port as integers: OpenManager yields the one that OpenNamedService and the
 * listing calls need, OpenNamedService yields the one for status, start and stop, and the caller
 * gives each back to Close. A failure returns false with the GetLastError code in error, and
 * success sets error to zero. Listing takes two calls, EnumQuerySize for the size and Enumerate
 * with that size.
 */
#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/scm.h"

namespace veltvpn::platform {
namespace {

// AsHandle and AsValue undo each other by way of uintptr_t, and a null handle becomes 0. This
// holds only while ScHandleValue is as wide as a pointer.
SC_HANDLE AsHandle(ScHandleValue value) {
  return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(value));
}

ScHandleValue AsValue(SC_HANDLE handle) {
  return static_cast<ScHandleValue>(reinterpret_cast<std::uintptr_t>(handle));
}

class Win32ServiceManager final : public ServiceManagerPort {
 public:
  bool OpenManager(std::uint32_t access, ScHandleValue& manager, std::uint32_t& error) override {
    const SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
    manager = AsValue(h);
    // GetLastError is read straight after the failed call, before another API call can overwrite
    // it.
    error = h == nullptr ? GetLastError() : 0;
    return h != nullptr;
  }

  bool OpenNamedService(ScHandleValue manager, const std::u16string& name, std::uint32_t access,
                        ScHandleValue& service, std::uint32_t& error) override {
    // Copies unit by unit. wchar_t is 16 bits on Windows, so surrogate pairs pass through
    // unchanged.
    const std::wstring wide(name.begin(), name.end());
    const SC_HANDLE h = OpenServiceW(AsHandle(manager), wide.c_str(), access);
    service = AsValue(h);
    error = h == nullptr ? GetLastError() : 0;
    return h != nullptr;
  }

  bool QueryStatus(ScHandleValue service, ServiceStatusProcess& status,
                   std::uint32_t& error) override {
    SERVICE_STATUS_PROCESS ssp{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(AsHandle(service), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&ssp), sizeof(ssp), &needed)) {
      error = GetLastError();
      return false;
    }
    status.currentState = ssp.dwCurrentState;
    status.processId = ssp.dwProcessId;
    error = 0;
    return true;
  }

  // True means the stop request was accepted, not that the service has stopped; QueryStatus shows
  // when it has.
  bool ControlStop(ScHandleValue service, std::uint32_t& error) override {
    SERVICE_STATUS ss{};
    if (!ControlService(AsHandle(service), SERVICE_CONTROL_STOP, &ss)) {
      error = GetLastError();
      return false;
    }
    error = 0;
    return true;
  }

  bool Start(ScHandleValue service, std::uint32_t& error) override {
    if (!StartServiceW(AsHandle(service), 0, nullptr)) {
      error = GetLastError();
      return false;
    }
    error = 0;
    return true;
  }

  // Without a buffer the call fails with ERROR_MORE_DATA as soon as there is a service to list.
  // False with that code is therefore the usual outcome, and bytesNeeded is valid with it.
  bool EnumQuerySize(ScHandleValue manager, std::uint32_t& bytesNeeded,
                     std::uint32_t& error) override {
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD resume = 0;
    const BOOL ok =
        EnumServicesStatusExW(AsHandle(manager), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                              SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, &resume, nullptr);
    bytesNeeded = needed;
    error = ok ? 0 : GetLastError();
    return ok != FALSE;
  }

  // The buffer size is rounded up to whole entries: with 56-byte entries, 100 bytes give (100 +
  // 55) / 56 = 2. If the list has outgrown bufferBytes, the call fails with ERROR_MORE_DATA and
  // services stays empty.
  bool Enumerate(ScHandleValue manager, std::uint32_t bufferBytes,
                 std::vector<EnumeratedService>& services, std::uint32_t& error) override {
    services.clear();
    // Zero-filled, and in units of the entry type so the entries are aligned.
    std::vector<ENUM_SERVICE_STATUS_PROCESSW> buffer(
        (bufferBytes + sizeof(ENUM_SERVICE_STATUS_PROCESSW) - 1) /
        sizeof(ENUM_SERVICE_STATUS_PROCESSW));
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD resume = 0;
    if (!EnumServicesStatusExW(AsHandle(manager), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                               SERVICE_STATE_ALL, reinterpret_cast<LPBYTE>(buffer.data()),
                               bufferBytes, &needed, &returned, &resume, nullptr)) {
      error = GetLastError();
      return false;
    }
    for (DWORD i = 0; i < returned; ++i) {
      const ENUM_SERVICE_STATUS_PROCESSW& entry = buffer[i];
      EnumeratedService out;
      if (entry.lpServiceName != nullptr) {
        // The name pointers lead into buffer itself, so the text has to be copied out before
        // buffer is destroyed.
        const std::wstring name(entry.lpServiceName);
        out.serviceName.assign(name.begin(), name.end());
      }
      out.currentState = entry.ServiceStatusProcess.dwCurrentState;
      services.push_back(std::move(out));
    }
    error = 0;
    return true;
  }

  void Close(ScHandleValue handle) override { CloseServiceHandle(AsHandle(handle)); }
};

}  // namespace

ServiceManagerPort& NativeServiceManager() {
  static Win32ServiceManager manager;
  return manager;
}

void NoteOwnServiceState(std::uint32_t /*state*/) {}

}  // namespace veltvpn::platform
