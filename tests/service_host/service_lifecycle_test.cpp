/*
 * Runs the service's own entry point on a separate thread against a sim service host and checks
 * what can be seen from outside: status reports, log lines, filters and the tunnel's global state.
 * Controls are sent through the host, while replaceable thread bodies let a test decide whether
 * the worker and the IPC thread run until the stop, end early or hang. Probes wrapped around the
 * sim service manager and filter engine write their calls into one shared trace, from which the
 * order of a shutdown is read. The tunnel's wish, its state and the stop event are process-wide,
 * so cases that depend on them set them before the service starts. Scoped overrides have to be in
 * place before the process thread starts and must stay until it has been joined.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/connection_intent.h"
#include "config/paths.h"
#include "netenforce/kill_switch.h"
#include "platform/log_file.h"
#include "service_host_fixture.h"
#include "tunnel/wg_tools.h"

namespace veltvpn::testing {
namespace {

using platform::kServiceRunning;
using platform::kServiceStartPending;
using platform::kServiceStopped;
using platform::kServiceStopPending;
using platform::ServiceStatusRecord;
using Installed = sim::SimServiceManager::ServiceSetup;

// Steps of the stop as other parts of the system see them, in order.
class Trace {
 public:
  // Steps arrive from different threads, such as the one that delivers a control and the one that
  // runs the service, so both adding and reading take the lock. Steps() returns a copy that stays
  // valid while further steps come in.
  void Add(const std::string& step) {
    const std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back(step);
  }
  std::vector<std::string> Steps() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
};

std::u16string Uninstall() {
  // The sim process runner finds its program by the whole command line, so the quotes around the
  // path and the single spaces have to match what the worker runs.
  std::u16string line = u"\"";
  line += WireguardExePath();
  line += u"\" /uninstalltunnelservice ";
  line += TunnelName();
  return line;
}

// Built by appending: GCC 12 warns wrongly about a literal joined to a temporary.
std::string Step(const std::string& name) {
  // Adds the global state at the moment of the call to the step's name, for example "tunnel stop
  // desired=0 state=0 stop=0". The three values are read one after another, not as one snapshot,
  // so a step is only exact if nothing else changes them meanwhile.
  std::string text = name;
  text += " desired=";
  text += std::to_string(static_cast<int>(gTunnelDesired.load()));
  text += " state=";
  text += std::to_string(static_cast<int>(gTunnelState.load()));
  text += " stop=";
  text += gStopEvent.IsSet() ? "1" : "0";
  return text;
}

// The tunnel service's stop control, seen on its way to the sim service manager.
class ScmProbe final : public platform::ServiceManagerPort {
 public:
  ScmProbe(sim::SimServiceManager& inner, Trace& trace) : inner_(inner), trace_(trace) {}
  bool OpenManager(std::uint32_t a, platform::ScHandleValue& m, std::uint32_t& e) override {
    return inner_.OpenManager(a, m, e);
  }
  bool OpenNamedService(platform::ScHandleValue m, const std::u16string& n, std::uint32_t a,
                        platform::ScHandleValue& s, std::uint32_t& e) override {
    return inner_.OpenNamedService(m, n, a, s, e);
  }
  bool QueryStatus(platform::ScHandleValue s, platform::ServiceStatusProcess& st,
                   std::uint32_t& e) override {
    return inner_.QueryStatus(s, st, e);
  }
  bool ControlStop(platform::ScHandleValue s, std::uint32_t& e) override {
    // Recorded before the call is passed on, so the step shows what had already been changed when
    // the tunnel service was asked to stop. The other calls are forwarded without a trace entry.
    trace_.Add(Step("tunnel stop"));
    return inner_.ControlStop(s, e);
  }
  bool Start(platform::ScHandleValue s, std::uint32_t& e) override { return inner_.Start(s, e); }
  bool EnumQuerySize(platform::ScHandleValue m, std::uint32_t& b, std::uint32_t& e) override {
    return inner_.EnumQuerySize(m, b, e);
  }
  bool Enumerate(platform::ScHandleValue m, std::uint32_t b,
                 std::vector<platform::EnumeratedService>& s, std::uint32_t& e) override {
    return inner_.Enumerate(m, b, s, e);
  }
  void Close(platform::ScHandleValue h) override { inner_.Close(h); }

 private:
  sim::SimServiceManager& inner_;
  Trace& trace_;
};

// Notes when a filter session is opened, which places the work on the block within the order of
// the stop.
class EngineProbe final : public platform::FilterEnginePort {
 public:
  EngineProbe(sim::SimFilterEngine& inner, Trace& trace) : inner_(inner), trace_(trace) {}
  std::uint32_t OpenSession(const platform::FilterSessionOptions& options,
                            std::unique_ptr<platform::FilterSession>& out) override {
    // Taken before the session exists, so the entry appears even if opening it fails.
    trace_.Add(Step("filter session"));
    return inner_.OpenSession(options, out);
  }
  std::uint32_t AppIdFromFileName(const std::u16string& path,
                                  std::vector<std::uint8_t>& appId) override {
    return inner_.AppIdFromFileName(path, appId);
  }

 private:
  sim::SimFilterEngine& inner_;
  Trace& trace_;
};

class ServiceLifecycleTest : public ServiceHostFixture {
 protected:
  ServiceLifecycleTest() { host_.SetStartedByServiceManager(true); }

  // A failed ASSERT in here returns from this helper only. The calling test goes on, so its later
  // checks may fail as a consequence of the first one.
  void StartService() {
    StartProcess({u"veltvpn.exe"});
    ASSERT_TRUE(host_.WaitForState(kServiceRunning, 10000));
    // The line follows the report.
    ASSERT_TRUE(Eventually([this] { return log_.Contains("Service RUNNING."); }));
  }

  std::uint32_t Send(std::uint32_t control) {
    // Starts at a value other than 0, so a control that was never delivered cannot pass for one
    // that the handler answered with success.
    std::uint32_t result = 99;
    EXPECT_TRUE(host_.SendControl(control, result));
    return result;
  }
};

TEST_F(ServiceLifecycleTest, StartReportsStartPendingThenRunning) {
  const ScopedServiceThreadBodiesForTesting bodies({&WorkerUntilStop, &IpcUntilStop});
  StartService();
  const std::vector<ServiceStatusRecord> statuses = host_.Statuses();
  // Exactly two reports are expected. StartService has already waited for the RUNNING state and
  // its log line, so the list is complete when it is copied.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].currentState, kServiceStartPending);
  // A pending state carries a check point and a wait hint, which tell the service manager that
  // progress is being made and how long to allow for it. Once the service is running both have to
  // return to 0.
  EXPECT_EQ(statuses[0].checkPoint, 1u);
  EXPECT_EQ(statuses[0].waitHint, 5000u);
  EXPECT_EQ(statuses[1].currentState, kServiceRunning);
  EXPECT_EQ(statuses[1].checkPoint, 0u);
  EXPECT_EQ(statuses[1].waitHint, 0u);
  for (const ServiceStatusRecord& s : statuses) {
    EXPECT_EQ(s.serviceType, 0x10u);
    // The sum of the Windows accept flags for stop (0x1), shutdown (0x4) and preshutdown (0x100).
    // The same set is expected while the start is still pending.
    EXPECT_EQ(s.controlsAccepted, 0x105u);
    EXPECT_EQ(s.win32ExitCode, 0u);
    EXPECT_EQ(s.serviceSpecificExitCode, 0u);
  }
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Service starting.", "Worker thread started (supervised).",
                                      "IPC thread started.", "Service RUNNING."}));
  EXPECT_EQ(host_.CrashHookInstalls(), 1);
  // Polled, because a thread that has been started need not have reached its body by the time the
  // log line is there.
  EXPECT_TRUE(Eventually([] { return gIpcStarts.load() == 1; }));

  // The crash hook removes the kill switch.
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  host_.RunCrashCleanup();
  EXPECT_TRUE(engine_.Filters().empty());
  EXPECT_TRUE(engine_.Providers().empty());

  EXPECT_EQ(Send(platform::kServiceControlStop), 0u);
  EXPECT_EQ(JoinProcess(), 0);
  EXPECT_EQ(Breadcrumbs().back(), u"04-after-runasservice.txt");
  EXPECT_EQ(Breadcrumb(u"13-dispatch-returned.txt"), Utf16LeBytes(u"dispatcher returned\r\n"));
  EXPECT_EQ(Breadcrumb(u"20-servicemain-enter.txt"), Utf16LeBytes(u"entered ServiceMain\r\n"));
}

// While a connection is wanted a crash leaves the block for the restarted
// service; without one the crash hook opens the network as before.
TEST_F(ServiceLifecycleTest, CrashHookKeepsTheBlockOnlyWhileAConnectionIsWanted) {
  const ScopedServiceThreadBodiesForTesting bodies({&WorkerUntilStop, &IpcUntilStop});
  StartService();
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  // Only the wish is changed here, not the tunnel's state, so the wish alone has to decide what
  // the crash hook does. The same filters serve both halves: the first cleanup must leave them,
  // which gives the second one something to remove.
  gTunnelDesired = TunnelDesired::Connected;
  host_.RunCrashCleanup();
  EXPECT_FALSE(engine_.Filters().empty()) << "a crash while connected keeps the block";
  gTunnelDesired = TunnelDesired::Disconnected;
  host_.RunCrashCleanup();
  EXPECT_TRUE(engine_.Filters().empty());
  EXPECT_EQ(Send(platform::kServiceControlStop), 0u);
  EXPECT_EQ(JoinProcess(), 0);
}

// What the previous run left decides how this one starts; a clean stop always
// leaves a start that is disconnected.
TEST_F(ServiceLifecycleTest, AStartResumesAWantedConnectionOnlyAfterAnUncleanEnd) {
  // Each case describes what an earlier run left on disk: whether a wish was recorded, its value,
  // and whether a clean stop followed. With recordWish false the value of wanted is not used. Only
  // a recorded wish to be connected without a clean stop after it leads to a resume.
  struct Case {
    const char* name;
    bool recordWish;
    bool wanted;
    bool cleanStop;
    bool resumes;
  } cases[] = {
      {"crash while connected", true, true, false, true},
      {"clean stop while connected", true, true, true, false},
      {"crash while disconnected", true, false, false, false},
      {"first start", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These globals outlive a case. Without the reset, the connected wish of a resumed case could
    // be mistaken for a resume in the next one.
    gTunnelDesired = TunnelDesired::Disconnected;
    gTunnelState = TunnelState::Disconnected;
    // Removes the records of the case before, so that each start is decided by its own row. The
    // first-start case depends on finding nothing here.
    std::filesystem::remove_all(std::filesystem::path(root_.paths().dataRoot));
    if (c.recordWish) {
      ASSERT_TRUE(RecordConnectionWanted(c.wanted));
    }
    if (c.cleanStop) {
      ASSERT_TRUE(RecordCleanStop());
    }
    // The log covers all cases, so only the difference counts: the first case has to add one line,
    // and the later ones none even though that line is still there.
    const std::size_t resumeLinesBefore = log_.CountStartingWith("Service: resuming");
    sim::SimServiceHost host;  // a fresh service manager's start per case
    host.SetStartedByServiceManager(true);
    const platform::ScopedPortOverride<platform::ServiceHostPort> useHost(host);
    const ScopedServiceThreadBodiesForTesting bodies({&WorkerUntilStop, &IpcUntilStop});
    std::thread process([] { EXPECT_EQ(wmain({u"veltvpn.exe"}), 0); });
    ASSERT_TRUE(host.WaitForState(kServiceRunning, 10000));
    EXPECT_EQ(gTunnelDesired.load(),
              c.resumes ? TunnelDesired::Connected : TunnelDesired::Disconnected);
    // A resumed start is Connecting, not Connected. The replaced worker body does no tunnel work,
    // so the value seen is the one that the start itself has set.
    EXPECT_EQ(gTunnelState.load(), c.resumes ? TunnelState::Connecting : TunnelState::Disconnected);
    EXPECT_EQ(log_.CountStartingWith("Service: resuming") - resumeLinesBefore, c.resumes ? 1u : 0u);
    std::uint32_t result = 99;
    EXPECT_TRUE(host.SendControl(platform::kServiceControlStop, result));
    process.join();
    // Asked only after the join, when the stop has been fully handled. This matters most for the
    // case that did resume: its wish was to be connected, and the STOP just sent has to cancel
    // that for the next start.
    EXPECT_FALSE(TakeResumeDecision()) << "after the clean stop the next start is disconnected";
  }
}

TEST_F(ServiceLifecycleTest, InterrogateAndUnknownControlsOnlyLog) {
  const ScopedServiceThreadBodiesForTesting bodies({&WorkerUntilStop, &IpcUntilStop});
  StartService();
  gTunnelDesired = TunnelDesired::Connected;
  // Marks the end of the start-up lines, so that the comparison below sees just what the two
  // controls added.
  const std::size_t linesBefore = log_.Lines().size();
  EXPECT_EQ(Send(platform::kServiceControlInterrogate), 0u);
  EXPECT_EQ(Send(200), 0u);
  const std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore),
                               lines.end()),
      (std::vector<std::string>{"ServiceCtrlHandlerEx: ctrl=4", "ServiceCtrlHandlerEx: ctrl=200"}));
  // Still the two reports from the start: an interrogate is answered with 0 and causes no new
  // status report.
  EXPECT_EQ(host_.Statuses().size(), 2u);
  EXPECT_EQ(gTunnelDesired.load(), TunnelDesired::Connected);
  EXPECT_FALSE(gStopEvent.IsSet());
  EXPECT_EQ(Send(platform::kServiceControlStop), 0u);
  EXPECT_EQ(JoinProcess(), 0);
}

// STOP, SHUTDOWN and PRESHUTDOWN all stop in the same order.
TEST_F(ServiceLifecycleTest, StopControlRunsItsStepsInOrder) {
  for (const std::uint32_t control :
       {platform::kServiceControlStop, platform::kServiceControlShutdown,
        platform::kServiceControlPreshutdown}) {
    SCOPED_TRACE(control);
    // A fresh host for each control, used instead of the fixture's, keeps the status list at the
    // four reports of a single run.
    sim::SimServiceHost host;
    host.SetStartedByServiceManager(true);
    Trace trace;
    // The probes wrap the fixture's sims rather than replace them, so calls still take effect
    // there. The overrides below are nested over the fixture's own and end with each round of the
    // loop.
    ScmProbe scm(scm_, trace);
    EngineProbe engine(engine_, trace);
    const platform::ScopedPortOverride<platform::ServiceHostPort> useHost(host);
    const platform::ScopedPortOverride<platform::ServiceManagerPort> useScm(scm);
    const platform::ScopedPortOverride<platform::FilterEnginePort> useEngine(engine);
    // Status reports go into the same trace as the probed calls, which is what makes their order
    // comparable. The number in the step is the Windows state: 2 start pending, 4 running, 3 stop
    // pending, 1 stopped.
    host.OnStatus([&trace](const ServiceStatusRecord& s) {
      trace.Add(Step("status " + std::to_string(s.currentState)));
    });
    const ScopedServiceThreadBodiesForTesting bodies({&WorkerUntilStop, &IpcUntilStop});
    // The tunnel service has to be running, or the stop would have nothing to stop and the trace
    // would lack that step.
    scm_.Install(kTunnelService, Installed{kServiceRunning, 1000, 0, false});
    gTunnelDesired = TunnelDesired::Connected;
    gTunnelState = TunnelState::Connected;
    // Read before the start, because a whole run with one stop has to advance the epoch by exactly
    // one.
    const std::uint64_t epoch = gConnectionEpoch.load();

    std::thread process([] { EXPECT_EQ(wmain({u"veltvpn.exe"}), 0); });
    ASSERT_TRUE(host.WaitForState(kServiceRunning, 10000));
    std::uint32_t result = 99;
    ASSERT_TRUE(host.SendControl(control, result));
    EXPECT_EQ(result, 0u);
    process.join();

    EXPECT_EQ(gConnectionEpoch.load(), epoch + 1);
    EXPECT_EQ(scm_.State(kTunnelService), kServiceStopped);
    const std::vector<std::string> steps = trace.Steps();
    // A lower bound, since more filter sessions may follow the first. The last step is checked
    // through back() for that reason.
    ASSERT_GE(steps.size(), 5u);
    // Before the stop event is created its state is left from earlier runs.
    EXPECT_EQ(steps[0].rfind("status 2 desired=1 state=2 stop=", 0), 0u) << steps[0];
    EXPECT_EQ(steps[1], "status 4 desired=1 state=2 stop=0");
    // The stop is reported as pending while the wish and the state are still untouched, so the
    // service manager hears of it before the slower work begins.
    EXPECT_EQ(steps[2], "status 3 desired=1 state=2 stop=0");
    // The wish and the state are cleared before the tunnel service is asked to stop, and the stop
    // event is set only afterwards. Swapping any of these steps changes one of the digits in this
    // text.
    EXPECT_EQ(steps[3], "tunnel stop desired=0 state=0 stop=0");
    // The filters are touched only after the stop event has been set, which the last digit shows.
    EXPECT_EQ(steps[4], "filter session desired=0 state=0 stop=1");
    EXPECT_EQ(steps.back(), "status 1 desired=0 state=0 stop=1");
    const std::vector<ServiceStatusRecord> statuses = host.Statuses();
    // Start pending, running, stop pending and stopped, in that order, so index 2 is the pending
    // stop and index 3 the final report.
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[2].checkPoint, 1u);
    EXPECT_EQ(statuses[2].waitHint, 5000u);
    EXPECT_EQ(statuses[3].checkPoint, 0u);
    EXPECT_EQ(statuses[3].win32ExitCode, 0u);
    // The supervisor wakes as soon as the event is set, while the handler goes on.
    std::string ctrlLine = "ServiceCtrlHandlerEx: ctrl=";
    ctrlLine += std::to_string(control);
    EXPECT_TRUE(log_.ContainsInOrder({ctrlLine, "ServiceCtrlHandlerEx: STOP/SHUTDOWN received",
                                      "ServiceCtrlHandlerEx: SetEvent(gStopEvent) ok=true GLE=0",
                                      "Service STOPPED."}));
    EXPECT_TRUE(log_.ContainsInOrder({"ServiceCtrlHandlerEx: STOP/SHUTDOWN received",
                                      "ServiceMain: stop event signaled; shutting down.",
                                      "Service STOPPED."}));
    // Clears the tunnel service away, so that the next control starts from a new installation
    // instead of a stopped one.
    scm_.Remove(kTunnelService);
  }
}

TEST_F(ServiceLifecycleTest, StopWithoutAStopEventSaysSo) {
  // The handler is called directly, without a service process. With the stop event gone it still
  // has to answer 0 and clear the wish to be connected, and it logs the absence instead of the
  // result of setting the event.
  CloseStopEvent();
  EXPECT_EQ(ServiceCtrlHandlerEx(platform::kServiceControlStop, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"ServiceCtrlHandlerEx: ctrl=1",
                                                    "ServiceCtrlHandlerEx: STOP/SHUTDOWN received",
                                                    "ServiceCtrlHandlerEx: gStopEvent is NULL"}));
  EXPECT_EQ(gTunnelDesired.load(), TunnelDesired::Disconnected);
}

// The real worker: a throw in its loop is reported and the worker started again.
TEST_F(ServiceLifecycleTest, WorkerThatEndsIsRestartedAtOnce) {
  // A stopped tunnel service that is still installed gives the real worker something to uninstall.
  // The first attempt throws and the second removes it, so its disappearance proves that a second
  // worker ran.
  scm_.Install(kTunnelService, Installed{kServiceStopped});
  process_.SetProgram(Uninstall(), [this](std::size_t run) -> sim::SimProgramResult {
    // Runs are counted from 0, so only the first attempt fails.
    if (run == 0) {
      throw std::runtime_error("first run fails");
    }
    scm_.Remove(kTunnelService);
    return {};
  });
  // Keeps the worker body that is active now, which is the real one, and replaces only the IPC
  // thread.
  const ScopedServiceThreadBodiesForTesting bodies(
      {ActiveServiceThreadBodies().worker, &IpcUntilStop});
  StartService();
  ASSERT_TRUE(Eventually([this] { return !scm_.Exists(kTunnelService); }));
  EXPECT_EQ(diag_.Content(root_.paths().cppExceptionFile), Utf16LeBytes(u"first run fails"));
  EXPECT_EQ(Send(platform::kServiceControlStop), 0u);
  EXPECT_EQ(JoinProcess(), 0);
  // Checks the order and not the full list, because the real worker writes lines of its own in
  // between.
  EXPECT_TRUE(log_.ContainsInOrder({"Worker thread started (supervised).", "Service RUNNING.",
                                    "ServiceMain: worker exited. exitCode=0",
                                    "ServiceMain: restarting worker (stop not requested).",
                                    "Worker thread started (supervised).",
                                    "ServiceMain: stop event signaled; shutting down.",
                                    "Service STOPPED."}));
  // The full stop in the prefix leaves out the "Worker thread started (supervised)." lines, so
  // this counts a different message, expected once for each of the two runs.
  EXPECT_EQ(log_.CountStartingWith("Worker thread started."), 2u);
}

// Sets the stop event the moment the supervisor logs the end of the worker, as
// a stop arriving just then would.
class StopOnWorkerExitLine final : public platform::LogFilePort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    return platform::NativeLogFile().CreateDirectory(path);
  }
  std::uint32_t AppendToFile(const std::u16string& path, const std::string& bytes) override {
    // The event is set before the line is written, and so before the supervisor can go on from its
    // log call. That makes the narrow moment between the end of the worker and the decision to
    // restart it repeatable.
    if (bytes.find("ServiceMain: worker exited.") != std::string::npos) {
      gStopEvent.Set();
    }
    return platform::NativeLogFile().AppendToFile(path, bytes);
  }
};

TEST_F(ServiceLifecycleTest, WorkerThatEndsAfterTheStopIsNotRestarted) {
  StopOnWorkerExitLine logFile;
  const platform::ScopedPortOverride<platform::LogFilePort> useLog(logFile);
  const ScopedServiceThreadBodiesForTesting bodies({&WorkerThatEndsAtOnce, &IpcUntilStop});
  StartProcess({u"veltvpn.exe"});
  // No control is sent: the event set by the log port is all that ends the process.
  EXPECT_EQ(JoinProcess(), 0);
  const std::vector<std::string> lines = log_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ServiceMain: worker exited. exitCode=0");
  EXPECT_EQ(lines.back(), "Service STOPPED.");
  // It was the end of the worker that woke the supervisor, not the event, so this message has to
  // be absent although the event is set by then.
  EXPECT_FALSE(log_.ContainsPrefix("ServiceMain: stop event signaled"));
  EXPECT_FALSE(log_.ContainsPrefix("ServiceMain: restarting worker"));
  EXPECT_EQ(host_.Statuses().back().currentState, kServiceStopped);
}

// Never destroyed: the thread it holds is let go and may outlive the test.
platform::ManualResetEvent& ReleaseStuckIpc() {
  static auto* release = new platform::ManualResetEvent;
  return *release;
}
// The wait has an upper limit in real time, so the thread ends even if the test fails before it
// releases it.
void StuckIpc() { (void)ReleaseStuckIpc().WaitRealMs(60000); }

TEST_F(ServiceLifecycleTest, ShutdownStopsWaitingForAThreadAfterFiveSeconds) {
  // The event is shared by all runs in this process and is left set at the end of the test. If the
  // test is repeated, the thread would otherwise return at once instead of hanging.
  ReleaseStuckIpc().Reset();
  const ScopedServiceThreadBodiesForTesting bodies({&WorkerUntilStop, &StuckIpc});
  StartService();
  EXPECT_EQ(Send(platform::kServiceControlStop), 0u);
  EXPECT_EQ(JoinProcess(), 0);
  // The five seconds are checked as a wait that was asked for, not by measuring time.
  const std::vector<std::uint32_t> waits = clock_.EventWaits();
  EXPECT_NE(std::find(waits.begin(), waits.end(), 5000u), waits.end());
  EXPECT_EQ(host_.Statuses().back().currentState, kServiceStopped);
  EXPECT_TRUE(log_.Contains("Service STOPPED."));
  ReleaseStuckIpc().Set();
}

TEST_F(ServiceLifecycleTest, ThreadsThatCannotStart) {
  // The lines and states are expected beginnings, not complete lists: longer results are cut to
  // their length before comparing. The exit code belongs to the last status report of the run.
  struct Case {
    const char* name;
    std::uint32_t succeed;  // thread starts that work before the failure
    std::vector<std::string> lines;
    std::vector<std::uint32_t> states;
    std::uint32_t lastExitCode;
  };
  // Threads start in the order worker, IPC, restarted worker, so 0, 1 or 2 successful starts make
  // each of them fail in turn. Only a missing worker ends the service. Without the IPC thread it
  // still reaches RUNNING, and its worker is restarted because just one start is made to fail.
  const Case cases[] = {
      {"first worker",
       0,
       {"Service starting.", "CreateThread(worker) failed."},
       {kServiceStartPending, kServiceStopped},
       8},
      {"pipe server",
       1,
       {"Service starting.", "Worker thread started (supervised).", "CreateThread(IPC) failed.",
        "Service RUNNING.", "ServiceMain: worker exited. exitCode=0",
        "ServiceMain: restarting worker (stop not requested).",
        "Worker thread started (supervised)."},
       {kServiceStartPending, kServiceRunning},
       0},
      {"restarted worker",
       2,
       {"Service starting.", "Worker thread started (supervised).", "IPC thread started.",
        "Service RUNNING.", "ServiceMain: worker exited. exitCode=0",
        "ServiceMain: restarting worker (stop not requested).", "CreateThread(worker) failed.",
        "ServiceMain: failed to restart worker; stopping service.", "Service STOPPED."},
       {kServiceStartPending, kServiceRunning, kServiceStopped},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimServiceHost host;
    host.SetStartedByServiceManager(true);
    const platform::ScopedPortOverride<platform::ServiceHostPort> useHost(host);
    // A capture for each case, so that the line indexes count from the beginning of that case's
    // run.
    LogCapture log;
    std::atomic<int> workerRuns{0};
    // The worker lambda captures nothing, so it reaches the counter through this static pointer,
    // which is aimed at the current case's counter each time round.
    static std::atomic<int>* runs = nullptr;
    runs = &workerRuns;
    // The first worker ends at once; a restarted one runs until the stop.
    const ScopedServiceThreadBodiesForTesting bodies(
        {[]() -> std::uint32_t { return (*runs)++ == 0 ? 0 : WorkerUntilStop(); }, &IpcUntilStop});
    const ScopedFailingThreadStartsForTesting failing(c.succeed, 1);
    std::thread process([] { EXPECT_EQ(wmain({u"veltvpn.exe"}), 0); });
    // Cases whose expected states finish with stopped end by themselves. Only the pipe server case
    // needs a STOP, and it waits for all expected lines first, because an earlier stop could
    // prevent the worker's restart.
    if (c.states.back() != kServiceStopped) {
      ASSERT_TRUE(Eventually([&] { return log.Lines().size() >= c.lines.size(); }));
      std::uint32_t result = 0;
      ASSERT_TRUE(host.SendControl(platform::kServiceControlStop, result));
    }
    process.join();
    std::vector<std::string> lines = log.Lines();
    // In the pipe server case the STOP adds lines after the expected ones. They are cut off here,
    // and the loop below limits the states in the same way.
    lines.resize(std::min(lines.size(), c.lines.size()));
    EXPECT_EQ(lines, c.lines);
    const std::vector<ServiceStatusRecord> statuses = host.Statuses();
    std::vector<std::uint32_t> states;
    for (std::size_t i = 0; i < statuses.size() && i < c.states.size(); ++i) {
      states.push_back(statuses[i].currentState);
    }
    EXPECT_EQ(states, c.states);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().currentState, kServiceStopped);
    EXPECT_EQ(statuses.back().win32ExitCode, c.lastExitCode);
    // The stop event has to be gone after every way of ending, including the start that failed
    // before RUNNING.
    EXPECT_FALSE(StopEventExists());
  }
}

}  // namespace
}  // namespace veltvpn::testing
