/*
 * Gives every kill switch test a simulated filter engine, resolver and clock, which stand in for
 * the platform's ports while the test object lives. The constructor answers the built-in control
 * plane host with two addresses and resets the tunnel DNS, tunnel endpoint and last-pin state,
 * which is shared by the whole process. Tests then call the code under test and look at engine_,
 * clock_, resolver_ and the captured log.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/build_constants.h"
#include "controlplane/https_base_url.h"
#include "netenforce/tunnel_dns.h"
#include "netenforce/tunnel_endpoint.h"
#include "netenforce/wfp_cp_pinning.h"
#include "platform/clock.h"
#include "platform/filter.h"
#include "platform/process_info.h"
#include "platform/resolve.h"
#include "sim/sim_clock.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_resolver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// A service root, the log in a temp dir, and the sim engine, resolver and clock
// in place of the platform's.
class KillSwitchTest : public ::testing::Test {
 protected:
  KillSwitchTest()
      : engineOverride_(engine_), resolverOverride_(resolver_), clockOverride_(clock_) {
    // The host comes from the same built-in URL the tests pass on, so the simulated answer is
    // keyed by the name that gets looked up.
    HttpsBaseUrl url;
    EXPECT_TRUE(ParseHttpsBaseUrl(config::kDefaultCpBaseUrl, url));
    cpHost_ = url.host;
    // The higher address comes first on purpose: tests that expect .10 before .11 then show that
    // the answers are sorted.
    resolver_.SetAnswer(cpHost_, {u"203.0.113.11", u"203.0.113.10"});
    SetTunnelDnsServers({"10.8.0.1", "10.8.0.2"});
    SetTunnelEndpoint("198.51.100.21:51820");
    ForgetLastPinnedControlPlane();
  }
  ~KillSwitchTest() override {
    // These settings outlive the test object, so they are emptied here for the next test.
    SetTunnelDnsServers({});
    ClearTunnelEndpoint();
  }
  KillSwitchTest(const KillSwitchTest&) = delete;
  KillSwitchTest& operator=(const KillSwitchTest&) = delete;

  bool Logged(const std::string& message) const { return log_.Contains(message); }
  bool LoggedPrefix(const std::string& prefix) const { return log_.ContainsPrefix(prefix); }
  // True when every expected message appears, in this order (others may lie between).
  bool LoggedInOrder(const std::vector<std::string>& expected) const {
    return log_.ContainsInOrder(expected);
  }

  // The id the engine gives a program, as the baseline looks it up.
  std::vector<std::uint8_t> AppIdOf(const std::u16string& path) {
    std::vector<std::uint8_t> id;
    // A separate engine does the lookup, so engine_ keeps its call counts and armed faults.
    sim::SimFilterEngine probe;
    EXPECT_EQ(probe.AppIdFromFileName(path, id), 0u);
    return id;
  }
  std::vector<std::uint8_t> ServiceAppId() {
    std::u16string self;
    EXPECT_TRUE(platform::ProcessInfo().ExecutablePath(self));
    return AppIdOf(self);
  }

  std::vector<platform::FilterInfo> FiltersNamed(const std::u16string& name) const {
    std::vector<platform::FilterInfo> out;
    for (const platform::FilterInfo& f : engine_.Filters()) {
      if (f.name == name) {
        out.push_back(f);
      }
    }
    return out;
  }

  TempServiceRoot root_;
  LogCapture log_;
  sim::SimFilterEngine engine_;
  sim::SimResolver resolver_;
  sim::SimClock clock_;
  std::u16string cpHost_;

 private:
  // Declared after the simulated ports they refer to, so they are destroyed first and no override
  // outlives its target.
  platform::ScopedPortOverride<platform::FilterEnginePort> engineOverride_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_;
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_;
};

}  // namespace veltvpn::testing
