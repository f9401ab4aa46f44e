#include "platform/event.h"

#include <chrono>
#include <utility>

#include "platform/clock.h"

namespace veltvpn::platform {
namespace {

// Every Set also wakes the waiters on two events. A setter takes this mutex
// after its own, so a waiter that tested both events under it cannot miss one.
// Never destroyed: a thread let go at shutdown may still set an event while
// the process exits.
std::mutex& AnySetMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& AnySet() {
  static auto* changed = new std::condition_variable;
  return *changed;
}

}  // namespace

ManualResetEvent::SetWatch::SetWatch(ManualResetEvent& event, std::function<void()> onSet)
    : event_(event), onSet_(std::move(onSet)) {
  const std::lock_guard<std::mutex> lock(event_.mutex_);
  event_.watches_.push_back(&onSet_);
}

// Under the lock Set calls it with: once this returns, onSet runs no more.
ManualResetEvent::SetWatch::~SetWatch() {
  const std::lock_guard<std::mutex> lock(event_.mutex_);
  std::erase(event_.watches_, &onSet_);
}

void ManualResetEvent::Set() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    for (const std::function<void()>* onSet : watches_) {
      (*onSet)();
    }
  }
  changed_.notify_all();
  { const std::lock_guard<std::mutex> lock(AnySetMutex()); }
  AnySet().notify_all();
}

bool WaitEitherReal(ManualResetEvent& first, ManualResetEvent& second) {
  std::unique_lock<std::mutex> lock(AnySetMutex());
  AnySet().wait(lock, [&] { return first.IsSet() || second.IsSet(); });
  return first.IsSet();
}

bool WaitEitherRealMs(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(AnySetMutex());
  AnySet().wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return first.IsSet() || second.IsSet(); });
  return first.IsSet();
}

bool WaitEitherMs(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t ms) {
  return Clock().WaitEitherEventMs(first, second, ms);
}

void ManualResetEvent::Reset() {
  const std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool ManualResetEvent::IsSet() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool ManualResetEvent::WaitMs(std::uint32_t ms) { return Clock().WaitEventMs(*this, ms); }

bool ManualResetEvent::WaitRealMs(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
}

}  // namespace veltvpn::platform
