#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "platform/env.h"
#include "platform/port.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// Points the service log at a temp folder through the variable the log path is
// resolved from, and reads back the messages that start with a prefix.
class KeysLog final : public platform::EnvironmentPort {
 public:
  KeysLog() : override_(*this) {}

  platform::EnvLookup GetVariable(const std::u16string& name, std::u16string& value) override {
    value.clear();
    if (name != config::kLogRootEnvVar) {
      return platform::EnvLookup::kMissing;
    }
    value = dir_.u16();
    return platform::EnvLookup::kValue;
  }

  std::vector<std::string> Messages(const std::string& prefix) const {
    const std::string raw = ReadAll(dir_.path() / "orchid5-vpn" / "vpnservice.log");
    std::vector<std::string> out;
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
      const std::size_t stamp = line.find("] ");
      if (stamp != std::string::npos) {
        line.erase(0, stamp + 2);
      }
      if (line.rfind(prefix, 0) == 0) {
        out.push_back(line);
      }
      start = end + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  platform::ScopedPortOverride<platform::EnvironmentPort> override_;
};

}  // namespace veltvpn::testing
