#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "netenforce/split_tunnel_state.h"
#include "platform/env.h"
#include "platform/filter.h"
#include "platform/process_info.h"
#include "platform/resolve.h"
#include "platform/route.h"
#include "service/log.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_resolver.h"
#include "sim/sim_routing.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// Points the log root variable at a directory of the test, whatever the host has.
class FakeLogEnvironment final : public platform::EnvironmentPort {
 public:
  explicit FakeLogEnvironment(std::u16string logRoot) : logRoot_(std::move(logRoot)) {}
  platform::EnvLookup GetVariable(const std::u16string& name, std::u16string& value) override {
    value.clear();
    if (name != config::kLogRootEnvVar) {
      return platform::EnvLookup::kMissing;
    }
    value = logRoot_;
    return platform::EnvLookup::kValue;
  }

 private:
  std::u16string logRoot_;
};

// The running program as if installed in <root>/bin; `known` false models a
// module path the platform could not give.
class FakeProcessInfo final : public platform::ProcessInfoPort {
 public:
  bool known = true;
  std::u16string path;
  bool ExecutablePath(std::u16string& out) override {
    out = known ? path : std::u16string();
    return known;
  }
};

inline void ResetSplitTunnelState() {
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  gSplitBypassEffective.clear();
  gSplitBypassApplied.clear();
  gDefaultGatewayV4.clear();
  gDefaultGatewayIfIndex = 0;
}

// A service rooted in a temp dir, with the sim routing table, resolver and filter
// engine behind their ports and the log readable line by line.
class SplitTunnelFixture : public ::testing::Test {
 protected:
  SplitTunnelFixture()
      : env_(root_.dir().Child(u"logs")),
        envOverride_(env_),
        processOverride_(process_),
        routingOverride_(routing_),
        resolverOverride_(resolver_),
        filterOverride_(filters_) {
    process_.path = root_.dir().Child(u"bin") + config::kPathSeparator + u"veltvpn-service";
    std::filesystem::create_directories(root_.dir().path() / "logs");
    std::filesystem::create_directories(std::filesystem::path(root_.paths().dataRoot));
    std::filesystem::create_directories(root_.dir().path() / "bin" / "data");
    ResetSplitTunnelState();
  }
  ~SplitTunnelFixture() override { ResetSplitTunnelState(); }

  std::filesystem::path SeedFile() const {
    return root_.dir().path() / "bin" / "data" / "runtime.seed";
  }
  std::filesystem::path ProtectedFile() const {
    return std::filesystem::path(root_.paths().splitTunnelListFile);
  }

  // Log messages without their time stamps, in order.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    const std::filesystem::path file(GetServiceLogPath());
    if (!std::filesystem::exists(file, ec)) {
      return lines;
    }
    const std::string all = ReadAll(file);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        end = all.size();
      }
      std::string line = all.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      const std::size_t stamp = line.find("] ");
      if (!line.empty() && line.front() == '[' && stamp != std::string::npos) {
        line.erase(0, stamp + 2);
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  bool LogHas(const std::string& message) const {
    for (const std::string& line : LogLines()) {
      if (line == message) {
        return true;
      }
    }
    return false;
  }

  bool LogHasPrefix(const std::string& prefix) const {
    for (const std::string& line : LogLines()) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  TempServiceRoot root_;
  FakeLogEnvironment env_;
  FakeProcessInfo process_;
  sim::SimRouting routing_;
  sim::SimResolver resolver_;
  sim::SimFilterEngine filters_;

 private:
  platform::ScopedPortOverride<platform::EnvironmentPort> envOverride_;
  platform::ScopedPortOverride<platform::ProcessInfoPort> processOverride_;
  platform::ScopedPortOverride<platform::RoutingPort> routingOverride_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_;
  platform::ScopedPortOverride<platform::FilterEnginePort> filterOverride_;
};

}  // namespace veltvpn::testing
