#pragma once

#include <filesystem>
#include <string>

#include "log_fakes.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/port.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// A fixed local time and a log root in a fresh temp dir, written through the
// real file backend.
class LogRootFixture {
 public:
  LogRootFixture() {
    env_.result = platform::EnvLookup::kValue;
    env_.value = dir_.u16();
  }

  const TempDir& dir() const { return dir_; }
  FakeEnvironment& env() { return env_; }
  std::filesystem::path logDir() const { return dir_.path() / "orchid5-vpn"; }
  std::filesystem::path logFile() const { return logDir() / "vpnservice.log"; }
  std::string ReadLog() const {
    return std::filesystem::exists(logFile()) ? ReadAll(logFile()) : std::string();
  }

 private:
  TempDir dir_;
  FixedClock clock_;
  FakeEnvironment env_;
  platform::ScopedPortOverride<platform::ClockPort> clockScope_{clock_};
  platform::ScopedPortOverride<platform::EnvironmentPort> envScope_{env_};
};

}  // namespace veltvpn::testing
