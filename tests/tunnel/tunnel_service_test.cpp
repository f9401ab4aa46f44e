/*
 * Drives the tunnel service functions against a simulated service manager, clock and process
 * runner, so that long waits show up as recorded sleeps. The fixture swaps the three in for the
 * length of a test and checks afterwards that no manager handle is left open. A test installs a
 * service with a chosen state and delays, calls a function, then reads back the state, the stop
 * and start events, the time slept and the log. Several tests install the service again or clear
 * the sleeps midway, so the order of their steps matters.
 */
#include "tunnel/tunnel_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/port.h"
#include "sim/sim_clock.h"
#include "sim/sim_process.h"
#include "sim/sim_service_manager.h"
#include "support/log_capture.h"
#include "tunnel/wg_tools.h"

namespace veltvpn::testing {
namespace {

// Built by appending: GCC 12 at -O3 warns falsely on prepending to a u16string.
std::u16string QuotedCommand(const std::u16string& program, const std::u16string& rest) {
  // Only the opening quote is added here; rest has to begin with the closing one.
  std::u16string line = u"\"";
  line += program;
  line += rest;
  return line;
}

using platform::kServiceRunning;
using platform::kServiceStopped;
using platform::kServiceStopPending;
using sim::SimProgramResult;
using Call = sim::SimServiceManager::Call;
using Installed = sim::SimServiceManager::ServiceSetup;

// The functions under test mostly take the bare tunnel name, while the manager holds the service
// under this longer one.
const std::u16string kService = u"WireGuardTunnel$veltvpn";

class TunnelServiceTest : public ::testing::Test {
 protected:
  // Runs after the test body while the members still exist, so tests of failing calls also prove
  // that their error paths close what they opened.
  void TearDown() override { EXPECT_EQ(scm_.OpenHandleCount(), 0u) << "a handle was left open"; }

  std::u16string UninstallCommand() const {
    return QuotedCommand(WireguardExePath(), u"\" /uninstalltunnelservice veltvpn");
  }

  LogCapture log_;
  sim::SimClock clock_;
  sim::SimServiceManager scm_;
  sim::SimProcess process_;
  // The overrides come after the simulated objects because members are destroyed in reverse order:
  // each override ends before the object it refers to is gone.
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  platform::ScopedPortOverride<platform::ServiceManagerPort> scmOverride_{scm_};
  platform::ScopedPortOverride<platform::ProcessPort> processOverride_{process_};
};

TEST_F(TunnelServiceTest, ExistsAndRunningFollowTheServiceState) {
  EXPECT_FALSE(TunnelServiceExists(u"veltvpn"));
  EXPECT_FALSE(IsTunnelServiceRunning(u"veltvpn"));
  scm_.Install(kService, Installed{kServiceStopped});
  EXPECT_TRUE(TunnelServiceExists(u"veltvpn"));
  EXPECT_FALSE(IsTunnelServiceRunning(u"veltvpn"));
  scm_.SetState(kService, kServiceRunning);
  EXPECT_TRUE(IsTunnelServiceRunning(u"veltvpn"));
  scm_.SetState(kService, kServiceStopPending);
  EXPECT_FALSE(IsTunnelServiceRunning(u"veltvpn"));
  EXPECT_TRUE(log_.Lines().empty());

  // With the manager out of reach both functions answer false, but only the running check logs it;
  // the empty log between the two calls pins down that difference.
  scm_.SetFailure(Call::OpenManager, 5);
  EXPECT_FALSE(TunnelServiceExists(u"veltvpn"));
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_FALSE(IsTunnelServiceRunning(u"veltvpn"));
  EXPECT_TRUE(log_.ContainsPrefix("OpenSCManagerW failed: 5 ("));
}

TEST_F(TunnelServiceTest, WaitWithTimeoutZeroStillQueriesOnce) {
  scm_.Install(kService, Installed{kServiceRunning});
  platform::ScHandleValue manager = 0;
  platform::ScHandleValue service = 0;
  std::uint32_t error = 0;
  ASSERT_TRUE(scm_.OpenManager(platform::kScManagerConnect, manager, error));
  // The wrappers close the raw handles when the body ends, before TearDown counts the open ones.
  const platform::ScHandle managerHandle(manager);
  ASSERT_TRUE(
      scm_.OpenNamedService(manager, kService, platform::kServiceQueryStatus, service, error));
  const platform::ScHandle serviceHandle(service);

  EXPECT_TRUE(WaitServiceState(serviceHandle, kServiceRunning, 0));
  EXPECT_FALSE(WaitServiceState(serviceHandle, kServiceStopped, 0));
  // This list covers both calls above. The first matches on its first query and does not sleep;
  // the second sleeps once and then finds the zero deadline passed.
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::uint32_t>{250});

  clock_.ClearSleeps();
  EXPECT_FALSE(WaitServiceState(serviceHandle, kServiceStopped, 1000));
  // After four sleeps exactly 1000 ms have gone, which is not yet past the limit, so a fifth sleep
  // of 250 ms follows.
  EXPECT_EQ(clock_.TotalSleptMs(), 1250u) << "the deadline passes only after more than 1000 ms";

  scm_.SetFailure(Call::Query, 6);
  EXPECT_FALSE(WaitServiceState(serviceHandle, kServiceRunning, 1000));
  EXPECT_TRUE(log_.ContainsPrefix("QueryServiceStatusEx failed: 6 ("));
}

TEST_F(TunnelServiceTest, StopOfAMissingOrStoppedServiceIsDoneAtOnce) {
  // A missing service already meets the goal, so the result is success without a log line, just as
  // for the stopped one below.
  EXPECT_TRUE(StopTunnelService(u"veltvpn", 8000));
  scm_.Install(kService, Installed{kServiceStopped});
  EXPECT_TRUE(StopTunnelService(u"veltvpn", 8000));
  EXPECT_TRUE(scm_.Events().empty());
  EXPECT_EQ(clock_.TotalSleptMs(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(TunnelServiceTest, StopWaitsThroughThePendingState) {
  // The setup gives the state, the milliseconds a stop takes, the milliseconds a start takes, and
  // whether the service never stops. Polling every 250 ms, a stop of 1600 ms is first noticed at
  // the seventh poll, 1750 ms.
  scm_.Install(kService, Installed{kServiceRunning, 1600, 0, false});
  EXPECT_TRUE(StopTunnelService(u"veltvpn", 8000));
  EXPECT_EQ(scm_.State(kService), kServiceStopped);
  EXPECT_EQ(clock_.TotalSleptMs(), 1750u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(TunnelServiceTest, StopOfAServiceThatNeverStopsTimesOut) {
  scm_.Install(kService, Installed{kServiceRunning, 0, 0, true});
  EXPECT_FALSE(StopTunnelService(u"veltvpn", 8000));
  EXPECT_GT(clock_.TotalSleptMs(), 8000u);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "WireGuard tunnel service did not reach STOPPED within timeout."});
}

TEST_F(TunnelServiceTest, StopControlErrors) {
  // Not active counts as sent: the wait still runs and sees the stop come.
  scm_.Install(kService, Installed{kServiceRunning});
  // Puts the service in the middle of a stop that needs 1500 ms, or six polls of 250 ms. The wait
  // can then succeed although the control below reports an error.
  scm_.BeginStop(kService, 1500);
  scm_.SetServiceFailure(kService, Call::ControlStop, platform::kErrorServiceNotActive);
  EXPECT_TRUE(StopTunnelService(u"veltvpn", 8000));
  EXPECT_EQ(clock_.TotalSleptMs(), 1500u);
  EXPECT_TRUE(log_.Lines().empty());

  // Any other error fails with the Win32 line and no wait: a service already
  // stopping cannot take the control.
  clock_.ClearSleeps();
  // Installing again replaces the service and drops the failure forced on it above; otherwise the
  // control would still answer "not active" instead of 1061.
  scm_.Install(kService, Installed{kServiceRunning});
  scm_.BeginStop(kService, 1500);
  EXPECT_FALSE(StopTunnelService(u"veltvpn", 8000));
  EXPECT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.ContainsPrefix("ControlService(STOP) failed: 1061 ("));
  EXPECT_EQ(clock_.TotalSleptMs(), 0u);
}

TEST_F(TunnelServiceTest, RestartStopsOnlyARunningService) {
  struct Case {
    const char* name;
    std::uint32_t state;
    std::vector<std::u16string> events;
  };
  const std::vector<Case> cases = {
      {"running", kServiceRunning, {u"stop " + kService, u"start " + kService}},
      {"stopped", kServiceStopped, {u"start " + kService}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own manager, so the events of one row do not run into the next. The
    // override is declared after it and therefore ends first.
    sim::SimServiceManager scm;
    platform::ScopedPortOverride<platform::ServiceManagerPort> over(scm);
    scm.Install(kService, Installed{c.state, 500, 700, false});
    EXPECT_TRUE(RestartTunnelService(u"veltvpn"));
    EXPECT_EQ(scm.State(kService), kServiceRunning);
    EXPECT_EQ(scm.Events(), c.events);
    // TearDown looks only at the fixture's manager, so the handles of this local one have to be
    // counted here.
    EXPECT_EQ(scm.OpenHandleCount(), 0u);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(TunnelServiceTest, RestartFailures) {
  // No service is installed yet, so the restart already fails at opening it.
  EXPECT_FALSE(RestartTunnelService(u"veltvpn"));
  EXPECT_TRUE(log_.ContainsPrefix("OpenServiceW failed: 1060 ("));

  scm_.Install(kService, Installed{kServiceStopped});
  scm_.SetServiceFailure(kService, Call::Start, 1058);
  EXPECT_FALSE(RestartTunnelService(u"veltvpn"));
  EXPECT_TRUE(log_.ContainsPrefix("StartServiceW failed: 1058 ("));

  // A start that never completes.
  scm_.Install(kService, Installed{kServiceStopped, 0, 120000, false});
  EXPECT_FALSE(RestartTunnelService(u"veltvpn"));
  EXPECT_TRUE(log_.Contains("WireGuard tunnel service did not reach RUNNING within timeout."));

  // A running service that does not stop within the 60 s of the restart.
  clock_.ClearSleeps();
  scm_.Install(kService, Installed{kServiceRunning, 0, 0, true});
  EXPECT_FALSE(RestartTunnelService(u"veltvpn"));
  EXPECT_TRUE(log_.Contains("WireGuard tunnel service did not reach STOPPED within timeout."));
  EXPECT_GT(clock_.TotalSleptMs(), 60000u);
  // The upper bound also shows that a stop that timed out is not followed by a start and a second
  // wait.
  EXPECT_LT(clock_.TotalSleptMs(), 61000u);
}

TEST_F(TunnelServiceTest, RestartAcceptsAlreadyRunningFromStart) {
  // The service is pending rather than running, so it gets no stop. The start finds it already on
  // its way, which counts as success, and four polls of 250 ms see it running at 1000 ms.
  scm_.Install(kService, Installed{platform::kServiceStartPending, 0, 1000, false});
  EXPECT_TRUE(RestartTunnelService(u"veltvpn"));
  EXPECT_EQ(clock_.TotalSleptMs(), 1000u);
  EXPECT_TRUE(scm_.Events().empty()) << "a pending service is started without a stop";
}

TEST_F(TunnelServiceTest, UninstallOutcomes) {
  struct Case {
    const char* name;
    SimProgramResult result;
    bool removesService;
    bool expected;
    std::vector<std::string> lines;
  };
  // The result depends on whether the service is gone, not on the exit code: exit 1 with the
  // service gone is a success without a log line, and exit 0 with the service still there is a
  // failure, also without one. The tool's output is logged only when it exits non-zero and the
  // service remains.
  const std::vector<Case> cases = {
      {"exit 0 and gone", {true, 0, "", ""}, true, true, {}},
      {"non-zero but gone", {true, 1, "x", "y"}, true, true, {}},
      {"exit 0 but still there", {true, 0, "", ""}, false, false, {}},
      {"non-zero and still there",
       {true, 2, "out text", "err text"},
       false,
       false,
       {"wireguard.exe uninstalltunnelservice failed ec=2 tunnel=veltvpn", "stdout: out text",
        "stderr: err text"}},
      {"not launched",
       {false, 0, "", ""},
       false,
       false,
       {"wireguard.exe uninstalltunnelservice failed to execute for tunnel=veltvpn"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture for each row keeps the lines of earlier rows out of the comparison.
    LogCapture log;
    // The row before left the service either removed or stopped, so it has to be installed as
    // running again.
    scm_.Install(kService, Installed{kServiceRunning});
    // Takes the place of the tool and runs at the moment of launch, which is how the order of stop
    // and uninstall is checked. It refers to the current row, so it must not be called after this
    // round; the next round replaces it.
    process_.SetProgram(UninstallCommand(), [&](std::size_t) {
      EXPECT_EQ(scm_.State(kService), kServiceStopped) << "stopped before the tool runs";
      if (c.removesService) {
        scm_.Remove(kService);
      }
      return c.result;
    });
    EXPECT_EQ(UninstallTunnelService(u"veltvpn"), c.expected);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

TEST_F(TunnelServiceTest, SingleTunnelStopsOnlyOtherRunningTunnels) {
  // Each service tests one reason to be spared. The tunnel name is compared without regard to
  // case, so VeltVPN is the tunnel to keep, but the prefix must match in case, so
  // wireguardtunnel$lower is ignored. The stopped and pending ones are not running, and Spooler
  // has no tunnel prefix, which leaves office as the only one to stop.
  scm_.Install(u"WireGuardTunnel$VeltVPN", Installed{kServiceRunning});
  scm_.Install(u"WireGuardTunnel$office", Installed{kServiceRunning});
  scm_.Install(u"WireGuardTunnel$home", Installed{kServiceStopped});
  scm_.Install(u"WireGuardTunnel$pending",
               Installed{platform::kServiceStartPending, 0, 5000, false});
  scm_.Install(u"wireguardtunnel$lower", Installed{kServiceRunning});
  scm_.Install(u"Spooler", Installed{kServiceRunning});

  EnforceSingleTunnel(u"veltvpn");

  EXPECT_EQ(scm_.Events(), std::vector<std::u16string>{u"stop WireGuardTunnel$office"});
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Single-tunnel invariant: stopping extra tunnel service: "
                                     "WireGuardTunnel$office"});
  EXPECT_EQ(scm_.State(u"WireGuardTunnel$office"), kServiceStopped);
  EXPECT_EQ(scm_.State(u"WireGuardTunnel$VeltVPN"), kServiceRunning);
  EXPECT_TRUE(scm_.Exists(u"WireGuardTunnel$office")) << "extras are never removed";
}

TEST_F(TunnelServiceTest, SingleTunnelEnumerationFailures) {
  scm_.Install(u"WireGuardTunnel$office", Installed{kServiceRunning});
  scm_.SetFailure(Call::OpenManager, 5);
  EnforceSingleTunnel(u"veltvpn");
  EXPECT_TRUE(log_.ContainsPrefix("OpenSCManagerW(enum) failed: 5 ("));
  // Zero takes the forced failure away. Each step has to be cleared before the next is made to
  // fail, or the call would end at the earlier one.
  scm_.SetFailure(Call::OpenManager, 0);

  scm_.SetFailure(Call::EnumQuerySize, 5);
  EnforceSingleTunnel(u"veltvpn");
  // The one line is still that of the failed open above.
  EXPECT_EQ(log_.Lines().size(), 1u) << "a failed size query returns silently";
  scm_.SetFailure(Call::EnumQuerySize, 0);

  scm_.SetFailure(Call::Enumerate, 8);
  EnforceSingleTunnel(u"veltvpn");
  EXPECT_TRUE(log_.ContainsPrefix("EnumServicesStatusExW failed: 8 ("));
  // The office tunnel was running all along, so this shows that no failed enumeration led to a
  // stop.
  EXPECT_TRUE(scm_.Events().empty());
}

TEST_F(TunnelServiceTest, StopOwnService) {
  EXPECT_FALSE(StopOwnService()) << "not installed";
  scm_.Install(u"VELTVPN", Installed{kServiceRunning, 2000, 0, false});
  EXPECT_TRUE(StopOwnService());
  // The polls here are 100 ms apart, shorter than the 250 ms used for the tunnel service, so a
  // stop of 2000 ms is seen without overshoot.
  EXPECT_EQ(clock_.TotalSleptMs(), 2000u);
  EXPECT_EQ(clock_.Sleeps().front(), 100u);

  clock_.ClearSleeps();
  scm_.Install(u"VELTVPN", Installed{kServiceRunning, 0, 0, true});
  EXPECT_FALSE(StopOwnService());
  EXPECT_GT(clock_.TotalSleptMs(), 8000u);
  // The wait may overrun its 8000 ms by one poll of 100 ms at most.
  EXPECT_LE(clock_.TotalSleptMs(), 8100u);

  scm_.SetServiceFailure(u"VELTVPN", Call::Query, 6);
  EXPECT_FALSE(StopOwnService());
  // Checked at the very end, so it covers the missing service, the timeout and the failed query:
  // none of them writes a log line.
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace veltvpn::testing
