// What "wg show" prints, as the handshake wait and the transfer counters read
// it. First byte: the tool's exit code (0 for most values); the rest: stdout.
#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tunnel/wg_queries.h"

namespace veltvpn::fuzz {
namespace {

class CannedTool final : public platform::ProcessPort {
 public:
  CannedTool(std::uint32_t exitCode, std::string out) : exitCode_(exitCode), out_(std::move(out)) {}
  bool RunCaptured(const std::u16string& /*commandLine*/, std::uint32_t& exitCode,
                   std::string& stdoutBytes, std::string& stderrBytes) override {
    exitCode = exitCode_;
    stdoutBytes = out_;
    stderrBytes = exitCode_ == 0 ? std::string() : out_;
    return true;
  }

 private:
  std::uint32_t exitCode_;
  std::string out_;
};

// The native clock without its sleeps: the handshake wait polls fifteen times.
class NoSleepClock final : public platform::ClockPort {
 public:
  std::uint64_t TickCountMs() override { return native_.TickCountMs(); }
  void SleepMs(std::uint32_t /*ms*/) override {}
  platform::CalendarTime LocalNow() override { return native_.LocalNow(); }
  std::int64_t UtcNowEpochSeconds() override { return native_.UtcNowEpochSeconds(); }
  bool UtcToEpochSeconds(const platform::CalendarTime& utc, std::int64_t& epochSeconds) override {
    return native_.UtcToEpochSeconds(utc, epochSeconds);
  }

 private:
  platform::ClockPort& native_ = platform::NativeClock();
};

int OneInput(const std::uint8_t* data, std::size_t size) {
  PrepareEnvironment();
  FuzzInput input(data, size);
  const std::uint8_t code = input.Byte();
  CannedTool tool(code < 0xF0 ? 0 : code, input.Rest());
  NoSleepClock clock;
  const platform::ScopedPortOverride<platform::ProcessPort> processScope(tool);
  const platform::ScopedPortOverride<platform::ClockPort> clockScope(clock);
  std::uint64_t rx = 7;
  std::uint64_t tx = 7;
  if (!WgGetRxTxBytes(u"wgfuzz0", rx, tx)) {
    Require(rx == 0 && tx == 0, "failed counters are zero");
  }
  WgHandshakeSeen(u"wgfuzz0");
  return 0;
}

const bool kRegistered = RegisterTarget("wg_show_output", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
