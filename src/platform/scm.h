#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/port.h"

namespace veltvpn::platform {

// Service states and codes of the Windows service manager; the Linux backend
// maps its own facts onto them so the core decides the same way everywhere.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;

inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;

// What QueryServiceStatusEx (SC_STATUS_PROCESS_INFO) reports that the core uses.
struct ServiceStatusProcess {
  std::uint32_t currentState = 0;
  std::uint32_t processId = 0;
};

// One entry of a service enumeration.
struct EnumeratedService {
  std::u16string serviceName;
  std::uint32_t currentState = 0;
};

// An opaque handle of the service manager or of one service; 0 is none.
using ScHandleValue = std::uint64_t;

// The service manager, shaped after the Windows calls the tunnel control makes.
// Every failing call gives the platform error code (Win32 codes; the Linux
// backend maps to the nearest one).
class ServiceManagerPort {
 public:
  virtual ~ServiceManagerPort() = default;
  virtual bool OpenManager(std::uint32_t access, ScHandleValue& manager, std::uint32_t& error) = 0;
  virtual bool OpenNamedService(ScHandleValue manager, const std::u16string& name,
                                std::uint32_t access, ScHandleValue& service,
                                std::uint32_t& error) = 0;
  virtual bool QueryStatus(ScHandleValue service, ServiceStatusProcess& status,
                           std::uint32_t& error) = 0;
  // SERVICE_CONTROL_STOP.
  virtual bool ControlStop(ScHandleValue service, std::uint32_t& error) = 0;
  // StartServiceW without arguments.
  virtual bool Start(ScHandleValue service, std::uint32_t& error) = 0;
  // EnumServicesStatusExW (SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL)
  // with an empty buffer: false with kErrorMoreData and the size needed when
  // services exist.
  virtual bool EnumQuerySize(ScHandleValue manager, std::uint32_t& bytesNeeded,
                             std::uint32_t& error) = 0;
  // The enumeration into a buffer of bufferBytes.
  virtual bool Enumerate(ScHandleValue manager, std::uint32_t bufferBytes,
                         std::vector<EnumeratedService>& services, std::uint32_t& error) = 0;
  virtual void Close(ScHandleValue handle) = 0;
};

ServiceManagerPort& NativeServiceManager();
inline ServiceManagerPort& ServiceManager() {
  return ResolvePort<ServiceManagerPort>(&NativeServiceManager);
}

// The service host reports its own state here. Windows' service manager knows
// it already (nothing to do there); the Linux backend answers queries of the
// own service with it, and takes the stop control as SIGTERM to this process.
void NoteOwnServiceState(std::uint32_t state);

// Owns one handle of the service manager port and closes it when it goes.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(ScHandleValue value) : value_(value) {}
  ~ScHandle() { Reset(); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle(ScHandle&& other) noexcept : value_(std::exchange(other.value_, 0)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      value_ = std::exchange(other.value_, 0);
    }
    return *this;
  }

  ScHandleValue get() const { return value_; }
  explicit operator bool() const { return value_ != 0; }
  void Reset() {
    if (value_ != 0) {
      ServiceManager().Close(std::exchange(value_, 0));
    }
  }

 private:
  ScHandleValue value_ = 0;
};

}  // namespace veltvpn::platform
