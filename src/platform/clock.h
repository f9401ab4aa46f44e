#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "platform/event.h"
#include "platform/port.h"

namespace veltvpn::platform {

struct CalendarTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;  // 1..12
  std::uint16_t day = 0;    // 1..31
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
};

// Time as the core sees it: a monotonic tick count, sleeping, local wall time
// and the platform's UTC calendar conversion. The sim backend runs a virtual clock.
class ClockPort {
 public:
  virtual ~ClockPort() = default;
  virtual std::uint64_t TickCountMs() = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
  virtual CalendarTime LocalNow() = 0;
  virtual std::int64_t UtcNowEpochSeconds() = 0;
  // The platform's own UTC conversion (_mkgmtime64, timegm); false when it rejects the fields.
  virtual bool UtcToEpochSeconds(const CalendarTime& utc, std::int64_t& epochSeconds) = 0;
  // A timed wait on an event in this clock's time; true when the event is set.
  virtual bool WaitEventMs(ManualResetEvent& event, std::uint32_t ms) {
    return event.WaitRealMs(ms);
  }
  // WaitEventMs that also ends, false, as soon as `ended` says so; it is asked
  // every checkMs of this clock's time.
  virtual bool WaitEventUnlessMs(ManualResetEvent& event, std::uint32_t ms, std::uint32_t checkMs,
                                 const std::function<bool()>& ended) {
    for (std::uint32_t waited = 0; waited < ms;) {
      const std::uint32_t slice = std::min(checkMs, ms - waited);
      if (event.WaitRealMs(slice)) {
        return true;
      }
      waited += slice;
      if (ended()) {
        return false;
      }
    }
    return false;
  }
  // WaitEventMs on two events; true when `first` is set.
  virtual bool WaitEitherEventMs(ManualResetEvent& first, ManualResetEvent& second,
                                 std::uint32_t ms) {
    return WaitEitherRealMs(first, second, ms);
  }
};

ClockPort& NativeClock();
inline ClockPort& Clock() { return ResolvePort<ClockPort>(&NativeClock); }

}  // namespace veltvpn::platform
