#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "config/paths.h"
#include "controlplane/account_endpoints.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/server_catalog.h"
#include "platform/port.h"
#include "sim/sim_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_control_plane.h"

namespace veltvpn::testing {

// A canned status answer to `count` requests for method and path (0: until cleared).
inline CpFault Answer(const char* method, const char* path, int status, const std::string& body,
                      int count = 0) {
  CpFault fault;
  fault.method = method;
  fault.path = path;
  fault.status = status;
  fault.body = body;
  fault.count = count;
  return fault;
}

// One test against the stand-in control plane over real TLS: a temp service
// root that trusts the server's throwaway CA, gCpBaseUrl pointed at the server,
// a virtual clock, the service log in a temp folder, and the shared state reset.
// Every secret a test registers is checked to be absent from the log at the end.
class CpLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cp_.running()) << cp_.error();
    config::Paths paths = root_.paths();
    paths.cpCaFile = cp_.caFile16();
    pathsScope_ = std::make_unique<config::ScopedPathsForTesting>(paths);
    savedBaseUrl_ = GetCpBaseUrl();
    SetCpBaseUrl(cp_.baseUrl16());
    ResetSharedState();
  }

  void TearDown() override {
    const std::string log = log_.Raw();
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret;
    }
    ResetSharedState();
    SetCpBaseUrl(savedBaseUrl_);
    pathsScope_.reset();
  }

  static void ResetSharedState() {
    StoreAccessToken(u"");
    {
      const std::lock_guard<std::mutex> lock(gUiServersMutex);
      gUiServers.clear();
      gUiSelectedServerId.clear();
      gUiSelectedServer = UiServer{};
      gUiSelectedServerValid = false;
    }
    {
      const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
      gLastError.clear();
    }
  }

  // Remembers a text that must never reach the log, also in the forms it takes
  // inside a JSON body or a query string.
  void Secret(const std::string& text) {
    for (std::string form : {text, JsonEscape(text), PercentEncodeQueryValue(text)}) {
      if (std::find(secrets_.begin(), secrets_.end(), form) == secrets_.end()) {
        secrets_.push_back(std::move(form));
      }
    }
  }

  // An account with a session issued by the server, saved as the client's
  // session file; the clock is put `secondsLeft` before its expiry.
  CpSessionTokens SignedIn(const std::string& email, std::int64_t secondsLeft) {
    CpSessionTokens tokens;
    EXPECT_TRUE(cp_.AddAccount(email, "Pw-" + email)) << cp_.error();
    EXPECT_TRUE(cp_.IssueSession(email, tokens)) << cp_.error();
    Secret("Pw-" + email);
    Secret(tokens.accessToken);
    Secret(tokens.refreshToken);
    EXPECT_TRUE(SaveSession(AuthSession{Utf8ToWide(tokens.accessToken),
                                        Utf8ToWide(tokens.refreshToken), tokens.expiresAt}));
    clock_.SetUtcNowEpochSeconds(tokens.expiresAt - secondsLeft);
    return tokens;
  }

  std::vector<CpRequestRecord> RequestsTo(const std::string& method, const std::string& path) {
    std::vector<CpRequestRecord> out;
    for (CpRequestRecord& r : cp_.Requests()) {
      if (r.method == method && r.path == path) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  LogCapture log_;
  sim::SimClock clock_;
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  TempServiceRoot root_;
  TestControlPlane cp_;
  std::unique_ptr<config::ScopedPathsForTesting> pathsScope_;
  std::u16string savedBaseUrl_;
  std::vector<std::string> secrets_;
};

}  // namespace veltvpn::testing
