/*
 * Stands in for the process environment so that the log lands in a temp folder, then reads the
 * file afresh on each query. It must be in place before the code under test looks up the log
 * folder.
 */
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "platform/env.h"
#include "platform/port.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// Points the service log at a fresh temp folder (through the environment
// variable the log resolves) and reads the lines back without their stamps.
class LogCapture final : public platform::EnvironmentPort {
 public:
  LogCapture() : override_(*this) {}

  platform::EnvLookup GetVariable(const std::u16string& name, std::u16string& value) override {
    value.clear();
    if (name != config::kLogRootEnvVar) {
      // Other variables read as missing, so the machine's own settings do not reach the test
      // through this port.
      return platform::EnvLookup::kMissing;
    }
    value = dir_.u16();
    return platform::EnvLookup::kValue;
  }

  std::filesystem::path file() const { return dir_.path() / "orchid5-vpn" / "vpnservice.log"; }

  std::string Raw() const { return ReadAll(file()); }

  // Messages in order: the "[date time] " stamp and the line end removed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string raw = Raw();
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\n', start);
      if (end == std::string::npos) {
        end = raw.size();
      }
      std::string line = raw.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      // Only a leading bracket counts as a stamp: "[2024-01-02 03:04:05] [UI] x" becomes "[UI] x".
      const std::size_t stamp = line.find("] ");
      if (!line.empty() && line.front() == '[' && stamp != std::string::npos) {
        line.erase(0, stamp + 2);
      }
      lines.push_back(line);
      // After a final line break this equals raw.size(), so no empty last line is added.
      start = end + 1;
    }
    return lines;
  }

  bool Contains(const std::string& message) const {
    for (const std::string& line : Lines()) {
      if (line == message) {
        return true;
      }
    }
    return false;
  }

  std::size_t CountStartingWith(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& line : Lines()) {
      // Searching backwards from position 0 can match only at the start.
      if (line.rfind(prefix, 0) == 0) {
        ++n;
      }
    }
    return n;
  }

 private:
  // Declared before the override, so the folder exists before lookups arrive and outlives them.
  TempDir dir_;
  platform::ScopedPortOverride<platform::EnvironmentPort> override_;
};

}  // namespace veltvpn::testing
