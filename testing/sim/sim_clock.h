#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace veltvpn::sim {

// A virtual clock: nothing here waits. SleepMs moves the tick count and UTC time
// forward at once and records the request, so back-off series and token expiry
// run deterministically in no real time. Local time follows UTC at a fixed
// offset that SetLocalNow chooses. The UTC conversion follows the Windows one:
// fields are normalised, and results before 1970 or after the year 3000 are refused.
class SimClock final : public platform::ClockPort {
 public:
  // Starts at tick 1000000 and 2024-01-02 03:04:05 UTC, local time equal to UTC.
  SimClock();

  std::uint64_t TickCountMs() override;
  void SleepMs(std::uint32_t ms) override;
  platform::CalendarTime LocalNow() override;
  std::int64_t UtcNowEpochSeconds() override;
  bool UtcToEpochSeconds(const platform::CalendarTime& utc, std::int64_t& epochSeconds) override;
  // Gives other threads a real millisecond to set the event; when they do not,
  // the whole timeout passes in virtual time at once. Each wait is recorded and
  // shown to the wait observer first, on the waiting thread.
  bool WaitEventMs(platform::ManualResetEvent& event, std::uint32_t ms) override;
  // Recorded and observed like WaitEventMs; when `ended` holds once the observer
  // has run, only one checkMs passes, else the whole timeout.
  bool WaitEventUnlessMs(platform::ManualResetEvent& event, std::uint32_t ms, std::uint32_t checkMs,
                         const std::function<bool()>& ended) override;
  // WaitEventMs, recorded and shown alike, on two events.
  bool WaitEitherEventMs(platform::ManualResetEvent& first, platform::ManualResetEvent& second,
                         std::uint32_t ms) override;

  // Sees every timed event wait before it starts, on the waiting thread: a test
  // can act at an exact point of another thread's loop (set an event, change
  // shared state) without racing it.
  void SetWaitObserver(std::function<void(std::uint32_t ms)> observer);
  // The real time a timed wait gives other threads before its whole timeout
  // passes (1 ms unless set). Tests that wait for real threads to end (the
  // service host's joins) need more, or a thread still finishing its last steps
  // counts as hung.
  void SetRealWaitSliceMs(std::uint32_t ms);
  // The timeout of every timed event wait, in call order.
  std::vector<std::uint32_t> EventWaits() const;

  // Time passing without anyone sleeping (another thread's work, a slow peer).
  void AdvanceMs(std::uint64_t ms);
  void SetTickCountMs(std::uint64_t ticks);
  void SetUtcNowEpochSeconds(std::int64_t seconds);
  // Local wall time from now on; it keeps moving with the virtual time.
  void SetLocalNow(const platform::CalendarTime& local);
  // Makes every UtcToEpochSeconds call fail, as a platform rejection would.
  void FailUtcConversion(bool fail);

  std::uint64_t TotalSleptMs() const;
  // Every SleepMs request, in call order.
  std::vector<std::uint32_t> Sleeps() const;
  void ClearSleeps();

 private:
  std::uint32_t RecordWait(std::uint32_t ms);
  mutable std::mutex mutex_;
  std::uint64_t ticksMs_;
  std::int64_t utcMs_;
  std::int64_t localOffsetSeconds_ = 0;
  bool failUtcConversion_ = false;
  std::uint64_t totalSleptMs_ = 0;
  std::vector<std::uint32_t> sleeps_;
  std::vector<std::uint32_t> eventWaits_;
  std::function<void(std::uint32_t ms)> waitObserver_;
  std::uint32_t realWaitSliceMs_ = 1;
};

// The calendar conversion the sim uses, shared with tests that need expected values.
bool SimUtcToEpochSeconds(const platform::CalendarTime& utc, std::int64_t& epochSeconds);

}  // namespace veltvpn::sim
