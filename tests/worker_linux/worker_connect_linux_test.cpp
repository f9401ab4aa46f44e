// The worker's connection life against the stand-in control plane over real
// TLS, with the tunnel service, the WireGuard tools, the filter engine and the
// routing table simulated, on a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/breadcrumbs.h"
#include "base/protected_file.h"
#include "controlplane/cp_base_url.h"
#include "controlplane_linux/cp_test_env.h"
#include "support/sim_machine.h"
#include "worker/worker_fixture.h"

namespace veltvpn::testing {
namespace {

using Installed = sim::SimServiceManager::ServiceSetup;

constexpr std::uint32_t kTunnelIfIndex = 9;
constexpr std::uint32_t kLanIfIndex = 2;
const std::u16string kBypassIp = u"192.0.2.9";

class WorkerConnectTest : protected SimMachine, public CpLinuxTest {
 protected:
  void SetUp() override {
    CpLinuxTest::SetUp();
    ResetSharedTunnelState();
    CreateStopEvent();
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
    resolver_.SetAnswer(u"127.0.0.1", {u"127.0.0.1"});
    SignedIn("worker@example.test", 3000);

    routing_.AddAdapter(u"eth0", kLanIfIndex);
    routing_.AddRoute(u"0.0.0.0", 0, u"192.168.7.1", kLanIfIndex, 10);
    std::filesystem::create_directories(std::filesystem::path(root_.paths().dataRoot));
    ASSERT_TRUE(ProtectToFile(root_.paths().splitTunnelListFile,
                              Utf16LeBytes(u"[ips]\r\n" + kBypassIp + u"\r\n"),
                              kSplitListDescription));

    process_.SetProgram(InstallCommand(), [this](std::size_t) {
      scm_.Install(kTunnelService, Installed{platform::kServiceRunning});
      routing_.AddAdapter(TunnelName(), kTunnelIfIndex);
      return sim::SimProgramResult{};
    });
    process_.SetProgram(UninstallCommand(), [this](std::size_t) {
      scm_.Remove(kTunnelService);
      return sim::SimProgramResult{};
    });
    HandshakeSeen(true);
  }

  void TearDown() override {
    gStopEvent.Set();
    if (worker_.joinable()) {
      worker_.join();
    }
    clock_.SetWaitObserver({});
    CloseStopEvent();
    defaultUrl_.reset();
    ResetSharedTunnelState();
    CpLinuxTest::TearDown();
  }

  static std::u16string Quoted(const std::u16string& program) { return u"\"" + program + u"\""; }
  std::u16string InstallCommand() const {
    return Quoted(WireguardExePath()) + u" /installtunnelservice \"" + root_.paths().wgConfigFile +
           u"\"";
  }
  std::u16string UninstallCommand() const {
    return Quoted(WireguardExePath()) + u" /uninstalltunnelservice " + TunnelName();
  }
  std::u16string HandshakeCommand() const {
    return Quoted(WgExePath()) + u" show \"" + TunnelName() + u"\" latest-handshakes";
  }
  void HandshakeSeen(bool seen) {
    process_.SetProgram(
        HandshakeCommand(),
        sim::SimProgramResult{true, 0, seen ? "PEER=\t1700000000\n" : "PEER=\t0\n", ""});
  }

  // Runs the worker; the observer sees every wait on the worker's thread and
  // says when to stop.
  void RunWorker(std::function<bool(std::uint32_t ms)> observer) {
    RequestConnect();
    clock_.SetWaitObserver([observer = std::move(observer)](std::uint32_t ms) {
      if (observer(ms)) {
        gStopEvent.Set();
      }
    });
    worker_ = std::thread([] { (void)WorkerLoop(nullptr); });
    worker_.join();
  }

  std::vector<std::uint32_t> Backoffs() const {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t ms : clock_.EventWaits()) {
      if (ms != 250) {
        out.push_back(ms);
      }
    }
    return out;
  }

  bool BypassRouteInstalled() const { return !routing_.HostRoutes(kBypassIp).empty(); }
  std::size_t FilterCount() const { return engine_.Filters().size(); }
  bool HasSplitPermit() const {
    for (const platform::FilterInfo& f : engine_.Filters()) {
      if (f.name.find(kBypassIp) != std::u16string::npos) {
        return true;
      }
    }
    return false;
  }
  std::u16string LastError() {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    return gLastError;
  }

  // A connection of another program to a LAN host, and one to a LAN host's
  // WireGuard port: what a leak probe would send.
  bool LanBlocked() const {
    sim::SimConnection tcp;
    tcp.remoteV4 = 0xC0A80732;  // 192.168.7.50
    tcp.protocol = 6;
    tcp.localPort = 40000;
    tcp.remotePort = 443;
    tcp.interfaceIndex = kLanIfIndex;
    sim::SimConnection wireGuardPort = tcp;
    wireGuardPort.protocol = 17;
    wireGuardPort.remotePort = 51820;
    return engine_.Classify(tcp) == platform::FilterAction::kBlock &&
           engine_.Classify(wireGuardPort) == platform::FilterAction::kBlock;
  }

  // Arms a failure of the next filter add once the handshake was queried: the
  // first add after it is the connected baseline's.
  void FailTheConnectedBaseline() {
    process_.SetProgram(HandshakeCommand(), [this](std::size_t) {
      engine_.FailNthCall(sim::FilterOp::kAddFilter, 1, 0x80320012);
      return sim::SimProgramResult{true, 0, "PEER=\t1700000000\n", ""};
    });
  }

 private:
  std::unique_ptr<ScopedDefaultCpBaseUrlForTesting> defaultUrl_;
  std::thread worker_;
};

// What the network looked like at one wait of the worker.
struct Snapshot {
  TunnelState state;
  bool route;
  bool tunnelRunning;
  bool tunnelExists;
  std::size_t filters;
};

TEST_F(WorkerConnectTest, ConnectsThenTearsDownWithinOnePollOfADisconnect) {
  bool connectedSeen = false;
  bool disconnected = false;
  std::vector<std::uint32_t> waitsWhileConnected;
  Snapshot connected{};
  Snapshot afterDisconnect{};
  RunWorker([&](std::uint32_t) {
    const Snapshot now{gTunnelState.load(), BypassRouteInstalled(),
                       scm_.State(kTunnelService) == platform::kServiceRunning,
                       scm_.Exists(kTunnelService), FilterCount()};
    if (disconnected) {
      afterDisconnect = now;
      return true;
    }
    if (now.state == TunnelState::Connected && !connectedSeen) {
      connectedSeen = true;
      connected = now;
      EXPECT_TRUE(HasSplitPermit()) << "allowlist updated after the baseline";
      RequestDisconnect();
      disconnected = true;
    }
    return false;
  });

  ASSERT_TRUE(connectedSeen) << log_.Raw();
  EXPECT_TRUE(connected.route);
  EXPECT_TRUE(connected.tunnelRunning);
  EXPECT_GT(connected.filters, 0u);
  // The very next wait is already an idle poll with everything gone.
  EXPECT_EQ(afterDisconnect.state, TunnelState::Disconnected);
  EXPECT_FALSE(afterDisconnect.route);
  EXPECT_FALSE(afterDisconnect.tunnelExists) << "the idle pass removed the stopped service";
  EXPECT_EQ(afterDisconnect.filters, 0u);
  EXPECT_TRUE(log_.ContainsInOrder({
      "SplitTunnelV1: pre-tunnel route install ENTER count=1",
      "SplitTunnelV1: pre-tunnel route install OK gw=192.168.7.1 ifIndex=2",
      "WireGuard tunnel service not installed; installing from conf.",
      "WireGuard: waiting for handshake...",
      "WireGuard handshake OK.",
      "WFP: WireGuard adapter ifIndex=9 (tunnelName='veltvpn')",
      "WFP: Resolved 127.0.0.1 to 127.0.0.1",
      "VPNSERVICE: about to call EnableFailClosedBaseline",
      "WFP: updating split-bypass allowlist after baseline: count=1",
      "WFP: split-bypass allowlist update OK",
      "WorkerLoop EXIT: gTunnelDesired != Connected",
  }));
  EXPECT_TRUE(scm_.Events().size() >= 2u);
  EXPECT_TRUE(LastError().empty());
}

TEST_F(WorkerConnectTest, RefreshesThreeTimesAfterThirtySecondsThenEveryFiveMinutes) {
  std::vector<std::uint64_t> refreshTicks;
  std::uint32_t seenIteration = 0;
  std::uint64_t appliedTick = 0;
  RunWorker([&](std::uint32_t) {
    if (gTunnelState.load() != TunnelState::Connected) {
      return false;
    }
    if (appliedTick == 0) {
      appliedTick = gLastSplitRefreshTick;
    }
    if (gSplitRefreshIteration != seenIteration) {
      seenIteration = gSplitRefreshIteration;
      refreshTicks.push_back(gLastSplitRefreshTick);
    }
    return refreshTicks.size() == 5;
  });
  ASSERT_EQ(refreshTicks.size(), 5u) << log_.Raw();
  std::uint64_t previous = appliedTick;
  const std::uint64_t limits[] = {30000, 30000, 30000, 300000, 300000};
  for (std::size_t i = 0; i < refreshTicks.size(); ++i) {
    const std::uint64_t gap = refreshTicks[i] - previous;
    EXPECT_GT(gap, limits[i]) << "refresh " << i;
    EXPECT_LE(gap, limits[i] + 250) << "refresh " << i << ": at the first poll past the limit";
    previous = refreshTicks[i];
  }
  EXPECT_TRUE(log_.ContainsInOrder(
      {"WorkerLoop : Started refresh0", "SplitTunnelV1: refresh iteration=0",
       "WorkerLoop : Started refresh4", "SplitTunnelV1: refresh iteration=4"}));
  // A stop during monitoring tears down before the worker returns.
  EXPECT_FALSE(BypassRouteInstalled());
  EXPECT_EQ(scm_.State(kTunnelService), platform::kServiceStopped);
  EXPECT_EQ(FilterCount(), 0u);
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
}

TEST_F(WorkerConnectTest, DisconnectAndConnectWithinOnePollReconnect) {
  int connectedPasses = 0;
  std::uint64_t firstEpoch = 0;
  RunWorker([&](std::uint32_t) {
    if (gTunnelState.load() != TunnelState::Connected) {
      return false;
    }
    if (connectedPasses == 0) {
      connectedPasses = 1;
      firstEpoch = gConnectionEpoch.load();
      RequestDisconnect();
      RequestConnect();
      return false;
    }
    if (gConnectionEpoch.load() != firstEpoch && scm_.Events().size() > 2) {
      connectedPasses = 2;
    }
    return connectedPasses == 2;
  });
  EXPECT_EQ(connectedPasses, 2) << log_.Raw();
  const std::uint64_t epoch = gConnectionEpoch.load();
  EXPECT_TRUE(log_.Contains("WorkerLoop EXIT: epoch changed: start=" + std::to_string(epoch - 2) +
                            " cur=" + std::to_string(epoch)));
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake OK."), 2u);
  EXPECT_FALSE(log_.ContainsPrefix("WorkerLoop EXIT: gTunnelDesired"));
}

// A location change while connected: the wish stays, the epoch moves. The
// tunnel is replaced from the new configuration and the block never lifts.
TEST_F(WorkerConnectTest, AReconnectReplacesTheTunnelUnderTheBlock) {
  bool changed = false;
  std::vector<bool> blocked;
  std::vector<bool> crashKeeps;
  std::size_t connects = 0;
  bool reconnected = false;
  std::uint32_t removals = 99;
  RunWorker([&](std::uint32_t) {
    const bool connected = gTunnelState.load() == TunnelState::Connected;
    if (changed) {
      blocked.push_back(connected || LanBlocked());
      crashKeeps.push_back(host_.KeepsFiltersOnCrash());
      reconnected = connected;
      removals = engine_.CallCount(sim::FilterOp::kDeleteSubLayerByKey);
      return connected;
    }
    if (connected && ++connects == 1) {
      gConnectionEpoch.fetch_add(1);
      gTunnelState = TunnelState::Connecting;
      changed = true;
    }
    return false;
  });
  ASSERT_TRUE(changed) << log_.Raw();
  EXPECT_TRUE(reconnected);
  EXPECT_EQ(blocked, std::vector<bool>(blocked.size(), true));
  EXPECT_EQ(crashKeeps, std::vector<bool>(crashKeeps.size(), true));
  EXPECT_EQ(process_.RunCount(InstallCommand()), 2u) << "installed again from the new profile";
  EXPECT_EQ(removals, 0u) << "the filters were never removed on the way";
  EXPECT_EQ(log_.CountStartingWith("WorkerLoop: reconnecting; the block stays in place."), 1u);
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake OK."), 2u);
}

TEST_F(WorkerConnectTest, ThreeFailedHandshakesWaitInErrorUntilTheEpochMoves) {
  HandshakeSeen(false);
  int errorPolls = 0;
  std::size_t handshakeRunsInError = 0;
  bool reconnected = false;
  RunWorker([&](std::uint32_t ms) {
    if (gTunnelState.load() == TunnelState::Error && !reconnected) {
      if (++errorPolls == 1) {
        handshakeRunsInError = process_.RunCount(HandshakeCommand());
      }
      if (errorPolls == 40) {
        EXPECT_EQ(process_.RunCount(HandshakeCommand()), handshakeRunsInError)
            << "no retry while in Error";
        HandshakeSeen(true);
        RequestConnect();
        reconnected = true;
      }
      return false;
    }
    return reconnected && gTunnelState.load() == TunnelState::Connected && ms == 250;
  });
  EXPECT_EQ(errorPolls, 40);
  EXPECT_EQ(handshakeRunsInError, 45u) << "three waits of 15 polls";
  EXPECT_TRUE(log_.ContainsInOrder({
      "WireGuard handshake not seen (attempt 1); will retry.",
      "WireGuard handshake not seen (attempt 2); will retry.",
      "WireGuard handshake not seen (attempt 3); will retry.",
      "Handshake timed out repeatedly; entering ERROR until user action.",
      "WireGuard handshake OK.",
  }));
  EXPECT_EQ(log_.CountStartingWith("Handshake timed out repeatedly"), 1u);
  EXPECT_TRUE(LastError().empty()) << "a seen handshake clears HANDSHAKE_TIMEOUT";
}

TEST_F(WorkerConnectTest, HandshakeTimeoutSetsTheStatusText) {
  HandshakeSeen(false);
  std::vector<bool> blockedAtEachWait;
  RunWorker([&](std::uint32_t) {
    blockedAtEachWait.push_back(LanBlocked());
    return gTunnelState.load() == TunnelState::Error;
  });
  EXPECT_EQ(LastError(), u"HANDSHAKE_TIMEOUT");
  EXPECT_EQ(blockedAtEachWait, std::vector<bool>(blockedAtEachWait.size(), true))
      << "blocked through every handshake wait, retry and the Error state";
  EXPECT_GE(blockedAtEachWait.size(), 3u) << "both retry back-offs and the Error wait";
  EXPECT_EQ(scm_.State(kTunnelService), platform::kServiceRunning)
      << "the tunnel service is left running";
}

// Each failed step after the bootstrap: the state shown during the back-off,
// the network still blocked, and the line that names the step.
enum class Failure { kInstallTool, kServiceStart, kNoAdapter, kCpUnresolvable, kBaseline };

struct RollBackCase {
  const char* name;
  Failure failure;
  const char* line;
  TunnelState duringBackoff;
};

class WorkerRollBackTest : public WorkerConnectTest,
                           public ::testing::WithParamInterface<RollBackCase> {
 protected:
  void Arrange(Failure failure) {
    switch (failure) {
      case Failure::kInstallTool:
        process_.SetProgram(InstallCommand(), sim::SimProgramResult{true, 1, "bad conf", "denied"});
        break;
      case Failure::kServiceStart:
        scm_.Install(kTunnelService, Installed{platform::kServiceStopped});
        routing_.AddAdapter(TunnelName(), kTunnelIfIndex);
        scm_.SetServiceFailure(kTunnelService, sim::SimServiceManager::Call::Start, 1053);
        break;
      case Failure::kNoAdapter:
        process_.SetProgram(InstallCommand(), [this](std::size_t) {
          scm_.Install(kTunnelService, Installed{platform::kServiceRunning});
          return sim::SimProgramResult{};
        });
        break;
      case Failure::kCpUnresolvable:
        resolver_.SetFailure(u"127.0.0.1", 11001);
        break;
      case Failure::kBaseline:
        FailTheConnectedBaseline();
        break;
    }
  }
};

TEST_P(WorkerRollBackTest, FailedStepKeepsTheBlockAndBacksOff) {
  const RollBackCase& c = GetParam();
  Arrange(c.failure);
  TunnelState state = TunnelState::Disconnected;
  bool blocked = false;
  RunWorker([&](std::uint32_t ms) {
    state = gTunnelState.load();
    blocked = LanBlocked();
    // A connection that came up anyway ends the run too, and fails below.
    return ms != 250 || state == TunnelState::Connected;
  });
  EXPECT_TRUE(log_.Contains(c.line)) << log_.Raw();
  EXPECT_EQ(Backoffs(), std::vector<std::uint32_t>{1000});
  EXPECT_EQ(state, c.duringBackoff);
  EXPECT_TRUE(blocked);
  EXPECT_TRUE(host_.KeepsFiltersOnCrash()) << "a crash now leaves the block";
  EXPECT_EQ(gTunnelState.load(), c.duringBackoff)
      << "a stop during the back-off tears nothing down";
  if (c.failure == Failure::kInstallTool) {
    EXPECT_TRUE(log_.ContainsInOrder({c.line, "stdout: bad conf", "stderr: denied"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WorkerRollBackTest,
    ::testing::Values(
        RollBackCase{"InstallTool", Failure::kInstallTool,
                     "wireguard.exe installtunnelservice failed ec=1", TunnelState::Error},
        RollBackCase{"ServiceStart", Failure::kServiceStart,
                     "WireGuard tunnel service did not reach RUNNING. Keeping the block; retrying.",
                     TunnelState::Connecting},
        RollBackCase{"NoAdapter", Failure::kNoAdapter,
                     "WFP: unable to resolve WireGuard adapter ifIndex for tunnelName='veltvpn'; "
                     "keeping the block; retrying.",
                     TunnelState::Connecting},
        RollBackCase{"CpUnresolvable", Failure::kCpUnresolvable,
                     "WFP: failed to resolve 127.0.0.1 for baseline; keeping the block; "
                     "retrying.",
                     TunnelState::Connecting},
        RollBackCase{"Baseline", Failure::kBaseline,
                     "WFP baseline failed to apply; keeping the block; retrying.",
                     TunnelState::Connecting}),
    [](const ::testing::TestParamInfo<RollBackCase>& param) { return param.param.name; });

}  // namespace
}  // namespace veltvpn::testing
