/*
 * Supplies a clock that stands still and a message table filled by the test, so that log lines
 * have predictable text.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/clock.h"
#include "platform/system_message.h"

namespace veltvpn::testing {

// Always the same local time; safe to call from many threads.
class FixedClock final : public platform::ClockPort {
 public:
  std::uint64_t TickCountMs() override { return 0; }
  void SleepMs(std::uint32_t /*ms*/) override {}
  platform::CalendarTime LocalNow() override { return {2026, 1, 2, 3, 4, 5}; }
  std::int64_t UtcNowEpochSeconds() override { return 0; }
  bool UtcToEpochSeconds(const platform::CalendarTime& /*utc*/,
                         std::int64_t& /*epochSeconds*/) override {
    return false;
  }
};

class FakeSystemMessage final : public platform::SystemMessagePort {
 public:
  std::map<std::uint32_t, std::u16string> texts;

  bool MessageForCode(std::uint32_t code, std::u16string& text) override {
    const auto it = texts.find(code);
    if (it == texts.end()) {
      // An unknown code leaves text as it was.
      return false;
    }
    text = it->second;
    return true;
  }
};

// The stamp written for FixedClock::LocalNow, trailing blank included; the two have to be changed
// together or comparisons with logged lines fail.
inline constexpr const char* kStamp = "[2026-01-02 03:04:05] ";

}  // namespace veltvpn::testing
