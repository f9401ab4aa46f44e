#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace veltvpn::platform {

// A manual-reset event: once set, every wait returns at once until Reset.
// Timed waits go through the clock port (WaitEventMs), so a virtual clock can
// run a thread's 250 ms polls and multi-second back-offs in no real time.
class ManualResetEvent {
 public:
  // While it lives, every Set of the event calls onSet: a backend that waits on
  // descriptors of its own (a socket's poll) ends that wait on the event too.
  // onSet runs under the event's lock and must only signal, never wait. Made
  // before the waiter's last look at IsSet, no Set is missed.
  class SetWatch {
   public:
    SetWatch(ManualResetEvent& event, std::function<void()> onSet);
    ~SetWatch();
    SetWatch(const SetWatch&) = delete;
    SetWatch& operator=(const SetWatch&) = delete;

   private:
    ManualResetEvent& event_;
    std::function<void()> onSet_;
  };

  void Set();
  void Reset();
  bool IsSet() const;

  // Waits up to ms of the build's clock; true when the event is set.
  bool WaitMs(std::uint32_t ms);
  // Waits up to ms of real time; the clock ports build their waits on it.
  bool WaitRealMs(std::uint32_t ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
  std::vector<const std::function<void()>*> watches_;
};

// Waits in real time, without a limit, until first or second is set; true when
// first is. Waits of no duration pass no virtual time, so it needs no clock.
bool WaitEitherReal(ManualResetEvent& first, ManualResetEvent& second);
// The same with a limit of ms real time.
bool WaitEitherRealMs(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t ms);
// Waits up to ms of the build's clock until first or second is set; true when first is.
bool WaitEitherMs(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t ms);

}  // namespace veltvpn::platform
