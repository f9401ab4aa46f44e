/*
 * Plays the service manager, console and crash hooks for a service under test, and keeps its
 * diagnostic files in memory. RunServiceDispatcher runs the service main on a second thread while
 * its own thread serves the controls that SendControl queues, until the main returns. The service
 * registers its handler and reports statuses from inside that run, and tests wait on the recorded
 * statuses. One mutex and one condition variable tie this together, and callbacks run with the
 * mutex released so that they can call back into the host.
 */
#include "sim/sim_service_host.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace veltvpn::sim {

namespace {

constexpr platform::ServiceStatusHandleValue kStatusHandle = 0x5e1f;

}  // namespace

// Must be set before RunServiceDispatcher, which reads it once on entry. The error matters only
// when started is false.
void SimServiceHost::SetStartedByServiceManager(bool started, std::uint32_t error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  started_ = started;
  dispatcherError_ = error;
}

void SimServiceHost::FailRegistration(std::uint32_t error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  registrationError_ = error;
}

void SimServiceHost::SetSocketsStartupResult(std::uint32_t rc) {
  const std::lock_guard<std::mutex> lock(mutex_);
  socketsResult_ = rc;
}

void SimServiceHost::OnStatus(std::function<void(const platform::ServiceStatusRecord&)> observer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::uint32_t SimServiceHost::RunServiceDispatcher(const std::u16string& /*serviceName*/,
                                                   platform::ServiceMainFunction serviceMain) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      return dispatcherError_;
    }
    // Set before the thread starts, because RegisterControlHandler refuses a service main that
    // calls it while this is false.
    dispatching_ = true;
  }
  bool mainDone = false;
  std::thread serviceThread([&] {
    serviceMain();
    const std::lock_guard<std::mutex> lock(mutex_);
    mainDone = true;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return mainDone || !requests_.empty(); });
    // Requests are looked at before mainDone, so a control queued just as the main returns is
    // still answered and its sender does not wait forever.
    if (!requests_.empty()) {
      Request* request = requests_.front();
      requests_.pop_front();
      const platform::ServiceControlHandler handler = handler_;
      // The handler usually reports a status, and SetStatus takes this same mutex.
      lock.unlock();
      const std::uint32_t result =
          handler == nullptr ? 0 : handler(request->control, 0, nullptr, nullptr);
      lock.lock();
      request->result = result;
      // The request lives on the sender's stack and may vanish once the lock is released, so it
      // must not be touched after this step.
      request->done = true;
      changed_.notify_all();
      continue;
    }
    break;
  }
  // The lock has been held since the queue was seen empty, so no SendControl can slip a request in
  // before it starts to be refused.
  dispatching_ = false;
  handler_ = nullptr;
  lock.unlock();
  serviceThread.join();
  return platform::kNoError;
}

platform::ServiceStatusHandleValue SimServiceHost::RegisterControlHandler(
    const std::u16string& /*serviceName*/, platform::ServiceControlHandler handler,
    std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A scripted error takes precedence: after FailRegistration(5) the caller gets handle 0 and
  // error 5, dispatcher or not. With none scripted, a call outside a dispatcher run gets 1063.
  if (registrationError_ != 0 || !dispatching_) {
    error = registrationError_ != 0 ? registrationError_ : 1063;
    return 0;
  }
  handler_ = handler;
  error = 0;
  changed_.notify_all();
  return kStatusHandle;
}

bool SimServiceHost::SetStatus(platform::ServiceStatusHandleValue handle,
                               const platform::ServiceStatusRecord& status, std::uint32_t& error) {
  std::function<void(const platform::ServiceStatusRecord&)> observer;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (handle != kStatusHandle) {
      error = 6;
      return false;
    }
    observer = observer_;
  }
  // Runs before the record is stored, so Statuses called from the observer does not show it yet,
  // while a WaitForState satisfied by this record returns only after the observer has finished.
  if (observer) {
    observer(status);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  statuses_.push_back(status);
  changed_.notify_all();
  error = 0;
  return true;
}

// Must not be called from the control handler: that occupies the dispatcher's thread, which is the
// one that would have to answer.
bool SimServiceHost::SendControl(std::uint32_t control, std::uint32_t& result) {
  Request request;
  request.control = control;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!dispatching_ || handler_ == nullptr) {
    return false;
  }
  // Queues a pointer to a local variable, which stays valid because this function does not return
  // until done is set.
  requests_.push_back(&request);
  changed_.notify_all();
  changed_.wait(lock, [&] { return request.done; });
  result = request.result;
  return true;
}

bool SimServiceHost::WaitForState(std::uint32_t state, std::uint32_t realMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(realMs), [&] {
    // Searches the whole history, not just the latest record. After states 2, 4 and 3, waiting for
    // 4 succeeds at once.
    return std::any_of(
        statuses_.begin(), statuses_.end(),
        [&](const platform::ServiceStatusRecord& s) { return s.currentState == state; });
  });
}

std::vector<platform::ServiceStatusRecord> SimServiceHost::Statuses() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

bool SimServiceHost::RaiseConsoleEvent(std::uint32_t ctrlType) {
  platform::ConsoleControlHandler handler = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    handler = consoleHandler_;
  }
  if (handler == nullptr) {
    return false;
  }
  bool handled = false;
  // Joining at once makes the call synchronous, so handled is written before it is read.
  std::thread([&] { handled = handler(ctrlType); }).join();
  return handled;
}

bool SimServiceHost::ConsoleHandlerSet() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return consoleHandler_ != nullptr;
}

int SimServiceHost::CrashHookInstalls() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return crashHookInstalls_;
}

// Leaves the cleanup installed, so each call runs it again.
void SimServiceHost::RunCrashCleanup() const {
  platform::CrashCleanup cleanup = nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    cleanup = crashCleanup_;
  }
  if (cleanup != nullptr) {
    cleanup();
  }
}

// A null handler removes the current one, after which RaiseConsoleEvent returns false.
bool SimServiceHost::SetConsoleControlHandler(platform::ConsoleControlHandler handler,
                                              std::uint32_t& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  consoleHandler_ = handler;
  error = 0;
  return true;
}

// The latest cleanup replaces the earlier one, but every call is counted.
void SimServiceHost::InstallCrashHooks(platform::CrashCleanup cleanup) {
  const std::lock_guard<std::mutex> lock(mutex_);
  crashCleanup_ = cleanup;
  ++crashHookInstalls_;
}

void SimServiceHost::KeepFiltersOnCrash(bool keep) { keepFiltersOnCrash_.store(keep); }

bool SimServiceHost::KeepsFiltersOnCrash() const { return keepFiltersOnCrash_.load(); }

std::uint32_t SimServiceHost::StartSockets() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return socketsResult_;
}

void SimDiagnosticFiles::AddTrustedDirectory(const std::u16string& dir) {
  const std::lock_guard<std::mutex> lock(mutex_);
  trusted_.push_back(dir);
}

void SimDiagnosticFiles::FailMarkers(bool fail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failMarkers_ = fail;
}

std::vector<std::u16string> SimDiagnosticFiles::WrittenOrder() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return order_;
}

bool SimDiagnosticFiles::Has(const std::u16string& path) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return files_.count(path) != 0;
}

// An unknown path gives an empty string, just like an empty file; Has tells them apart.
std::string SimDiagnosticFiles::Content(const std::u16string& path) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second;
}

bool SimDiagnosticFiles::WriteInTrustedDirectory(const std::u16string& dir,
                                                 const std::u16string& name,
                                                 const std::string& bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Directories match by exact text, so case or a trailing separator makes a difference.
  if (std::find(trusted_.begin(), trusted_.end(), dir) == trusted_.end()) {
    return false;
  }
  // No separator is inserted, so dir must end with one: "logs/" and "a.txt" give "logs/a.txt", but
  // "logs" gives "logsa.txt".
  const std::u16string path = dir + name;
  files_[path] = bytes;
  order_.push_back(path);
  return true;
}

// Needs no registered directory, and shares the file table and write order with
// WriteInTrustedDirectory. Rewriting a path replaces its content but adds another entry to the
// order.
bool SimDiagnosticFiles::WriteMarker(const std::u16string& path, const std::string& bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (failMarkers_) {
    return false;
  }
  files_[path] = bytes;
  order_.push_back(path);
  return true;
}

}  // namespace veltvpn::sim
