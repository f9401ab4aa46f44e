#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/build_constants.h"
#include "netenforce/split_tunnel_state.h"
#include "platform/filter.h"
#include "platform/process_info.h"
#include "platform/resolve.h"
#include "platform/route.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_resolver.h"
#include "sim/sim_routing.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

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
      : processOverride_(process_),
        routingOverride_(routing_),
        resolverOverride_(resolver_),
        filterOverride_(filters_) {
    process_.path = root_.dir().Child(u"bin") + config::kPathSeparator + u"veltvpn-service";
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
  std::vector<std::string> LogLines() const { return log_.Lines(); }
  bool LogHas(const std::string& message) const { return log_.Contains(message); }
  bool LogHasPrefix(const std::string& prefix) const { return log_.ContainsPrefix(prefix); }

  TempServiceRoot root_;
  LogCapture log_;
  FakeProcessInfo process_;
  sim::SimRouting routing_;
  sim::SimResolver resolver_;
  sim::SimFilterEngine filters_;

 private:
  platform::ScopedPortOverride<platform::ProcessInfoPort> processOverride_;
  platform::ScopedPortOverride<platform::RoutingPort> routingOverride_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_;
  platform::ScopedPortOverride<platform::FilterEnginePort> filterOverride_;
};

}  // namespace veltvpn::testing
