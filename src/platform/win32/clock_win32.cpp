/*
 * Reads the tick counter, local time and UTC from Windows and the C runtime, and turns UTC
 * calendar fields into epoch seconds. The one shared object holds no state, so the calls need no
 * order.
 */
#include <windows.h>

#include <ctime>

#include "platform/clock.h"

namespace veltvpn::platform {

namespace {

class Win32Clock final : public ClockPort {
 public:
  std::uint64_t TickCountMs() override { return GetTickCount64(); }

  void SleepMs(std::uint32_t ms) override { Sleep(ms); }

  CalendarTime LocalNow() override {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    CalendarTime out;
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    return out;
  }

  std::int64_t UtcNowEpochSeconds() override { return static_cast<std::int64_t>(_time64(nullptr)); }

  bool UtcToEpochSeconds(const CalendarTime& utc, std::int64_t& epochSeconds) override {
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm fields{};
    fields.tm_year = utc.year - 1900;
    fields.tm_mon = utc.month - 1;
    fields.tm_mday = utc.day;
    fields.tm_hour = utc.hour;
    fields.tm_min = utc.minute;
    fields.tm_sec = utc.second;
    const __time64_t converted = _mkgmtime64(&fields);
    // The runtime reports failure as -1; epochSeconds then keeps the caller's value.
    if (converted == static_cast<__time64_t>(-1)) {
      return false;
    }
    epochSeconds = static_cast<std::int64_t>(converted);
    return true;
  }
};

}  // namespace

ClockPort& NativeClock() {
  static Win32Clock clock;
  return clock;
}

}  // namespace veltvpn::platform
