#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/port.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// Answers the log root variable with a folder of the test, whatever the host
// has set, and no other variable.
class FakeLogEnvironment final : public platform::EnvironmentPort {
 public:
  explicit FakeLogEnvironment(std::u16string logRoot) : logRoot_(std::move(logRoot)) {}
  platform::EnvLookup GetVariable(const std::u16string& name, std::u16string& value) override;

 private:
  std::u16string logRoot_;
};

// The messages of a service log in order: one per line, the "[date time] "
// stamp and the line end removed.
std::vector<std::string> LogMessages(const std::string& logText);

// Points the service log at a fresh temp folder for the life of the object
// (through the environment port, so the process environment is left alone)
// and reads it back.
class LogCapture {
 public:
  LogCapture();

  const TempDir& root() const { return dir_; }
  std::filesystem::path folder() const { return dir_.path() / "orchid5-vpn"; }
  std::filesystem::path file() const { return folder() / "vpnservice.log"; }

  // The file as written; empty while there is none.
  std::string Raw() const;
  std::vector<std::string> Lines() const { return LogMessages(Raw()); }

  bool Contains(const std::string& message) const;
  bool ContainsPrefix(const std::string& prefix) const;
  std::size_t CountStartingWith(const std::string& prefix) const;
  std::vector<std::string> StartingWith(const std::string& prefix) const;
  // Every expected message appears, in this order (others may lie between).
  bool ContainsInOrder(const std::vector<std::string>& expected) const;

 private:
  TempDir dir_;
  FakeLogEnvironment env_;
  platform::ScopedPortOverride<platform::EnvironmentPort> override_;
};

}  // namespace veltvpn::testing
