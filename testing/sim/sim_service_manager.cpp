/*
 * Simulates a service control manager with handles, access bits, delayed state changes and
 * injected errors. A client opens the manager, opens a service through that handle, then queries,
 * stops or starts it; a test installs services and steers them by name. No timer runs: a pending
 * state carries a deadline on the platform clock, and AdvanceLocked settles it when somebody
 * looks. Handles refer to services by folded name, not by pointer, so they outlive a removal or
 * reinstall. One mutex guards everything, and the helpers ending in Locked expect it to be held.
 */
#include "sim/sim_service_manager.h"

#include <algorithm>

#include "platform/clock.h"

namespace veltvpn::sim {
namespace {

constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInsufficientBuffer = 122;

}  // namespace

// Folds A to Z only, so "MyService" and "MYSERVICE" share the key "myservice" while other letters
// stay distinct. The service keeps its installed spelling for events and listings.
std::u16string SimServiceManager::Key(const std::u16string& name) {
  std::u16string key = name;
  for (char16_t& c : key) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  return key;
}

// Returns null when nothing matches. The pointer leads into services_, whose entries shift on
// Remove, so it must not be kept once the lock is released.
SimServiceManager::Service* SimServiceManager::FindLocked(const std::u16string& key) {
  for (Service& s : services_) {
    if (Key(s.name) == key) {
      return &s;
    }
  }
  return nullptr;
}

// A stop begun at tick 1000 with a delay of 500 is still pending at 1499 and settles at 1500,
// because only a deadline later than now holds it back. States other than the two pending ones are
// left alone.
void SimServiceManager::AdvanceLocked(Service& service) {
  if (service.pendingUntil > platform::Clock().TickCountMs()) {
    return;
  }
  // A service marked neverStops remains stop-pending however much time passes.
  if (service.state == platform::kServiceStopPending && !service.setup.neverStops) {
    service.state = platform::kServiceStopped;
    service.processId = 0;
  } else if (service.state == platform::kServiceStartPending) {
    service.state = platform::kServiceRunning;
  }
}

// A failure set for the call as a whole wins over one set for the service. A stored 0 counts as no
// failure, so setting 0 clears an entry; error is written only when the result is true.
bool SimServiceManager::FailLocked(Call call, const Service* service, std::uint32_t& error) const {
  if (const auto it = failures_.find(call); it != failures_.end() && it->second != 0) {
    error = it->second;
    return true;
  }
  if (service != nullptr) {
    if (const auto it = service->failures.find(call);
        it != service->failures.end() && it->second != 0) {
      error = it->second;
      return true;
    }
  }
  return false;
}

// Accepts service handles only; a manager handle is as invalid here as an unknown one.
SimServiceManager::Service* SimServiceManager::ServiceOfHandleLocked(platform::ScHandleValue handle,
                                                                     std::uint32_t& error) {
  const auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.isManager) {
    error = kErrorInvalidHandle;
    return nullptr;
  }
  // Looked up afresh on each use: a handle to a removed service reports that it does not exist,
  // and works again if the name is reinstalled.
  Service* service = FindLocked(it->second.serviceKey);
  if (service == nullptr) {
    error = platform::kErrorServiceDoesNotExist;
    return nullptr;
  }
  // Settles a pending state whose deadline has passed, so callers judge the state as of now.
  AdvanceLocked(*service);
  return service;
}

void SimServiceManager::Install(const std::u16string& name, ServiceSetup setup) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Service* existing = FindLocked(Key(name));
  Service fresh;
  fresh.name = name;
  fresh.setup = setup;
  fresh.state = setup.state;
  // A stopped service has process id 0; any other starting state takes a fresh id.
  fresh.processId = setup.state == platform::kServiceStopped ? 0 : nextProcessId_++;
  // A service installed pending stays so for its delay.
  if (setup.state == platform::kServiceStartPending) {
    fresh.pendingUntil = platform::Clock().TickCountMs() + setup.startDelayMs;
  } else if (setup.state == platform::kServiceStopPending) {
    fresh.pendingUntil = platform::Clock().TickCountMs() + setup.stopDelayMs;
  }
  // Replacing keeps the place in the list but drops the failures set for the old service. Handles
  // already open reach the new one.
  if (existing != nullptr) {
    *existing = fresh;
  } else {
    services_.push_back(fresh);
  }
}

// Open handles are not closed and still count in OpenHandleCount.
void SimServiceManager::Remove(const std::u16string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::u16string key = Key(name);
  services_.erase(std::remove_if(services_.begin(), services_.end(),
                                 [&](const Service& s) { return Key(s.name) == key; }),
                  services_.end());
}

bool SimServiceManager::Exists(const std::u16string& name) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::u16string key = Key(name);
  return std::any_of(services_.begin(), services_.end(),
                     [&](const Service& s) { return Key(s.name) == key; });
}

std::optional<std::uint32_t> SimServiceManager::State(const std::u16string& name) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Service* service = FindLocked(Key(name));
  if (service == nullptr) {
    return std::nullopt;
  }
  // Reading can change the stored state, which is why this method is not const.
  AdvanceLocked(*service);
  return service->state;
}

void SimServiceManager::SetState(const std::u16string& name, std::uint32_t state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (Service* service = FindLocked(Key(name))) {
    service->state = state;
    // A deadline of 0 has already passed, so a pending state set here settles at the next look:
    // start-pending reads back as running.
    service->pendingUntil = 0;
  }
}

// Unlike ControlStop, this checks neither access nor current state, uses the delay given here and
// records no event, like a stop from elsewhere.
void SimServiceManager::BeginStop(const std::u16string& name, std::uint32_t delayMs) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (Service* service = FindLocked(Key(name))) {
    service->state = platform::kServiceStopPending;
    service->pendingUntil = platform::Clock().TickCountMs() + delayMs;
  }
}

void SimServiceManager::SetFailure(Call call, std::uint32_t error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failures_[call] = error;
}

void SimServiceManager::SetServiceFailure(const std::u16string& name, Call call,
                                          std::uint32_t error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The service must already be installed; for an unknown name the failure is dropped.
  if (Service* service = FindLocked(Key(name))) {
    service->failures[call] = error;
  }
}

std::vector<std::u16string> SimServiceManager::Events() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Counts manager and service handles together; 0 means each one opened has been closed.
std::size_t SimServiceManager::OpenHandleCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return handles_.size();
}

bool SimServiceManager::OpenManager(std::uint32_t access, platform::ScHandleValue& manager,
                                    std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  manager = 0;
  if (FailLocked(Call::OpenManager, nullptr, error)) {
    return false;
  }
  manager = nextHandle_++;
  // The requested access is stored, not judged; ControlStop, Start and Enumerate test it when the
  // handle is used.
  handles_[manager] = Handle{true, access, {}};
  return true;
}

bool SimServiceManager::OpenNamedService(platform::ScHandleValue manager,
                                         const std::u16string& name, std::uint32_t access,
                                         platform::ScHandleValue& service, std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  service = 0;
  const auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.isManager) {
    error = kErrorInvalidHandle;
    return false;
  }
  // Looked up before the failure check so that a failure set for this service can apply. A failure
  // set for the whole call is reported even if the service does not exist.
  Service* target = FindLocked(Key(name));
  if (FailLocked(Call::OpenNamedService, target, error)) {
    return false;
  }
  if (target == nullptr) {
    error = platform::kErrorServiceDoesNotExist;
    return false;
  }
  service = nextHandle_++;
  handles_[service] = Handle{false, access, Key(name)};
  return true;
}

bool SimServiceManager::QueryStatus(platform::ScHandleValue service,
                                    platform::ServiceStatusProcess& status, std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Service* target = ServiceOfHandleLocked(service, error);
  if (target == nullptr || FailLocked(Call::Query, target, error)) {
    return false;
  }
  status.currentState = target->state;
  status.processId = target->processId;
  return true;
}

bool SimServiceManager::ControlStop(platform::ScHandleValue service, std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Service* target = ServiceOfHandleLocked(service, error);
  if (target == nullptr || FailLocked(Call::ControlStop, target, error)) {
    return false;
  }
  // ServiceOfHandleLocked has already found this handle, so the subscript cannot insert a new
  // entry.
  if ((handles_[service].access & platform::kServiceStop) == 0) {
    error = platform::kErrorAccessDenied;
    return false;
  }
  // Only stopped and stop-pending are refused; a service that is still starting accepts the stop.
  if (target->state == platform::kServiceStopped) {
    error = platform::kErrorServiceNotActive;
    return false;
  }
  if (target->state == platform::kServiceStopPending) {
    error = platform::kErrorServiceCannotAcceptCtrl;
    return false;
  }
  // Recorded after the last check, so refused or failed stops leave no event.
  events_.push_back(u"stop " + target->name);
  target->state = platform::kServiceStopPending;
  target->pendingUntil = platform::Clock().TickCountMs() + target->setup.stopDelayMs;
  // With a delay of 0 the deadline equals now, so the service is already stopped on return unless
  // it is marked neverStops.
  AdvanceLocked(*target);
  return true;
}

bool SimServiceManager::Start(platform::ScHandleValue service, std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Service* target = ServiceOfHandleLocked(service, error);
  if (target == nullptr || FailLocked(Call::Start, target, error)) {
    return false;
  }
  if ((handles_[service].access & platform::kServiceStart) == 0) {
    error = platform::kErrorAccessDenied;
    return false;
  }
  // This covers stop-pending too: a restart has to wait until the stop has settled.
  if (target->state != platform::kServiceStopped) {
    error = platform::kErrorServiceAlreadyRunning;
    return false;
  }
  events_.push_back(u"start " + target->name);
  target->state = platform::kServiceStartPending;
  // Each accepted start takes a new process id, so a restart can be told from the earlier run.
  target->processId = nextProcessId_++;
  target->pendingUntil = platform::Clock().TickCountMs() + target->setup.startDelayMs;
  AdvanceLocked(*target);
  return true;
}

// First half of the two-step listing: the caller learns the size here, then passes a buffer of
// that size to Enumerate.
bool SimServiceManager::EnumQuerySize(platform::ScHandleValue manager, std::uint32_t& bytesNeeded,
                                      std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  bytesNeeded = 0;
  const auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.isManager) {
    error = kErrorInvalidHandle;
    return false;
  }
  if (FailLocked(Call::EnumQuerySize, nullptr, error)) {
    return false;
  }
  if (services_.empty()) {
    return true;
  }
  bytesNeeded = static_cast<std::uint32_t>(services_.size()) * kBytesPerEntry;
  // False with kErrorMoreData is the normal answer when services exist; three of them need 3 *
  // kBytesPerEntry. True means there is nothing to list.
  error = platform::kErrorMoreData;
  return false;
}

bool SimServiceManager::Enumerate(platform::ScHandleValue manager, std::uint32_t bufferBytes,
                                  std::vector<platform::EnumeratedService>& services,
                                  std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Emptied first, so no failure path leaves old entries or a partial list.
  services.clear();
  const auto it = handles_.find(manager);
  if (it == handles_.end() || !it->second.isManager) {
    error = kErrorInvalidHandle;
    return false;
  }
  if (FailLocked(Call::Enumerate, nullptr, error)) {
    return false;
  }
  if ((it->second.access & platform::kScManagerEnumerateService) == 0) {
    error = platform::kErrorAccessDenied;
    return false;
  }
  // Fails if the list grew since the size was asked: room for three entries is too small once a
  // fourth service is installed, and the caller has to ask again.
  if (bufferBytes < services_.size() * kBytesPerEntry) {
    error = kErrorInsufficientBuffer;
    return false;
  }
  for (Service& s : services_) {
    AdvanceLocked(s);
    services.push_back(platform::EnumeratedService{s.name, s.state});
  }
  return true;
}

void SimServiceManager::Close(platform::ScHandleValue handle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Closing an unknown or already closed handle does nothing. Handle numbers only count up, so a
  // closed one is not given out again.
  handles_.erase(handle);
}

}  // namespace veltvpn::sim
