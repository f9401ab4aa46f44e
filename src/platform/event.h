#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace veltvpn::platform {

// A manual-reset event: once set, every wait returns at once until Reset.
// Timed waits go through the clock port (WaitEventMs), so a virtual clock can
// run a thread's 250 ms polls and multi-second back-offs in no real time.
class ManualResetEvent {
 public:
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
};

// Waits in real time, without a limit, until first or second is set; true when
// first is. Waits of no duration pass no virtual time, so it needs no clock.
bool WaitEitherReal(ManualResetEvent& first, ManualResetEvent& second);
// The same with a limit of ms real time.
bool WaitEitherRealMs(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t ms);
// Waits up to ms of the build's clock until first or second is set; true when first is.
bool WaitEitherMs(ManualResetEvent& first, ManualResetEvent& second, std::uint32_t ms);

}  // namespace veltvpn::platform
