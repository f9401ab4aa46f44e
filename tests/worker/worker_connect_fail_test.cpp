#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controlplane/cp_base_url.h"
#include "controlplane/https_base_url.h"
#include "netenforce/kill_switch.h"
#include "worker_fixture.h"

namespace veltvpn::testing {
namespace {

class WorkerConnectFailTest : public WorkerFixture {
 protected:
  WorkerConnectFailTest() {
    HttpsBaseUrl url;
    EXPECT_TRUE(ParseHttpsBaseUrl(DefaultCpBaseUrl(), url));
    resolver_.SetAnswer(url.host, {u"203.0.113.10"});
  }

  // What a leak probe on the LAN would send: TCP, UDP (also to the WireGuard
  // port), ICMP, over IPv4 and IPv6, from a program that is not the service.
  bool ProbeBlocked() const {
    const auto v4 = [](std::uint8_t protocol, std::uint16_t port) {
      sim::SimConnection c;
      c.remoteV4 = 0xC0A80732;  // 192.168.7.50
      c.protocol = protocol;
      c.localPort = protocol == 1 ? 8 : 40000;
      c.remotePort = port;
      c.interfaceIndex = 2;
      return c;
    };
    std::vector<sim::SimConnection> probes = {v4(6, 80), v4(17, 9), v4(17, 51820), v4(17, 53),
                                              v4(1, 0)};
    for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}, std::uint8_t{58}}) {
      sim::SimConnection c = v4(protocol, protocol == 58 ? 0 : 80);
      c.layer = platform::FilterLayer::kAleAuthConnectV6;
      c.remoteV6 = {0xFD, 0x77, 0x00, 0x01};
      c.remoteV6[15] = 3;
      c.localPort = protocol == 58 ? 128 : 40000;
      probes.push_back(c);
    }
    for (const sim::SimConnection& c : probes) {
      if (engine_.Classify(c) != platform::FilterAction::kBlock) {
        return false;
      }
    }
    return true;
  }
};

// Connect without a session: the bootstrap fails every time, and from the
// request on the network stays blocked, a crash would keep the block, and the
// state says the service is still trying.
TEST_F(WorkerConnectFailTest, ConnectWithoutSessionBacksOffConnectingUnderTheBlock) {
  RequestConnect();
  std::vector<TunnelState> statesDuringBackoff;
  std::vector<bool> blocked;
  std::vector<bool> crashKeeps;
  RunWorkerUntil([&](std::uint32_t ms) {
    if (IsPoll(ms)) {
      return false;
    }
    statesDuringBackoff.push_back(gTunnelState.load());
    blocked.push_back(ProbeBlocked());
    crashKeeps.push_back(host_.KeepsFiltersOnCrash());
    return statesDuringBackoff.size() == 8;
  });

  EXPECT_EQ(Backoffs(),
            (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(statesDuringBackoff, std::vector<TunnelState>(8, TunnelState::Connecting));
  EXPECT_EQ(blocked, std::vector<bool>(8, true)) << log_.Raw();
  EXPECT_EQ(crashKeeps, std::vector<bool>(8, true));
  EXPECT_EQ(engine_.CallCount(sim::FilterOp::kTransactionCommit), 1u)
      << "one block for the whole wish, before the first bootstrap";
  EXPECT_EQ(log_.CountStartingWith("Bootstrap not ready (likely AUTH_REQUIRED); staying "
                                   "DISCONNECTED/CONNECTING and retrying."),
            8u);
  EXPECT_EQ(clock_.EventWaits().front(), 1000u) << "a connect request is never an idle pass";
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  EXPECT_EQ(gLastError, u"AUTH_REQUIRED");
}

TEST_F(WorkerConnectFailTest, DisconnectDuringBackoffOpensTheNetwork) {
  RequestConnect();
  int idlePolls = 0;
  bool blockedBeforeDisconnect = false;
  bool openAtIdle = false;
  RunWorkerUntil([&](std::uint32_t ms) {
    if (ms == 2000) {
      blockedBeforeDisconnect = ProbeBlocked();
      RequestDisconnect();
    }
    if (IsIdlePoll(ms) && ++idlePolls == 2) {
      openAtIdle = engine_.Filters().empty() && !host_.KeepsFiltersOnCrash();
      return true;
    }
    return false;
  });
  EXPECT_EQ(Backoffs(), (std::vector<std::uint32_t>{1000, 2000}));
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
  EXPECT_EQ(log_.CountStartingWith("Bootstrap not ready"), 2u);
  EXPECT_TRUE(blockedBeforeDisconnect);
  EXPECT_TRUE(openAtIdle) << "the wish ended: no filter left, a crash removes nothing";
}

// A service that starts with the connection still wanted (resumed after a
// crash) takes over the block the dead run left: it never removes it first.
TEST_F(WorkerConnectFailTest, AWantedConnectionAtStartKeepsTheBlockItFinds) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  RequestConnect();
  std::vector<bool> blocked;
  RunWorkerUntil([&](std::uint32_t ms) {
    blocked.push_back(ProbeBlocked());
    return ms != 250 && blocked.size() >= 2;
  });
  EXPECT_EQ(blocked, std::vector<bool>(blocked.size(), true));
  EXPECT_EQ(engine_.CallCount(sim::FilterOp::kDeleteSubLayerByKey), 0u)
      << "the block was never removed on the way";
  EXPECT_TRUE(
      log_.Contains("WorkerLoop: a connection is wanted at start; keeping any block in "
                    "place."));
}

// Without a wish at start the block of a dead run goes (as after a clean stop).
TEST_F(WorkerConnectFailTest, NoWishAtStartRemovesTheBlockItFinds) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  RunWorkerUntil([](std::uint32_t ms) { return IsIdlePoll(ms); });
  EXPECT_TRUE(engine_.Filters().empty());
  EXPECT_FALSE(host_.KeepsFiltersOnCrash());
}

}  // namespace
}  // namespace veltvpn::testing
