/*
 * Runs the process entry with the console switch on a thread of its own and raises console control
 * events at a simulated host. Each round takes a fresh host and log, and waits until the handler
 * is set and the worker has logged its first loop line before it raises an event, so that no round
 * races the start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_host_fixture.h"

namespace veltvpn::testing {
namespace {

class ConsoleModeTest : public ServiceHostFixture {};

TEST_F(ConsoleModeTest, CtrlEventsStopTheWorkerAndOthersAreDeclined) {
  struct Case {
    std::uint32_t stopEvent;
  };
  for (const std::uint32_t stopEvent :
       {platform::kCtrlCEvent, platform::kCtrlBreakEvent, platform::kCtrlCloseEvent}) {
    SCOPED_TRACE(stopEvent);
    sim::SimServiceHost host;
    const platform::ScopedPortOverride<platform::ServiceHostPort> useHost(host);
    LogCapture log;
    std::thread process([] { EXPECT_EQ(wmain({u"veltvpn.exe", u"--console"}), 0); });
    ASSERT_TRUE(Eventually([&host] { return host.ConsoleHandlerSet(); }));
    ASSERT_TRUE(Eventually([&log] { return log.Contains("Worker: top."); }));

    // The declined events go first because the accepted one ends the run. The stop event must
    // still be clear after them, otherwise the later stop would prove nothing.
    EXPECT_FALSE(host.RaiseConsoleEvent(platform::kCtrlLogoffEvent));
    EXPECT_FALSE(host.RaiseConsoleEvent(platform::kCtrlShutdownEvent));
    EXPECT_FALSE(gStopEvent.IsSet());
    EXPECT_FALSE(log.ContainsPrefix("Console Ctrl event"));

    EXPECT_TRUE(host.RaiseConsoleEvent(stopEvent));
    process.join();
    EXPECT_TRUE(log.ContainsInOrder(
        {"Console mode: starting (not under SCM). Press Ctrl+C to stop.", "Worker thread started.",
         "Console Ctrl event: stopping.", "Console mode: exited."}));
    // No control API, no crash hooks, no supervision in console mode.
    EXPECT_EQ(host.CrashHookInstalls(), 0);
    EXPECT_TRUE(host.Statuses().empty());
    EXPECT_FALSE(log.ContainsPrefix("IPC thread"));
    EXPECT_FALSE(log.ContainsPrefix("ServiceMain:"));
  }
}

}  // namespace
}  // namespace veltvpn::testing
