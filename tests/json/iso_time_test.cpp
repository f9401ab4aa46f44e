#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "platform/clock.h"
#include "sim/sim_clock.h"

namespace veltvpn {
namespace {

// 2024-01-02 starts at 1704153600, and 03:04:05 adds 11045 seconds.
constexpr std::int64_t k20240102T030405 = 1704164645;

struct IsoCase {
  const char* text;
  bool ok;
  // Whole UTC seconds: fractions are dropped, and the zone offset is subtracted, so 05:04:05+02:00
  // loses 7200 seconds and becomes 03:04:05. Not compared when ok is false.
  std::int64_t value;
};

// Within 1970..3000 the Linux, Windows and sim conversions agree, so one table
// serves every backend.
const IsoCase kCases[] = {
    {"2024-01-02T03:04:05Z", true, k20240102T030405},
    {"2024-01-02 03:04:05", true, k20240102T030405},
    {"2024-01-02T03:04:05.123456Z", true, k20240102T030405},
    {"2024-01-02T05:04:05+02:00", true, k20240102T030405},
    {"2024-01-02T05:04:05+0200", true, k20240102T030405},
    {"2024-01-01T21:34:05-05:30", true, k20240102T030405},
    {" \t2024-01-02T03:04:05z\r\n", true, k20240102T030405},
    {"2024-01-02T03:04:05.Z", true, k20240102T030405},
    {"2024-01-02T03:04:05.999", true, k20240102T030405},
    {"2024-01-02T03:04:05Z\v", true, k20240102T030405},
    {"1970-01-01T00:00:00Z", true, 0},
    // Out-of-range fields are left to the platform, which rolls them over.
    {"2023-12-33T03:04:05Z", true, k20240102T030405},
    {"2024-02-30T00:00:00Z", true, 1709251200},
    {"2024-13-01T00:00:00Z", true, 1735689600},
    // The pre-1970 check applies to the wall time, before the zone.
    {"1970-01-01T00:00:00+01:00", true, -3600},
    {"2024-01-02T05:04:05+02", false, 0},
    {"2024-01-02T05:04:05+02:0", false, 0},
    {"2024-01-02T05:04:05+", false, 0},
    {"2024-01-02T03:04Z", false, 0},
    {"2024-01-02T03:04:05Zx", false, 0},
    {"2024-01-02T03:04:05 Z", false, 0},
    {"2024-01-02T03:04:05Q", false, 0},
    {"2024-01-02t03:04:05Z", false, 0},
    {"2024/01/02T03:04:05Z", false, 0},
    {"2024-01-02T03-04:05Z", false, 0},
    {"202a-01-02T03:04:05Z", false, 0},
    {"2024-01-02T03:04:5Z", false, 0},
    {"1969-12-31T23:59:59Z", false, 0},
    {"", false, 0},
};

void CheckTable() {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    std::int64_t out = 42;
    EXPECT_EQ(ParseIsoUtcToEpoch(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST(ParseIsoUtcToEpoch, NativeConversion) { CheckTable(); }

TEST(ParseIsoUtcToEpoch, SimConversion) {
  sim::SimClock clock;
  // Declared after clock, so it is destroyed first and the override never outlives the clock it
  // was given.
  const platform::ScopedPortOverride<platform::ClockPort> use(clock);
  CheckTable();
}

TEST(ParseIsoUtcToEpoch, PlatformRejectionFails) {
  sim::SimClock clock;
  const platform::ScopedPortOverride<platform::ClockPort> use(clock);
  std::int64_t out = 0;
  // Well-formed text, but the year lies past the range the conversion accepts.
  EXPECT_FALSE(ParseIsoUtcToEpoch("3001-01-01T00:00:00Z", out));
  // The next text succeeds in the table, so its failure here can come only from the conversion.
  clock.FailUtcConversion(true);
  EXPECT_FALSE(ParseIsoUtcToEpoch("2024-01-02T03:04:05Z", out));
}

}  // namespace
}  // namespace veltvpn
