#pragma once

#include <filesystem>
#include <string>

#include "log_fakes.h"
#include "platform/clock.h"
#include "platform/port.h"
#include "support/log_capture.h"

namespace veltvpn::testing {

// A fixed local time and a log root in a fresh temp dir, written through the
// real file backend.
class LogRootFixture {
 public:
  const TempDir& dir() const { return log_.root(); }
  std::filesystem::path logDir() const { return log_.folder(); }
  std::filesystem::path logFile() const { return log_.file(); }
  std::string ReadLog() const { return log_.Raw(); }

 private:
  FixedClock clock_;
  platform::ScopedPortOverride<platform::ClockPort> clockScope_{clock_};
  LogCapture log_;
};

}  // namespace veltvpn::testing
