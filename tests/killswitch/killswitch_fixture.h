#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "controlplane/https_base_url.h"
#include "controlplane/text.h"
#include "platform/clock.h"
#include "platform/filter.h"
#include "platform/resolve.h"
#include "service/log.h"
#include "sim/sim_clock.h"
#include "sim/sim_filter_engine.h"
#include "sim/sim_resolver.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {

// A service root, the log in a temp dir, and the sim engine, resolver and clock
// in place of the platform's.
class KillSwitchTest : public ::testing::Test {
 protected:
  KillSwitchTest()
      : engineOverride_(engine_), resolverOverride_(resolver_), clockOverride_(clock_) {
    const std::string name = WideToUtf8(config::kLogRootEnvVar);
    const std::string value = logRoot_.path().string();
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
    HttpsBaseUrl url;
    EXPECT_TRUE(ParseHttpsBaseUrl(config::kDefaultCpBaseUrl, url));
    cpHost_ = url.host;
    resolver_.SetAnswer(cpHost_, {u"203.0.113.11", u"203.0.113.10"});
  }

  // The messages of the log, time stamps removed.
  std::vector<std::string> LogMessages() const {
    const std::string text = ReadAll(std::filesystem::path(GetServiceLogPath()));
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      if (end == std::string::npos) {
        end = text.size();
      }
      std::string line = text.substr(start, end - start);
      if (line.size() > 22 && line[0] == '[') {
        line = line.substr(22);
      }
      lines.push_back(line);
      start = end + 2;
    }
    return lines;
  }

  bool Logged(const std::string& message) const {
    for (const std::string& line : LogMessages()) {
      if (line == message) {
        return true;
      }
    }
    return false;
  }

  bool LoggedPrefix(const std::string& prefix) const {
    for (const std::string& line : LogMessages()) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  // True when every expected message appears, in this order (others may lie between).
  bool LoggedInOrder(const std::vector<std::string>& expected) const {
    const std::vector<std::string> lines = LogMessages();
    std::size_t next = 0;
    for (const std::string& line : lines) {
      if (next < expected.size() && line == expected[next]) {
        ++next;
      }
    }
    return next == expected.size();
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
  TempDir logRoot_;
  sim::SimFilterEngine engine_;
  sim::SimResolver resolver_;
  sim::SimClock clock_;
  std::u16string cpHost_;

 private:
  platform::ScopedPortOverride<platform::FilterEnginePort> engineOverride_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_;
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_;
};

}  // namespace veltvpn::testing
