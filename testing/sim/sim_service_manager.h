#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scm.h"

namespace veltvpn::sim {

// A service manager with services that move through pending states in the
// time of the clock port (the sim clock in tests): a stop or start takes the
// service's delay, a service may never stop, and any call can fail with a
// chosen code. Names are matched without regard to letter case, as the
// Windows one does; enumeration gives them as installed, in install order.
class SimServiceManager final : public platform::ServiceManagerPort {
 public:
  enum class Call {
    OpenManager,
    OpenNamedService,
    Query,
    ControlStop,
    Start,
    EnumQuerySize,
    Enumerate
  };

  static constexpr std::uint32_t kBytesPerEntry = 64;

  // A service installed in a pending state leaves it after the matching delay.
  struct ServiceSetup {
    std::uint32_t state = platform::kServiceStopped;
    std::uint32_t stopDelayMs = 0;
    std::uint32_t startDelayMs = 0;
    // Takes the stop control and stays STOP_PENDING for ever.
    bool neverStops = false;
  };

  void Install(const std::u16string& name, ServiceSetup setup);
  void Remove(const std::u16string& name);
  bool Exists(const std::u16string& name) const;
  // The state now (pending transitions whose time has come are applied first);
  // nullopt when the service does not exist.
  std::optional<std::uint32_t> State(const std::u16string& name);
  void SetState(const std::u16string& name, std::uint32_t state);
  // The service starts stopping on its own and reaches STOPPED after delayMs.
  void BeginStop(const std::u16string& name, std::uint32_t delayMs);

  // Every call of this kind fails with error until cleared with 0.
  void SetFailure(Call call, std::uint32_t error);
  // Only calls on this service (Query, ControlStop, Start) fail with error.
  void SetServiceFailure(const std::u16string& name, Call call, std::uint32_t error);

  // "stop <name>" and "start <name>" for every accepted control, in order.
  std::vector<std::u16string> Events() const;
  std::size_t OpenHandleCount() const;

  bool OpenManager(std::uint32_t access, platform::ScHandleValue& manager,
                   std::uint32_t& error) override;
  bool OpenNamedService(platform::ScHandleValue manager, const std::u16string& name,
                        std::uint32_t access, platform::ScHandleValue& service,
                        std::uint32_t& error) override;
  bool QueryStatus(platform::ScHandleValue service, platform::ServiceStatusProcess& status,
                   std::uint32_t& error) override;
  bool ControlStop(platform::ScHandleValue service, std::uint32_t& error) override;
  bool Start(platform::ScHandleValue service, std::uint32_t& error) override;
  bool EnumQuerySize(platform::ScHandleValue manager, std::uint32_t& bytesNeeded,
                     std::uint32_t& error) override;
  bool Enumerate(platform::ScHandleValue manager, std::uint32_t bufferBytes,
                 std::vector<platform::EnumeratedService>& services, std::uint32_t& error) override;
  void Close(platform::ScHandleValue handle) override;

 private:
  struct Service {
    std::u16string name;
    ServiceSetup setup;
    std::uint32_t state = platform::kServiceStopped;
    std::uint64_t pendingUntil = 0;
    std::uint32_t processId = 0;
    std::map<Call, std::uint32_t> failures;
  };
  struct Handle {
    bool isManager = false;
    std::uint32_t access = 0;
    std::u16string serviceKey;
  };

  static std::u16string Key(const std::u16string& name);
  Service* FindLocked(const std::u16string& key);
  void AdvanceLocked(Service& service);
  bool FailLocked(Call call, const Service* service, std::uint32_t& error) const;
  Service* ServiceOfHandleLocked(platform::ScHandleValue handle, std::uint32_t& error);

  mutable std::mutex mutex_;
  std::vector<Service> services_;
  std::map<platform::ScHandleValue, Handle> handles_;
  platform::ScHandleValue nextHandle_ = 0x100;
  std::uint32_t nextProcessId_ = 4000;
  std::map<Call, std::uint32_t> failures_;
  std::vector<std::u16string> events_;
};

}  // namespace veltvpn::sim
