/*
 * Signs out through Logout in a temporary service root, with a simulated clock and filter engine,
 * and checks what is left in memory, on disk and in the engine. The tests set up a session with
 * SaveSession and the process-wide globals, sign out, then look at what GetValidAccessToken can
 * still hand out. The last test signs out from inside the HTTP exchange, so the refresh answer
 * arrives when the session is already gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/auth_session_logout.h"
#include "controlplane/server_catalog.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_objects.h"
#include "platform/http.h"
#include "platform/port.h"
#include "sim/sim_clock.h"
#include "sim/sim_filter_engine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

// No network: the session is far from expiry, so no refresh is sent.
class LogoutTest : public ::testing::Test {
 protected:
  // The token and the last error are process-wide and outlive the fixture, so a leftover
  // "AUTH_REQUIRED" would let the next test pass without Logout setting it.
  void TearDown() override {
    StoreAccessToken(u"");
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError.clear();
  }

  testing::LogCapture log_;
  sim::SimClock clock_;
  // Declared after clock_: members are destroyed in reverse order, so the override ends before the
  // clock it refers to. The same holds for engine_ and engineOverride_.
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  testing::TempServiceRoot root_;
  sim::SimFilterEngine engine_;
  platform::ScopedPortOverride<platform::FilterEnginePort> engineOverride_{engine_};
};

TEST_F(LogoutTest, ForgetsEverythingAndAsksForADisconnect) {
  engine_.SeedProvider(platform::FilterProvider{kWfpProviderKey, u"p", u"d"});

  ASSERT_TRUE(SaveSession(AuthSession{u"acc-1", u"ref-1", clock_.UtcNowEpochSeconds() + 3600}));
  // This call also fills the in-memory token from the saved session, which gives Logout a cached
  // copy to clear as well as a file.
  std::u16string token;
  std::u16string error;
  ASSERT_TRUE(GetValidAccessToken(u"https://127.0.0.1:9", token, error)) << "signed in";
  ASSERT_EQ(CopyAccessToken(), u"acc-1");
  const std::filesystem::path tokenFile(root_.paths().tokenFile);
  testing::WriteAll(tokenFile, "legacy");
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    UiServer server;
    server.id = "de-1";
    gUiServers.push_back(server);
    gUiSelectedServerId = "de-1";
    gUiSelectedServer = server;
    gUiSelectedServerValid = true;
  }
  gTunnelDesired.store(TunnelDesired::Connected);
  gTunnelState.store(TunnelState::Connected);
  // The counter is process-wide, so the check below is relative to this value: one sign-out moves
  // it by exactly one.
  const std::uint64_t epoch = gConnectionEpoch.load();

  // The cleanup is passed in as a callback. The provider seeded above being gone afterwards shows
  // that it ran.
  Logout(RemoveAllWfpObjects);

  EXPECT_TRUE(CopyAccessToken().empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_.paths().sessionFile)));
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    EXPECT_TRUE(gUiServers.empty());
    EXPECT_TRUE(gUiSelectedServerId.empty());
    EXPECT_TRUE(gUiSelectedServer.id.empty());
    EXPECT_FALSE(gUiSelectedServerValid);
  }
  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    EXPECT_EQ(gLastError, u"AUTH_REQUIRED");
  }
  EXPECT_EQ(gTunnelDesired.load(), TunnelDesired::Disconnected);
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
  EXPECT_EQ(gConnectionEpoch.load(), epoch + 1);
  EXPECT_FALSE(engine_.HasProvider(kWfpProviderKey));

  // With the cached token and the file both gone, the call fails before it needs the network and
  // names the session file.
  EXPECT_FALSE(GetValidAccessToken(u"https://127.0.0.1:9", token, error));
  EXPECT_EQ(error, u"no session: " + root_.paths().sessionFile);
}

TEST_F(LogoutTest, SignedOutAlreadyIsHarmless) {
  Logout(RemoveAllWfpObjects);
  EXPECT_TRUE(CopyAccessToken().empty());
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  EXPECT_EQ(gLastError, u"AUTH_REQUIRED");
}

// Answers every request with fresh tokens, after the user signs out mid-exchange.
class SignOutDuringExchange final : public platform::HttpPort {
 public:
  // Logout runs on the thread that is waiting for this exchange, so the refresh path must not hold
  // a non-recursive lock that Logout also takes.
  void Exchange(const platform::HttpRequest& request, platform::HttpExchange& out) override {
    out = platform::HttpExchange{};
    urls.push_back(request.url);
    Logout(RemoveAllWfpObjects);
    out.status = 200;
    // A complete, acceptable answer: the failure the test expects can then come only from the
    // sign-out, not from a bad reply.
    out.body = R"({"access_token":"acc-new","refresh_token":"ref-new","expires_at":4102444800})";
  }
  std::vector<std::u16string> urls;
};

TEST_F(LogoutTest, ASignOutWinsOverARefreshAlreadyUnderWay) {
  SignOutDuringExchange http;
  const platform::ScopedPortOverride<platform::HttpPort> httpOverride(http);
  const std::filesystem::path sessionFile(root_.paths().sessionFile);
  // 100 s left: the next call refreshes.
  ASSERT_TRUE(SaveSession(AuthSession{u"acc-1", u"ref-1", clock_.UtcNowEpochSeconds() + 100}));
  StoreAccessToken(u"acc-1");

  std::u16string token;
  std::u16string error;
  EXPECT_FALSE(GetValidAccessToken(u"https://127.0.0.1:9", token, error));
  ASSERT_EQ(http.urls.size(), 1u);
  EXPECT_EQ(http.urls[0], u"https://127.0.0.1:9/v1/auth/refresh");
  EXPECT_EQ(error, u"no session: " + root_.paths().sessionFile);
  EXPECT_TRUE(token.empty());
  EXPECT_TRUE(CopyAccessToken().empty());
  EXPECT_FALSE(std::filesystem::exists(sessionFile));

  // A refresh of its own, started before the sign-out, saves nothing either.
  AuthSession session{u"acc-2", u"ref-2", 1000};
  // Here the caller holds its own session copy. Logout deletes the file during the exchange, and
  // saving "acc-new" afterwards would bring it back.
  ASSERT_TRUE(SaveSession(session));
  EXPECT_FALSE(CpRefresh(u"https://127.0.0.1:9", session, error));
  EXPECT_FALSE(std::filesystem::exists(sessionFile));

  // The next sign-in is not held back by the earlier sign-outs.
  ASSERT_TRUE(SaveSession(AuthSession{u"acc-3", u"ref-3", clock_.UtcNowEpochSeconds() + 3600}));
  EXPECT_TRUE(GetValidAccessToken(u"https://127.0.0.1:9", token, error));
  EXPECT_EQ(token, u"acc-3");
  // One request came from GetValidAccessToken and one from CpRefresh. The new session has 3600 s
  // left, so it adds none.
  EXPECT_EQ(http.urls.size(), 2u);
}

}  // namespace
}  // namespace veltvpn
