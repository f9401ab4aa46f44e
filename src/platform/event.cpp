#include "platform/event.h"

#include <chrono>

#include "platform/clock.h"

namespace veltvpn::platform {

void ManualResetEvent::Set() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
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
