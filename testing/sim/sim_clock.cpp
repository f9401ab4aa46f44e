/*
 * Simulates time with a tick counter and a UTC clock that move only when told to. Sleeps advance
 * both at once, without real waiting. Timed event waits are recorded, shown to an observer, given
 * a short real wait so other threads can set the event, and then advance the clocks if it stayed
 * unset. Local time is UTC plus an offset, and calendar conversion is done here by arithmetic,
 * with no time zone data. The clock state is guarded by mutex_, which is released before an
 * observer or an event wait runs.
 */
#include "sim/sim_clock.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace veltvpn::sim {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 3000-12-31 23:59:59 UTC, the last second the Windows conversion accepts.
constexpr std::int64_t kLastConvertibleSecond = 32535215999;
constexpr std::uint64_t kStartTicksMs = 1000000;
constexpr std::int64_t kStartUtcSeconds = 1704164645;  // 2024-01-02 03:04:05 UTC

// Rounds towards minus infinity where C++ division rounds towards zero: -1 / 86400 gives -1, so a
// moment before 1970 falls on the previous day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to the first of the given month (month 1..12), proleptic Gregorian.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month) {
  // Years are counted from March, which puts the leap day at the very end. January 1970 becomes
  // month 10 of year 1969: era 4, year 369 of the era, day 306, and the last line comes to 719468
  // - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
  // Gives the days before a month counted from March, following the 31 and 30 day pattern: April
  // is 1, and (153 + 2) / 5 = 31.
  const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
platform::CalendarTime CivilFromEpoch(std::int64_t seconds) {
  const std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  const std::int64_t secondOfDay = seconds - days * kSecondsPerDay;
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February belong to the March-based year before, so they get one year back.
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  platform::CalendarTime out;
  out.year = static_cast<std::uint16_t>(year);
  out.month = static_cast<std::uint16_t>(month);
  out.day = static_cast<std::uint16_t>(day);
  out.hour = static_cast<std::uint16_t>(secondOfDay / 3600);
  out.minute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
  out.second = static_cast<std::uint16_t>(secondOfDay % 60);
  return out;
}

}  // namespace

bool SimUtcToEpochSeconds(const platform::CalendarTime& utc, std::int64_t& epochSeconds) {
  // Month 0 or 13 roll into the neighbouring year, as the platform conversion does.
  const std::int64_t monthIndex = std::int64_t{utc.year} * 12 + std::int64_t{utc.month} - 1;
  // For month 0 of 2024 the index is 24287, which gives year 2023 and month 12.
  const std::int64_t year = FloorDiv(monthIndex, 12);
  const std::int64_t month = monthIndex - year * 12 + 1;
  // Day and time fields are not range checked; they just add up, so 31 February lands in March.
  const std::int64_t days = DaysFromCivil(year, month) + std::int64_t{utc.day} - 1;
  const std::int64_t seconds = days * kSecondsPerDay + std::int64_t{utc.hour} * 3600 +
                               std::int64_t{utc.minute} * 60 + std::int64_t{utc.second};
  // On failure epochSeconds is left as it was.
  if (seconds < 0 || seconds > kLastConvertibleSecond) {
    return false;
  }
  epochSeconds = seconds;
  return true;
}

SimClock::SimClock() : ticksMs_(kStartTicksMs), utcMs_(kStartUtcSeconds * 1000) {}

void SimClock::SetWaitObserver(std::function<void(std::uint32_t ms)> observer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  waitObserver_ = std::move(observer);
}

void SimClock::SetRealWaitSliceMs(std::uint32_t ms) {
  const std::lock_guard<std::mutex> lock(mutex_);
  realWaitSliceMs_ = ms;
}

std::vector<std::uint32_t> SimClock::EventWaits() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return eventWaits_;
}

// Every timed wait is recorded and shown to the observer first; the real part of
// the wait is one short slice.
std::uint32_t SimClock::RecordWait(std::uint32_t ms) {
  std::function<void(std::uint32_t)> observer;
  std::uint32_t slice = 1;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    eventWaits_.push_back(ms);
    // Copied under the lock and called after it is released, so the observer may call back into
    // the clock without deadlocking on mutex_.
    observer = waitObserver_;
    slice = realWaitSliceMs_;
  }
  if (observer) {
    observer(ms);
  }
  return ms == 0 ? 0 : std::min(ms, slice);
}

// If the event is set during the real slice, simulated time does not move. Otherwise the full ms
// passes at once: with a slice of 1, a 5000 ms wait costs about 1 ms of real time.
bool SimClock::WaitEventMs(platform::ManualResetEvent& event, std::uint32_t ms) {
  if (event.WaitRealMs(RecordWait(ms))) {
    return true;
  }
  AdvanceMs(ms);
  // Looked at again because another thread may have set the event in the meantime.
  return event.IsSet();
}

bool SimClock::WaitEventUnlessMs(platform::ManualResetEvent& event, std::uint32_t ms,
                                 std::uint32_t checkMs, const std::function<bool()>& ended) {
  if (event.WaitRealMs(RecordWait(ms))) {
    return true;
  }
  if (ended()) {
    // Once ended() holds, only time up to the next check passes: with ms 5000 and checkMs 200 the
    // clock moves 200.
    AdvanceMs(std::min(ms, checkMs));
    return event.IsSet();
  }
  AdvanceMs(ms);
  return event.IsSet();
}

bool SimClock::WaitEitherEventMs(platform::ManualResetEvent& first,
                                 platform::ManualResetEvent& second, std::uint32_t ms) {
  (void)platform::WaitEitherRealMs(first, second, RecordWait(ms));
  // False means either that only the second event is set or that the wait timed out; the caller
  // has to look at the second event to tell them apart.
  if (first.IsSet() || second.IsSet()) {
    return first.IsSet();
  }
  AdvanceMs(ms);
  return first.IsSet();
}

std::uint64_t SimClock::TickCountMs() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ticksMs_;
}

void SimClock::SleepMs(std::uint32_t ms) {
  {
    // Both clocks and the sleep record change under one lock, so no reader sees a half-applied
    // sleep. AdvanceMs moves the clocks without recording a sleep.
    const std::lock_guard<std::mutex> lock(mutex_);
    ticksMs_ += ms;
    utcMs_ += ms;
    totalSleptMs_ += ms;
    sleeps_.push_back(ms);
  }
  // Polling loops on other threads still get to run.
  std::this_thread::yield();
}

platform::CalendarTime SimClock::LocalNow() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return CivilFromEpoch(FloorDiv(utcMs_, 1000) + localOffsetSeconds_);
}

std::int64_t SimClock::UtcNowEpochSeconds() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return FloorDiv(utcMs_, 1000);
}

bool SimClock::UtcToEpochSeconds(const platform::CalendarTime& utc, std::int64_t& epochSeconds) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failUtcConversion_) {
      return false;
    }
  }
  return SimUtcToEpochSeconds(utc, epochSeconds);
}

void SimClock::AdvanceMs(std::uint64_t ms) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ticksMs_ += ms;
  utcMs_ += static_cast<std::int64_t>(ms);
}

// Moves the ticks alone, leaving UTC as it is, so the two clocks can be driven apart.
void SimClock::SetTickCountMs(std::uint64_t ticks) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ticksMs_ = ticks;
}

void SimClock::SetUtcNowEpochSeconds(std::int64_t seconds) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The local offset stays, so local time shifts along with UTC.
  utcMs_ = seconds * 1000;
}

void SimClock::SetLocalNow(const platform::CalendarTime& local) {
  // Local time before 1970 or past 3000 is not modelled; such a request is ignored.
  std::int64_t localSeconds = 0;
  if (!SimUtcToEpochSeconds(local, localSeconds)) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Stored as an offset from the current UTC, so local time keeps running. A later
  // SetUtcNowEpochSeconds moves it too, so set UTC first when both matter.
  localOffsetSeconds_ = localSeconds - FloorDiv(utcMs_, 1000);
}

void SimClock::FailUtcConversion(bool fail) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failUtcConversion_ = fail;
}

std::uint64_t SimClock::TotalSleptMs() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return totalSleptMs_;
}

std::vector<std::uint32_t> SimClock::Sleeps() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

// Resets the sleep list and its total together; recorded event waits and the clocks are kept.
void SimClock::ClearSleeps() {
  const std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.clear();
  totalSleptMs_ = 0;
}

}  // namespace veltvpn::sim
