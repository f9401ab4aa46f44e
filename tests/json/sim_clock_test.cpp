/*
 * Checks a simulated clock whose virtual time moves by sleeping or by an explicit advance. The
 * first test reaches it through the platform clock port, the others call it directly, one of them
 * from several threads.
 */
#include "sim/sim_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace veltvpn {
namespace {

TEST(SimClock, SleepAdvancesVirtualTimeAndIsRecorded) {
  sim::SimClock clock;
  // Declared after the clock, so it is destroyed before the object it refers to.
  const platform::ScopedPortOverride<platform::ClockPort> use(clock);
  const std::uint64_t ticks = platform::Clock().TickCountMs();
  const std::int64_t utc = platform::Clock().UtcNowEpochSeconds();
  EXPECT_EQ(utc, 1704164645);
  // Doubling stops once 32000 exceeds the limit, leaving five sleeps that add up to 31000 ms.
  for (std::uint32_t backoff = 1000; backoff <= 30000; backoff *= 2) {
    platform::Clock().SleepMs(backoff);
  }
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(clock.TotalSleptMs(), 31000U);
  EXPECT_EQ(platform::Clock().TickCountMs(), ticks + 31000U);
  EXPECT_EQ(platform::Clock().UtcNowEpochSeconds(), utc + 31);
  // Advancing moves time without counting as sleep. Epoch seconds round down: 500 ms changes
  // nothing, the second 500 ms completes a second.
  clock.AdvanceMs(500);
  EXPECT_EQ(clock.TotalSleptMs(), 31000U);
  EXPECT_EQ(platform::Clock().UtcNowEpochSeconds(), utc + 31);
  clock.AdvanceMs(500);
  EXPECT_EQ(platform::Clock().UtcNowEpochSeconds(), utc + 32);
}

TEST(SimClock, LocalTimeFollowsVirtualTime) {
  sim::SimClock clock;
  platform::CalendarTime start = clock.LocalNow();
  EXPECT_EQ(start.year, 2024);
  EXPECT_EQ(start.month, 1);
  EXPECT_EQ(start.day, 2);
  EXPECT_EQ(start.hour, 3);
  platform::CalendarTime local;
  local.year = 2024;
  local.month = 2;
  local.day = 29;
  local.hour = 23;
  local.minute = 59;
  local.second = 59;
  clock.SetLocalNow(local);
  clock.SleepMs(1000);
  const platform::CalendarTime after = clock.LocalNow();
  EXPECT_EQ(after.month, 3);
  EXPECT_EQ(after.day, 1);
  EXPECT_EQ(after.hour, 0);
  EXPECT_EQ(after.second, 0);
  // Setting the local time leaves UTC alone; only the one-second sleep moved it, from 1704164645.
  EXPECT_EQ(clock.UtcNowEpochSeconds(), 1704164646);
}

TEST(SimClock, ConcurrentSleepsAllCount) {
  sim::SimClock clock;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 250; ++i) {
        clock.SleepMs(3);
      }
    });
  }
  // All threads must finish before the totals are read: 4 x 250 sleeps of 3 ms make 3000 ms, and a
  // lost update would show as less.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(clock.TotalSleptMs(), 3000U);
  EXPECT_EQ(clock.Sleeps().size(), 1000U);
}

}  // namespace
}  // namespace veltvpn
