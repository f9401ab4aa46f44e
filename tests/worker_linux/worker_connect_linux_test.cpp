// The worker's connection life against the stand-in control plane over real
// TLS, with the tunnel service, the WireGuard tools, the filter engine and the
// routing table simulated, on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/breadcrumbs.h"
#include "base/protected_file.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/server_catalog.h"
#include "controlplane_linux/cp_test_env.h"
#include "platform/http.h"
#include "platform/storage.h"
#include "support/sim_machine.h"
#include "tunnel/connect_block.h"
#include "worker/worker_fixture.h"

namespace veltvpn::testing {
namespace {

using Installed = sim::SimServiceManager::ServiceSetup;

// The two indexes differ so that ifIndex=9 in a log line can only mean the tunnel and ifIndex=2
// only the LAN route.
constexpr std::uint32_t kTunnelIfIndex = 9;
constexpr std::uint32_t kLanIfIndex = 2;
const std::u16string kBypassIp = u"192.0.2.9";

class WorkerConnectTest : protected SimMachine, public CpLinuxTest {
 protected:
  void SetUp() override {
    // The base goes first, because the URL override below takes its address from cp_.
    CpLinuxTest::SetUp();
    ResetSharedTunnelState();
    CreateStopEvent();
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
    // The control plane host is already an address, yet the worker still sends it through the
    // resolver before the baseline, so it needs an answer.
    resolver_.SetAnswer(u"127.0.0.1", {u"127.0.0.1"});
    SignedIn("worker@example.test", 3000);

    routing_.AddAdapter(u"eth0", kLanIfIndex);
    routing_.AddRoute(u"0.0.0.0", 0, u"192.168.7.1", kLanIfIndex, 10);
    std::filesystem::create_directories(std::filesystem::path(root_.paths().dataRoot));
    ASSERT_TRUE(ProtectToFile(root_.paths().splitTunnelListFile,
                              Utf16LeBytes(u"[ips]\r\n" + kBypassIp + u"\r\n"),
                              kSplitListDescription));

    // A successful install yields both the running service and the adapter. The worker looks up
    // the adapter index after the handshake, so a program without AddAdapter would stop the
    // connect there.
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
    // The worker must be stopped and joined before the event is closed and the shared state reset,
    // since it uses both. After a normal RunWorker the thread is already joined and this part does
    // nothing.
    gStopEvent.Set();
    if (worker_.joinable()) {
      worker_.join();
    }
    clock_.SetWaitObserver({});
    CloseStopEvent();
    // Ends the URL override while the control plane it points to is still set up.
    defaultUrl_.reset();
    ResetSharedTunnelState();
    CpLinuxTest::TearDown();
  }

  std::u16string InstallCommand() const { return InstallCommandLine(root_.paths().wgConfigFile); }
  static std::u16string UninstallCommand() { return UninstallCommandLine(); }
  static std::u16string HandshakeCommand() { return HandshakeCommandLine(); }
  void HandshakeSeen(bool seen) {
    process_.SetProgram(
        HandshakeCommand(),
        sim::SimProgramResult{true, 0, seen ? "PEER=\t1700000000\n" : "PEER=\t0\n", ""});
  }

  // Runs the worker; the observer sees every wait on the worker's thread and
  // says when to stop. A run that never gets there (a changed command line no
  // program answers, say) fails after two minutes instead of hanging.
  // afterRequest runs between the wish and the worker's start, as the control
  // API's own steps after recording a wish do.
  void RunWorker(std::function<bool(std::uint32_t ms)> observer,
                 const std::function<void()>& afterRequest = {}) {
    RequestConnect();
    if (afterRequest) {
      afterRequest();
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    clock_.SetWaitObserver([observer = std::move(observer), giveUp](std::uint32_t ms) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << "the worker never reached the state the test waits for";
        gStopEvent.Set();
        return;
      }
      if (observer(ms)) {
        gStopEvent.Set();
      }
    });
    worker_ = std::thread([] { (void)WorkerLoop(nullptr); });
    worker_.join();
  }

  std::vector<std::uint32_t> Backoffs() const { return BackoffWaits(clock_); }

  bool BypassRouteInstalled() const { return !routing_.HostRoutes(kBypassIp).empty(); }
  std::size_t FilterCount() const { return engine_.Filters().size(); }
  // Recognises the permit by the bypass address in the filter's name, so it depends on how the
  // filters are named.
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
    // The copy is made before the lock is released, so the caller holds a text the worker can no
    // longer change.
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
  // Kept apart from tunnelExists because a stopped service is still installed: teardown stops it,
  // and the idle pass removes it.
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
    // Checked before the Connected branch, so the sample is taken at the very next wait after the
    // request. A teardown that needed one more poll would show up here.
    if (disconnected) {
      afterDisconnect = now;
      return true;
    }
    if (now.state == TunnelState::Connected && !connectedSeen) {
      connectedSeen = true;
      connected = now;
      EXPECT_TRUE(HasSplitPermit()) << "allowlist updated after the baseline";
      // Called inside the worker's own wait, so the worker meets the new desired state as soon as
      // that wait returns.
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

// The control API puts the block in place with the wish; the worker's first
// pass finds it there and renews it only once the bootstrap wrote the
// configuration. A later wish gets a block of its own.
TEST_F(WorkerConnectTest, TheBlockOfTheRequestIsNotAppliedAgainByTheFirstPass) {
  const std::string kBlock = "WFP: EnableConnectingBlock ENTER";
  std::size_t blocksAtConnected = 0;
  bool requestHeldIt = false;
  RunWorker(
      [&](std::uint32_t) {
        if (gTunnelState.load() == TunnelState::Connected) {
          blocksAtConnected = log_.CountStartingWith(kBlock);
          return true;
        }
        return false;
      },
      [&] {
        requestHeldIt = HoldBlockForWantedConnection();
        EXPECT_TRUE(LanBlocked());
      });
  ASSERT_TRUE(requestHeldIt) << log_.Raw();
  EXPECT_EQ(blocksAtConnected, 2u) << "the request's block, then its renewal after the bootstrap";

  // The stop of the worker removed its block: the next request applies one.
  EXPECT_TRUE(HoldBlockForWantedConnection());
  EXPECT_EQ(log_.CountStartingWith(kBlock), 3u);
  EXPECT_TRUE(HoldBlockForWantedConnection());
  EXPECT_EQ(log_.CountStartingWith(kBlock), 3u) << "the same wish's block is in place";
  RequestConnect();
  EXPECT_TRUE(HoldBlockForWantedConnection());
  EXPECT_EQ(log_.CountStartingWith(kBlock), 4u) << "a new wish applies its own block";
}

// The machine's storage, counting the times freed heap memory is given back.
class CountingHeapRelease final : public platform::StoragePort {
 public:
  bool AvailableBytes(const std::u16string& path, std::uint64_t& bytes) override {
    return platform::NativeStorage().AvailableBytes(path, bytes);
  }
  void ReleaseFreeHeapMemory() override { releases.fetch_add(1); }
  std::atomic<int> releases{0};
};

TEST_F(WorkerConnectTest, FreedMemoryIsGivenBackOnceConnectedAndAgainAfterTheTeardown) {
  CountingHeapRelease storage;
  const platform::ScopedPortOverride<platform::StoragePort> scope(storage);
  int atConnected = -1;
  int afterTeardown = -1;
  bool disconnected = false;
  RunWorker([&](std::uint32_t) {
    if (disconnected) {
      afterTeardown = storage.releases.load();
      return true;
    }
    if (gTunnelState.load() == TunnelState::Connected) {
      atConnected = storage.releases.load();
      RequestDisconnect();
      disconnected = true;
    }
    return false;
  });
  EXPECT_GE(atConnected, 1) << "the connect's garbage is kept until the next teardown";
  EXPECT_GT(afterTeardown, atConnected) << "the teardown's garbage is kept";
}

TEST_F(WorkerConnectTest, RefreshesThreeTimesAfterThirtySecondsThenEveryFiveMinutes) {
  std::vector<std::uint64_t> refreshTicks;
  std::uint32_t seenIteration = 0;
  std::uint64_t appliedTick = 0;
  RunWorker([&](std::uint32_t) {
    if (gTunnelState.load() != TunnelState::Connected) {
      return false;
    }
    // 0 stands for not yet taken. The tick stored when the routes were applied at connect is the
    // start from which the first gap is measured.
    if (appliedTick == 0) {
      appliedTick = gLastSplitRefreshTick;
    }
    // The counter starts at 0 and moves with each refresh, so a changed value marks a new one and
    // its tick is recorded once, however many polls follow.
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
    // The limit itself is not enough: with a limit of 30000 a gap of 30000 must not refresh yet,
    // while 30250, one poll later, passes both checks.
    EXPECT_GT(gap, limits[i]) << "refresh " << i;
    EXPECT_LE(gap, limits[i] + 250) << "refresh " << i << ": at the first poll past the limit";
    previous = refreshTicks[i];
  }
  EXPECT_TRUE(log_.ContainsInOrder(
      {"WorkerLoop : Started refresh0", "SplitTunnelV1: refresh iteration=0",
       "WorkerLoop : Started refresh4", "SplitTunnelV1: refresh iteration=4"}));
  // A stop during monitoring tears down before the worker returns.
  EXPECT_FALSE(BypassRouteInstalled());
  // A stop brings the service down but leaves it installed, unlike a disconnect, where the
  // following idle pass also uninstalls it.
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
      // Both requests fall into one wait, so the worker finds the desired state at Connected just
      // as before. Only the epoch, raised by two, tells it that the old connection must be given
      // up.
      RequestDisconnect();
      RequestConnect();
      return false;
    }
    // RequestConnect left the state at Connecting, so getting here a second time means the worker
    // has set Connected again after a new connect.
    if (gConnectionEpoch.load() != firstEpoch && scm_.Events().size() > 2) {
      connectedPasses = 2;
    }
    return connectedPasses == 2;
  });
  EXPECT_EQ(connectedPasses, 2) << log_.Raw();
  // Each of the two requests added one, so the connection that ended began at epoch - 2, for
  // example start=1 and cur=3.
  const std::uint64_t epoch = gConnectionEpoch.load();
  EXPECT_TRUE(log_.Contains("WorkerLoop EXIT: epoch changed: start=" + std::to_string(epoch - 2) +
                            " cur=" + std::to_string(epoch)));
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake OK."), 2u);
  // An exit through the desired state would mean the worker had seen the disconnect by itself,
  // which is not the path under test.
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
    // The reconnected flag ends the counting once the user action is simulated, which keeps
    // errorPolls at 40.
    if (gTunnelState.load() == TunnelState::Error && !reconnected) {
      if (++errorPolls == 1) {
        // Taken at the first wait in Error; the comparison 39 polls later shows that the worker
        // has only been waiting since.
        handshakeRunsInError = process_.RunCount(HandshakeCommand());
      }
      if (errorPolls == 40) {
        EXPECT_EQ(process_.RunCount(HandshakeCommand()), handshakeRunsInError)
            << "no retry while in Error";
        HandshakeSeen(true);
        // The desired state was Connected all along, so the higher epoch is what releases the
        // worker from Error.
        RequestConnect();
        reconnected = true;
      }
      return false;
    }
    // Asks for a 250 ms wait as well, so the run ends at a poll with the tunnel up.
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

// A seen handshake starts the back-off over: the next failure waits 1 s, not
// the doubled wait of the failure before it.
TEST_F(WorkerConnectTest, ASeenHandshakeResetsTheBackoff) {
  HandshakeSeen(false);
  int backoffs = 0;
  RunWorker([&](std::uint32_t ms) {
    if (ms == 250) {
      return false;
    }
    if (++backoffs == 1) {
      FailTheConnectedBaseline();
    }
    return backoffs == 2;
  });
  EXPECT_TRUE(log_.ContainsInOrder({"WireGuard handshake not seen (attempt 1); will retry.",
                                    "WireGuard handshake OK.",
                                    "WFP baseline failed to apply; keeping the block; retrying."}))
      << log_.Raw();
  EXPECT_EQ(Backoffs(), (std::vector<std::uint32_t>{1000, 1000}));
}

// Each way out of a run of failed handshakes starts the count over: a
// connection that came up, and the user's next connect after the Error wait.
TEST_F(WorkerConnectTest, TheAttemptCountStartsOverAfterASuccessAndAfterTheErrorWait) {
  // fail, succeed, fail twice: still connecting; then three: Error; then a new connect.
  HandshakeSeen(false);
  int phase = 0;
  std::vector<TunnelState> statesAtBackoff;
  RunWorker([&](std::uint32_t ms) {
    const TunnelState state = gTunnelState.load();
    if (phase == 0 && ms != 250) {
      HandshakeSeen(true);
      phase = 1;
    } else if (phase == 1 && state == TunnelState::Connected) {
      HandshakeSeen(false);
      RequestConnect();
      phase = 2;
    } else if (phase == 2 && state == TunnelState::Error) {
      RequestConnect();
      phase = 3;
    } else if (phase == 3 && state == TunnelState::Error) {
      return true;
    }
    if (ms != 250) {
      statesAtBackoff.push_back(state);
    }
    return false;
  });
  EXPECT_EQ(phase, 3) << log_.Raw();
  // Attempt 1; OK; attempts 1..3 and Error; attempts 1..3 and Error again.
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake not seen (attempt 1)"), 3u);
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake not seen (attempt 3)"), 2u);
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake not seen (attempt 4)"), 0u);
  EXPECT_EQ(log_.CountStartingWith("Handshake timed out repeatedly"), 2u);
  EXPECT_EQ(statesAtBackoff.size(), 5u) << "attempts 1 and 2 of each failed run back off";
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
  // Only the failed install tool shows Error; after the other failures the worker goes on showing
  // Connecting while it retries.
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

// The step that failed, named for the GUI while the worker retries.
TEST_P(WorkerRollBackTest, FailedStepIsNamedInLastError) {
  const RollBackCase& c = GetParam();
  Arrange(c.failure);
  // The simulated tool runs from no file; the filters' failure is put down to a
  // missing tool only when its file is truly missing.
  const std::filesystem::path tool(WireguardExePath());
  std::filesystem::create_directories(tool.parent_path());
  WriteAll(tool, "");
  RunWorker([](std::uint32_t ms) { return ms != 250; });
  const std::u16string expected = [&c] {
    switch (c.failure) {
      case Failure::kInstallTool:
      case Failure::kServiceStart:
      case Failure::kNoAdapter:
        return std::u16string(kLastErrorTunnelToolFailed);
      case Failure::kCpUnresolvable:
        return std::u16string(kLastErrorCpUnreachable);
      case Failure::kBaseline:
        return std::u16string(kLastErrorFilterFailed);
    }
    return std::u16string();
  }();
  EXPECT_EQ(LastError(), expected);
}

// ---------------------------------------------------------------- recovery

// What `wg show <tunnel> dump` reports: one peer whose counters a test moves.
// A live server rekeys, so its handshake stays recent; a dead one's ages.
class PeerCounters {
 public:
  explicit PeerCounters(sim::SimClock& clock) : clock_(clock) {}

  bool serverAnswers = false;
  std::uint64_t rx = 92;
  std::uint64_t tx = 148;

  sim::SimProgramResult Next() {
    const auto now = static_cast<std::uint64_t>(clock_.UtcNowEpochSeconds());
    if (handshake == 0 || serverAnswers) {
      handshake = now;
    }
    rx += serverAnswers ? 32 : 0;
    tx += 32;
    return sim::SimProgramResult{true, 0,
                                 "PRIV\tPUB\t0\toff\nPEER\t(none)\t192.0.2.1:51820\t0.0.0.0/0\t" +
                                     std::to_string(handshake) + "\t" + std::to_string(rx) + "\t" +
                                     std::to_string(tx) + "\t25\n",
                                 ""};
  }

 private:
  sim::SimClock& clock_;
  std::uint64_t handshake = 0;
};

class WorkerRecoveryTest : public WorkerConnectTest {
 protected:
  static std::u16string DumpCommand() { return DumpCommandLine(); }
  void ServeCounters() {
    process_.SetProgram(DumpCommand(), [this](std::size_t) { return counters_.Next(); });
  }
  static CpServer Server(const char* id, const char* city) {
    CpServer server;
    server.serverId = id;
    server.name = id;
    server.country = "NL";
    server.city = city;
    server.lastSeenAgeSeconds = std::nullopt;
    return server;
  }

  PeerCounters counters_{clock_};
};

// The server dies while connected: received bytes stand still while keepalives
// go out. Past the limit the tunnel counts as dead, lastError names it, and the
// worker reconnects under the block to the other server of the same city.
TEST_F(WorkerRecoveryTest, ADeadServerIsNoticedAndAnotherOfItsLocationTakesOver) {
  ASSERT_TRUE(cp_.SetCatalog(
      {Server("ams-1", "Amsterdam"), Server("osl-1", "Oslo"), Server("ams-2", "Amsterdam")}))
      << cp_.error();
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiSelectedServerId = "ams-1";
  }
  ServeCounters();
  // The state and lastError each handshake wait starts with: what the GUI sees
  // while the worker connects and reconnects.
  std::vector<std::string> atHandshakeWait;
  std::uint64_t connectedAt = 0;
  std::uint64_t staleAt = 0;
  bool lastErrorClearedOnceConnected = false;
  process_.SetProgram(HandshakeCommand(), [&](std::size_t) {
    const TunnelState state = gTunnelState.load();
    atHandshakeWait.push_back(
        std::string(state == TunnelState::Connecting ? "connecting" : "other") + ":" +
        WideToUtf8(LastError()));
    if (atHandshakeWait.size() == 2) {
      staleAt = clock_.TickCountMs();
      counters_.serverAnswers = true;  // the other server does
    }
    return sim::SimProgramResult{true, 0, "PEER=\t1700000000\n", ""};
  });
  bool blockedThroughout = true;
  RunWorker([&](std::uint32_t) {
    const TunnelState state = gTunnelState.load();
    if (state == TunnelState::Connected && connectedAt == 0) {
      connectedAt = clock_.TickCountMs();
    }
    blockedThroughout = blockedThroughout && (state == TunnelState::Connected || LanBlocked());
    if (staleAt != 0 && state == TunnelState::Connected) {
      lastErrorClearedOnceConnected = LastError().empty();
      return true;
    }
    // Bounded: a tunnel never found dead ends the run after ten virtual minutes.
    return connectedAt != 0 && clock_.TickCountMs() > connectedAt + 600000;
  });
  EXPECT_EQ(atHandshakeWait,
            (std::vector<std::string>{"connecting:", "connecting:HANDSHAKE_STALE"}))
      << log_.Raw();
  EXPECT_TRUE(lastErrorClearedOnceConnected);
  ASSERT_NE(staleAt, 0u);
  const std::uint64_t quiet = staleAt - connectedAt;
  EXPECT_GT(quiet, 180000u) << "not before the limit";
  EXPECT_LE(quiet, 180000u + 5000u + 250u) << "at the first check past it";
  EXPECT_TRUE(blockedThroughout) << "the reconnect ran under the block";
  EXPECT_TRUE(log_.ContainsInOrder(
      {"WireGuard: reconnecting to server_id=ams-2 of the same location, under the block.",
       "WorkerLoop: reconnecting; the block stays in place.", "WireGuard handshake OK."}));
  std::string lastSelection;
  for (const CpRequestRecord& r : cp_.Requests()) {
    if (r.method == "PUT" && r.path.size() > 10 &&
        r.path.rfind("/wg-server") == r.path.size() - 10) {
      lastSelection = r.body;
    }
  }
  EXPECT_EQ(lastSelection, R"({"wg_server_id":"ams-2"})") << "the CP was told of the other server";
  EXPECT_EQ(process_.RunCount(InstallCommand()), 2u)
      << "the tunnel is installed anew from the other server's configuration";
  EXPECT_LE(process_.RunCount(DumpCommand()), 40u) << "sampled every few seconds, not every poll";
}

// A quiet tunnel whose server answers (the keepalives' replies, a rekey) is not
// taken for a dead one however long it runs.
TEST_F(WorkerRecoveryTest, AQuietTunnelWithAnAnsweringServerStaysUp) {
  ServeCounters();
  counters_.serverAnswers = true;
  std::uint64_t connectedAt = 0;
  RunWorker([&](std::uint32_t) {
    EXPECT_NE(gTunnelState.load(), TunnelState::Error);
    if (connectedAt == 0 && gTunnelState.load() == TunnelState::Connected) {
      connectedAt = clock_.TickCountMs();
    }
    return connectedAt != 0 && clock_.TickCountMs() > connectedAt + 400000;
  });
  EXPECT_FALSE(log_.ContainsPrefix("WireGuard: nothing received"));
  EXPECT_TRUE(LastError().empty());
  EXPECT_EQ(log_.CountStartingWith("WireGuard handshake OK."), 1u);
}

// The CP revoked the token the service holds: its 401 forces a refresh and the
// connection comes up, with no sign-in needed.
TEST_F(WorkerRecoveryTest, ARevokedTokenIsRefreshedAndTheConnectionComesUp) {
  AuthSession session;
  ASSERT_TRUE(LoadSession(session));
  StoreAccessToken(session.accessToken);
  ASSERT_TRUE(cp_.ExpireAccessTokens()) << cp_.error();
  bool connected = false;
  RunWorker([&connected](std::uint32_t) {
    connected = gTunnelState.load() == TunnelState::Connected;
    return connected;
  });
  EXPECT_TRUE(connected) << log_.Raw();
  EXPECT_EQ(RequestsTo("POST", "/v1/auth/refresh").size(), 1u);
  Secret(WideToUtf8(CopyAccessToken()));
}

// Disconnect, another location and Connect while the third handshake wait runs:
// the new Connect is a fresh attempt with its own three waits and back-offs, not
// the Error the old attempt was heading for.
TEST_F(WorkerRecoveryTest, AConnectAfterADisconnectDuringTheThirdWaitIsAFreshAttempt) {
  std::uint64_t newWish = 0;
  process_.SetProgram(HandshakeCommand(), [&](std::size_t run) {
    if (run == 32) {  // counted from 0: the third poll of the third wait
      RequestDisconnect();
      {
        const std::lock_guard<std::mutex> lock(gUiServersMutex);
        gUiSelectedServerId = "test-1";
      }
      RequestConnect();
      newWish = gConnectionEpoch.load();
    }
    return sim::SimProgramResult{true, 0, "PEER=\t0\n", ""};
  });
  RunWorker([](std::uint32_t) { return gTunnelState.load() == TunnelState::Error; });
  EXPECT_EQ(gConnectionEpoch.load(), newWish);
  EXPECT_TRUE(log_.ContainsInOrder({
      "WireGuard handshake not seen (attempt 1); will retry.",
      "WireGuard handshake not seen (attempt 2); will retry.",
      "WireGuard: handshake wait ended; the connection is no longer wanted.",
      "WireGuard handshake not seen (attempt 1); will retry.",
      "WireGuard handshake not seen (attempt 2); will retry.",
      "WireGuard handshake not seen (attempt 3); will retry.",
      "Handshake timed out repeatedly; entering ERROR until user action.",
  })) << log_.Raw();
  EXPECT_EQ(Backoffs(), (std::vector<std::uint32_t>{1000, 2000, 1000, 2000}))
      << "the new attempt starts at the first back-off";
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 33u + 45u);
}

// A Disconnect during any step of a connect: within one second (virtual) the
// worker is idle, nothing of the connection is left, and no later write brings
// "connecting" or "error" back.
enum class Step { kBootstrap, kInstall, kBackoff, kHandshakeWait };

struct DisconnectCase {
  const char* name;
  Step step;
};

class WorkerDisconnectDuringStepTest : public WorkerRecoveryTest,
                                       public ::testing::WithParamInterface<DisconnectCase> {};

// The real HTTPS backend that runs a hook once, before the first profile request.
class ProfileHookHttp final : public platform::HttpPort {
 public:
  explicit ProfileHookHttp(std::function<void()> hook) : hook_(std::move(hook)) {}
  void Exchange(const platform::HttpRequest& request, platform::HttpExchange& out) override {
    if (hook_ && request.url.find(u"/wg-profile") != std::u16string::npos) {
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
    platform::NativeHttp().Exchange(request, out);
  }

 private:
  std::function<void()> hook_;
};

TEST_P(WorkerDisconnectDuringStepTest, TheWorkerIsIdleWithinASecondAndNothingIsLeft) {
  const DisconnectCase& c = GetParam();
  std::uint64_t disconnectedAt = 0;
  const auto disconnect = [&] {
    RequestDisconnect();
    disconnectedAt = clock_.TickCountMs();
  };
  ProfileHookHttp http(c.step == Step::kBootstrap ? std::function<void()>(disconnect)
                                                  : std::function<void()>());
  const platform::ScopedPortOverride<platform::HttpPort> httpOverride(http);
  switch (c.step) {
    case Step::kBootstrap:
      break;
    case Step::kInstall:
      process_.SetProgram(InstallCommand(), [&](std::size_t) {
        scm_.Install(kTunnelService, Installed{platform::kServiceRunning});
        routing_.AddAdapter(TunnelName(), kTunnelIfIndex);
        disconnect();
        return sim::SimProgramResult{};
      });
      break;
    case Step::kBackoff:
      scm_.Install(kTunnelService, Installed{platform::kServiceStopped});
      routing_.AddAdapter(TunnelName(), kTunnelIfIndex);
      scm_.SetServiceFailure(kTunnelService, sim::SimServiceManager::Call::Start, 1053);
      break;
    case Step::kHandshakeWait:
      process_.SetProgram(HandshakeCommand(), [&](std::size_t run) {
        if (run == 4) {
          disconnect();
        }
        return sim::SimProgramResult{true, 0, "PEER=\t0\n", ""};
      });
      break;
  }
  std::vector<TunnelState> statesAfter;
  std::uint64_t idleAt = 0;
  bool leftovers = true;
  RunWorker([&](std::uint32_t ms) {
    if (c.step == Step::kBackoff && disconnectedAt == 0 && ms == 1000) {
      disconnect();
      return false;
    }
    if (disconnectedAt == 0) {
      return false;
    }
    statesAfter.push_back(gTunnelState.load());
    if (IsIdlePoll(ms) && idleAt == 0 && gTunnelDesired.load() != TunnelDesired::Connected) {
      idleAt = clock_.TickCountMs();
    }
    if (idleAt != 0 && IsIdlePoll(ms)) {
      leftovers = BypassRouteInstalled() || scm_.Exists(kTunnelService) || FilterCount() != 0;
    }
    return statesAfter.size() >= 8;
  });
  ASSERT_NE(disconnectedAt, 0u) << log_.Raw();
  ASSERT_NE(idleAt, 0u) << log_.Raw();
  EXPECT_LE(idleAt - disconnectedAt, 1000u) << "idle within a second";
  EXPECT_EQ(statesAfter, std::vector<TunnelState>(statesAfter.size(), TunnelState::Disconnected))
      << "for good";
  EXPECT_FALSE(leftovers) << "no route, tunnel service or filter left";
  EXPECT_FALSE(log_.ContainsPrefix("WireGuard handshake not seen"));
  EXPECT_FALSE(host_.KeepsFiltersOnCrash());
}

INSTANTIATE_TEST_SUITE_P(Steps, WorkerDisconnectDuringStepTest,
                         ::testing::Values(DisconnectCase{"Bootstrap", Step::kBootstrap},
                                           DisconnectCase{"Install", Step::kInstall},
                                           DisconnectCase{"Backoff", Step::kBackoff},
                                           DisconnectCase{"HandshakeWait", Step::kHandshakeWait}),
                         [](const ::testing::TestParamInfo<DisconnectCase>& param) {
                           return param.param.name;
                         });

// The service stops during the handshake wait: the worker leaves it at once and
// takes the bypass routes with it; nothing of ours outlives the process.
TEST_F(WorkerRecoveryTest, AStopWhileConnectingLeavesNoBypassRoute) {
  bool routeDuringWait = false;
  process_.SetProgram(HandshakeCommand(), [&](std::size_t run) {
    if (run == 3) {  // the fourth
      routeDuringWait = BypassRouteInstalled();
      gTunnelDesired = TunnelDesired::Disconnected;  // what the stop control writes first
      gConnectionEpoch.fetch_add(1);
      gStopEvent.Set();
    }
    return sim::SimProgramResult{true, 0, "PEER=\t0\n", ""};
  });
  RunWorker([](std::uint32_t) { return false; });
  EXPECT_TRUE(routeDuringWait);
  EXPECT_EQ(process_.RunCount(HandshakeCommand()), 4u) << "the wait ended with the stop";
  EXPECT_FALSE(BypassRouteInstalled());
  EXPECT_NE(scm_.State(kTunnelService), platform::kServiceRunning);
}

}  // namespace
}  // namespace veltvpn::testing
