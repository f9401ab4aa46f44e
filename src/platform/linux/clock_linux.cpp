/*
 * Reads the system clocks: a monotonic count for measuring intervals, and wall-clock time as local
 * calendar fields or as UTC seconds since 1970. Each call asks the system afresh, so the methods
 * need no order. Calendar values use full years and months from 1, and are shifted to and from the
 * C library's tm on the way.
 */
#include <cerrno>
#include <ctime>

#include "platform/clock.h"

namespace veltvpn::platform {

namespace {

class LinuxClock final : public ClockPort {
 public:
  std::uint64_t TickCountMs() override {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
      return 0;
    }
    // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
  }

  void SleepMs(std::uint32_t ms) override {
    timespec remaining{};
    remaining.tv_sec = static_cast<time_t>(ms / 1000U);
    // nanosleep refuses a nanosecond part of a full second or more, hence the split: 2500 ms
    // becomes 2 s and 500000000 ns.
    remaining.tv_nsec = static_cast<long>(ms % 1000U) * 1000000L;
    // A signal must not cut the wait short: the caller's back-off relies on it.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  CalendarTime LocalNow() override {
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
      return {};
    }
    CalendarTime out;
    out.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    out.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    out.day = static_cast<std::uint16_t>(local.tm_mday);
    out.hour = static_cast<std::uint16_t>(local.tm_hour);
    out.minute = static_cast<std::uint16_t>(local.tm_min);
    out.second = static_cast<std::uint16_t>(local.tm_sec);
    return out;
  }

  std::int64_t UtcNowEpochSeconds() override { return static_cast<std::int64_t>(time(nullptr)); }

  bool UtcToEpochSeconds(const CalendarTime& utc, std::int64_t& epochSeconds) override {
    tm fields{};
    fields.tm_year = utc.year - 1900;
    fields.tm_mon = utc.month - 1;
    fields.tm_mday = utc.day;
    fields.tm_hour = utc.hour;
    fields.tm_min = utc.minute;
    fields.tm_sec = utc.second;
    // A successful call does not reset errno, so an old value would make a genuine -1 look like a
    // failure.
    errno = 0;
    const time_t converted = timegm(&fields);
    // -1 is also 1969-12-31 23:59:59; only errno tells a rejection apart.
    if (converted == static_cast<time_t>(-1) && errno != 0) {
      return false;
    }
    epochSeconds = static_cast<std::int64_t>(converted);
    return true;
  }
};

}  // namespace

ClockPort& NativeClock() {
  static LinuxClock clock;
  return clock;
}

}  // namespace veltvpn::platform
