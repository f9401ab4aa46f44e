/*
 * Drives the worker loop through passes with no connection wanted and checks what it clears away,
 * logs and stores. Most tests plant state first, then let the worker run on its own thread against
 * simulated facilities and a virtual clock. The clock's wait observer is the hook: it runs on the
 * worker's thread at each wait, so a test can sample or change state there and set the stop event.
 * Results are read after the join. The last two tests cover the back-off arithmetic, by calling it
 * directly, and exceptions thrown inside the loop.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/breadcrumbs.h"
#include "base/protected_file.h"
#include "config/limits.h"
#include "config/paths.h"
#include "netenforce/ipv4_text.h"
#include "netenforce/kill_switch.h"
#include "netenforce/split_tunnel_routes.h"
#include "worker_fixture.h"

namespace veltvpn::testing {
namespace {

using Installed = sim::SimServiceManager::ServiceSetup;

class WorkerIdleTest : public WorkerFixture {
 protected:
  // Stores text as the protected split list, in UTF-16LE and under the description the service
  // uses. A failed ASSERT returns from this helper only, so the calling test runs on, though
  // marked failed.
  void ProtectSplitList(const std::u16string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_.paths().dataRoot));
    ASSERT_TRUE(ProtectToFile(root_.paths().splitTunnelListFile, Utf16LeBytes(text),
                              kSplitListDescription));
  }

  // Stops the worker at its n-th idle poll.
  void RunIdlePasses(int passes) {
    int polls = 0;
    // The && keeps waits of other lengths from being counted. RunWorkerUntil joins the worker
    // before it returns, so the local counter outlives the worker's use of it.
    RunWorkerUntil(
        [&polls, passes](std::uint32_t ms) { return IsIdlePoll(ms) && ++polls == passes; });
  }
};

// Plants the remains of a dead run (filters, a running tunnel service, an owned host route, a
// Connected state) and expects the worker to clear them all with a single uninstall command.
TEST_F(WorkerIdleTest, FirstPassIsIdleAndRemovesWhatWasLeftBehind) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  ASSERT_FALSE(engine_.Filters().empty());
  scm_.Install(kTunnelService, Installed{platform::kServiceRunning});
  // The simulated uninstall has to remove the service itself, because later passes decide by what
  // is still installed.
  process_.SetProgram(UninstallCommand(), [this](std::size_t) {
    scm_.Remove(kTunnelService);
    return sim::SimProgramResult{};
  });
  // The fixture starts at Disconnected, so without this line the state check at the end would pass
  // even if the worker never wrote the state.
  gTunnelState = TunnelState::Connected;
  routing_.AddAdapter(u"eth0", 2);
  platform::ForwardRow leftover = routing_.InitializeForwardRow();
  ASSERT_TRUE(ParseIpv4Text(u"192.0.2.50", leftover.destination));
  ASSERT_TRUE(ParseIpv4Text(u"192.168.7.1", leftover.nextHop));
  leftover.prefixLength = 32;
  leftover.interfaceIndex = 2;
  leftover.ownedByService = true;
  routing_.AddRow(leftover);
  routing_.AddRoute(u"192.0.2.51", 32, u"192.168.7.1", 2, 5);

  // Three passes rather than one, so that a repeated uninstall would show up as a second entry in
  // Runs().
  RunIdlePasses(3);

  // Bypass routes of a run that died go; routes of others stay.
  EXPECT_TRUE(routing_.HostRoutes(u"192.0.2.50").empty());
  EXPECT_EQ(routing_.HostRoutes(u"192.0.2.51").size(), 1u);
  EXPECT_TRUE(log_.Contains("SplitTunnelV1: removed leftover bypass route 192.0.2.50"));

  // workerResult_ starts at 99, so 0 can only come from WorkerLoop returning.
  EXPECT_EQ(workerResult_, 0u);
  EXPECT_TRUE(engine_.Filters().empty());
  EXPECT_TRUE(engine_.Providers().empty());
  EXPECT_FALSE(scm_.Exists(kTunnelService));
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
  // With nothing installed the later passes know the outcome and launch nothing.
  EXPECT_EQ(process_.Runs(), std::vector<std::u16string>{UninstallCommand()});
  EXPECT_EQ(Backoffs(), std::vector<std::uint32_t>{});
  EXPECT_TRUE(log_.ContainsInOrder({"SplitTunnelV1: runtime source=empty", "  domains count=0",
                                    "  ips count=0", "SplitTunnelV1: effective bypass IPv4 count=0",
                                    "Worker thread started.", "Worker: top."}));
  const std::vector<std::string> lines = log_.Lines();
  const auto top = std::find(lines.begin(), lines.end(), "Worker: top.");
  ASSERT_NE(top, lines.end());
  // Guards top[1] and top[2] below, which index forward from the iterator. They pin the two lines
  // directly after "Worker: top.", which is stricter than ContainsInOrder.
  ASSERT_GE(lines.end() - top, 3);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test; the
  // size check then requires some text after it.
  EXPECT_EQ(top[1].rfind("BuildID: ", 0), 0u) << top[1];
  EXPECT_GT(top[1].size(), std::string("BuildID: ").size());
  EXPECT_EQ(top[2], "SplitTunnelV1: enabled=true, dry_run=false");

  const config::Paths& p = root_.paths();
  EXPECT_EQ(diag_.Content(config::JoinPath(p.dataRoot, u"after_entered.txt")),
            Utf16LeBytes(u"after entered\n"));
  EXPECT_EQ(diag_.Content(config::JoinPath(p.dataRoot, u"step1.txt")), Utf16LeBytes(u"in try\n"));
}

TEST_F(WorkerIdleTest, StartLogsTheSplitListAndStoresTheEffectiveList) {
  std::filesystem::create_directories(std::filesystem::path(root_.paths().dataRoot));
  ASSERT_TRUE(ProtectToFile(root_.paths().splitTunnelListFile,
                            Utf16LeBytes(u"[domains]\r\nb.example\r\na.example\r\n"
                                         u"[ips]\r\n192.0.2.9\r\n198.51.100.2\r\n"),
                            kSplitListDescription));
  resolver_.SetAnswer(u"a.example", {u"198.51.100.2", u"192.0.2.1"});
  // A failed lookup counts as 0 addresses and must not cost the list its other entries.
  resolver_.SetFailure(u"b.example", 11001);
  host_.SetSocketsStartupResult(10091);

  RunIdlePasses(1);

  EXPECT_TRUE(log_.ContainsInOrder({
      "WSAStartup failed rc=10091; continuing without Winsock DNS bootstrap support",
      "SplitTunnelV1: runtime source=encrypted",
      "  domains count=2",
      "    domain: a.example",
      "    domain: b.example",
      "  ips count=2",
      "    ip: 192.0.2.9",
      "    ip: 198.51.100.2",
      "SplitTunnelV1: resolve a.example -> 2 IPs",
      "SplitTunnelV1: resolve b.example -> 0 IPs",
      "SplitTunnelV1: effective bypass IPv4 count=3",
      "  bypass4: 192.0.2.1",
      "  bypass4: 192.0.2.9",
      "  bypass4: 198.51.100.2",
      "Worker thread started.",
  }));
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  EXPECT_EQ(gSplitBypassEffective,
            (std::vector<std::u16string>{u"192.0.2.1", u"192.0.2.9", u"198.51.100.2"}));
}

// Routes nobody connected for (a refresh asked for while idle, a worker that
// ended without its teardown) do not outlive the next idle sweep, a whole idle
// wait later.
TEST_F(WorkerIdleTest, IdlePassesRemoveBypassRoutesOfNoConnection) {
  routing_.AddAdapter(u"eth0", 2);
  routing_.AddRoute(u"0.0.0.0", 0, u"192.168.7.1", 2, 10);
  {
    // The inner scope releases the mutex before the routes are applied; a std::mutex cannot be
    // locked twice by one thread.
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    gSplitBypassEffective = {u"192.0.2.60"};
  }
  ASSERT_TRUE(ApplyEffectiveSplitTunnelRoutes({}));
  ASSERT_EQ(routing_.HostRoutes(u"192.0.2.60").size(), 1u);
  gSplitRoutesInstalled = true;

  std::vector<std::size_t> routesAtPoll;
  std::vector<std::uint64_t> ticksAtPoll;
  RunWorkerUntil([&](std::uint32_t ms) {
    if (!IsIdlePoll(ms)) {
      return false;
    }
    routesAtPoll.push_back(routing_.HostRoutes(u"192.0.2.60").size() +
                           routing_.HostRoutes(u"192.0.2.61").size());
    ticksAtPoll.push_back(clock_.TickCountMs());
    if (routesAtPoll.size() == 1) {
      // What the account methods' refresh does while no tunnel is up.
      ProtectSplitList(u"[ips]\r\n192.0.2.61\r\n");
      RefreshSplitTunnelRoutes();
      // Proves the route really was added; otherwise the 0 at the next poll would show nothing.
      EXPECT_EQ(routing_.HostRoutes(u"192.0.2.61").size(), 1u);
    }
    return routesAtPoll.size() == 2;
  });
  EXPECT_EQ(routesAtPoll, (std::vector<std::size_t>{0, 0}))
      << "swept at the first idle pass and at the next";
  ASSERT_EQ(ticksAtPoll.size(), 2u);
  EXPECT_EQ(ticksAtPoll[1] - ticksAtPoll[0], config::kIdleWaitMs)
      << "the next sweep follows a whole idle wait";
  EXPECT_FALSE(gSplitRoutesInstalled);
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  EXPECT_TRUE(gSplitBypassApplied.empty());
}

// Filters someone applied after the start-up sweep (a connect that ended
// half-way, another caller of the kill switch) go with the next idle sweep.
TEST_F(WorkerIdleTest, IdlePassesRemoveFiltersAppliedWhileIdle) {
  std::vector<std::size_t> filtersAtPoll;
  std::vector<std::uint64_t> ticksAtPoll;
  RunWorkerUntil([&](std::uint32_t ms) {
    if (!IsIdlePoll(ms)) {
      return false;
    }
    filtersAtPoll.push_back(engine_.Filters().size());
    ticksAtPoll.push_back(clock_.TickCountMs());
    // The filters go in after the first count is taken, so the second count is the one that tests
    // the sweep.
    if (filtersAtPoll.size() == 1) {
      EXPECT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
      EXPECT_FALSE(engine_.Filters().empty());
    }
    return filtersAtPoll.size() == 2;
  });
  ASSERT_EQ(filtersAtPoll.size(), 2u);
  EXPECT_EQ(filtersAtPoll.front(), 0u);
  EXPECT_EQ(filtersAtPoll.back(), 0u) << "the next sweep removes them";
  EXPECT_EQ(ticksAtPoll[1] - ticksAtPoll[0], config::kIdleWaitMs)
      << "the next sweep follows a whole idle wait";
  EXPECT_TRUE(engine_.Providers().empty());
}

// The idle wait is long, yet a Connect (as the control API writes it) or a stop
// ends it at once: no virtual time passes in it after the request.
TEST_F(WorkerIdleTest, IdleWaitEndsAtOnceOnAConnectOrAStop) {
  struct Case {
    const char* name;
    bool connect;
  };
  for (const Case c : {Case{"connect", true}, Case{"stop", false}}) {
    // The connect round leaves the stop event set and the state at Connecting, so each round
    // starts afresh.
    CreateStopEvent();
    ResetSharedTunnelState();
    // The clock's list of waits grows across both rounds, so counts are compared with this
    // starting size.
    const std::size_t waitsBefore = clock_.EventWaits().size();
    std::uint64_t requestedAt = 0;
    std::uint64_t nextWaitAt = 0;
    // Holds the total slept at the request first, then the difference from it at the next wait.
    std::uint64_t sleptBetween = 0;
    int idlePolls = 0;
    clock_.SetWaitObserver([&](std::uint32_t ms) {
      // requestedAt doubles as the flag that the request was made, so it relies on a non-zero tick
      // at the first idle poll; the ASSERT_NE after the run checks that.
      if (requestedAt != 0) {
        // The first wait after the request: the connection's back-off (no
        // session here), not another idle poll.
        nextWaitAt = clock_.TickCountMs();
        sleptBetween = clock_.TotalSleptMs() - sleptBetween;
        gStopEvent.Set();
        return;
      }
      if (IsIdlePoll(ms) && ++idlePolls == 1) {
        requestedAt = clock_.TickCountMs();
        sleptBetween = clock_.TotalSleptMs();
        if (c.connect) {
          // The wish is written before the event that announces it, so whoever the event wakes
          // finds the wish in place.
          RequestConnect();
          gTunnelRequestEvent.Set();
        } else {
          gStopEvent.Set();
        }
      }
    });
    StartWorker();
    JoinWorker();
    // The observer holds references to this round's locals, so it must go before they do.
    clock_.SetWaitObserver({});
    ASSERT_NE(requestedAt, 0u) << c.name;
    const std::vector<std::uint32_t> waits = clock_.EventWaits();
    if (c.connect) {
      // Exactly two waits: the idle poll that was cut short and the first back-off.
      ASSERT_EQ(waits.size(), waitsBefore + 2) << c.name;
      EXPECT_EQ(waits.back(), 1000u) << c.name << ": the first back-off of the connection";
      // The bootstrap's own pauses (its name lookups) are the only time between.
      EXPECT_EQ(nextWaitAt - requestedAt, sleptBetween)
          << c.name << ": the idle wait ended at the request";
      EXPECT_EQ(gTunnelState.load(), TunnelState::Connecting) << c.name;
    } else {
      // Only the idle poll itself: after a stop the worker must not begin another wait.
      EXPECT_EQ(waits.size(), waitsBefore + 1) << c.name;
      EXPECT_EQ(clock_.TickCountMs(), requestedAt) << c.name << ": the idle wait ended at the stop";
    }
  }
}

// BackoffWait takes the delay by reference, waits that long, and then raises it for the next
// attempt.
TEST_F(WorkerIdleTest, BackoffDoublesOnTimeoutUpToTheCapAndHoldsWhenStopped) {
  struct Case {
    std::uint32_t before;
    bool stopped;
    std::uint32_t after;
  };
  // The next delay is twice the old one, at most 30000: 8000 gives 16000, while 16000 would give
  // 32000 and is cut to 30000. With the stop event set, 4000 stays 4000.
  const Case cases[] = {
      {1000, false, 2000},   {8000, false, 16000},  {16000, false, 30000},
      {20000, false, 30000}, {30000, false, 30000}, {4000, true, 4000},
  };
  for (const Case& c : cases) {
    CreateStopEvent();
    if (c.stopped) {
      gStopEvent.Set();
    }
    clock_.ClearSleeps();
    const std::uint64_t ticks = clock_.TickCountMs();
    std::uint32_t backoff = c.before;
    BackoffWait(backoff);
    EXPECT_EQ(backoff, c.after) << c.before << (c.stopped ? " stopped" : "");
    // The time waited is the delay before doubling, and none at all when the stop is already set.
    EXPECT_EQ(clock_.TickCountMs() - ticks, c.stopped ? 0u : c.before);
  }
}

// A throw anywhere in the loop ends the worker with a report and result 0.
TEST_F(WorkerIdleTest, ExceptionInTheLoopWritesTheMarkerAndReturns) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::u16string marker;
    std::string text;
  };
  const config::Paths& p = root_.paths();
  // The first text holds the UTF-8 bytes C3 A9, which must reach the marker file as the single
  // UTF-16 unit 00E9. The thrown int is no std::exception, so it takes the path for unknown
  // exceptions, with its own file and fixed text.
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("bad \xc3\xa9vent"); }, p.cppExceptionFile,
       Utf16LeBytes(u"bad \u00e9vent")},
      {"other", [] { throw 42; }, p.cppExceptionUnknownFile,
       Utf16LeBytes(u"unknown exception caught\n")},
  };
  for (const Case& c : cases) {
    CreateStopEvent();
    // An installed service makes the worker run the uninstall command, and that is where the
    // exception is raised.
    scm_.Install(kTunnelService, Installed{platform::kServiceStopped});
    process_.SetProgram(UninstallCommand(), [&c](std::size_t) -> sim::SimProgramResult {
      c.thrower();
      return {};
    });
    // Nothing here sets the stop event, so the join returns only if the exception itself ends the
    // loop.
    StartWorker();
    JoinWorker();
    EXPECT_EQ(workerResult_, 0u) << c.name;
    EXPECT_FALSE(gStopEvent.IsSet()) << c.name << ": the worker ended on its own";
    EXPECT_EQ(diag_.Content(c.marker), c.text) << c.name;
  }
  EXPECT_FALSE(log_.ContainsPrefix("unknown exception"));
}

}  // namespace
}  // namespace veltvpn::testing
