/*
 * Calls the process entry on the test's own thread and tells which way it went by the breadcrumb
 * files, the log and the return code. The worker body ends at once, so a console run comes back
 * without a stop. Unless a test says otherwise, the sim host acts as if no service manager had
 * started the process: the dispatcher fails with 1063 and the entry falls back to console mode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_host_fixture.h"

namespace veltvpn::testing {
namespace {

using Names = std::vector<std::u16string>;

const Names kConsolePath = {u"01-wmain-enter.txt", u"02-wmain-console.txt"};
// This is the order of writing, not of the numbers: 04 and 05 come after 12 because the entry
// writes them once RunAsService has returned.
const Names kFallbackPath = {u"01-wmain-enter.txt",        u"03-before-runasservice.txt",
                             u"10-runasservice-enter.txt", u"11-before-dispatch.txt",
                             u"12-dispatch-failed.txt",    u"04-after-runasservice.txt",
                             u"05-fallback-console.txt"};

class ProcessEntryTest : public ServiceHostFixture {
 protected:
  // A member, so that the bodies stay swapped for the whole test. A worker that waited for the
  // stop event would block the direct calls of wmain.
  ScopedServiceThreadBodiesForTesting bodies_{{&WorkerThatEndsAtOnce, &IpcUntilStop}};
};

TEST_F(ProcessEntryTest, OnlyTheExactFirstArgumentChoosesConsoleMode) {
  struct Case {
    std::vector<std::u16string> argv;
    Names breadcrumbs;
  };
  // Only index 1 counts, compared with case and spaces. A lone "--console" sits at index 0, where
  // the program name belongs, and so falls back.
  const Case cases[] = {
      {{u"veltvpn.exe", u"--console"}, kConsolePath},
      {{u"veltvpn.exe", u"--console", u"more"}, kConsolePath},
      {{u"veltvpn.exe", u"--Console"}, kFallbackPath},
      {{u"veltvpn.exe", u"--CONSOLE"}, kFallbackPath},
      {{u"veltvpn.exe", u"--console2"}, kFallbackPath},
      {{u"veltvpn.exe", u" --console"}, kFallbackPath},
      {{u"veltvpn.exe", u"x", u"--console"}, kFallbackPath},
      {{u"veltvpn.exe"}, kFallbackPath},
      {{u"--console"}, kFallbackPath},
  };
  for (const Case& c : cases) {
    // A new set for each case keeps the written order to this run alone. The stage directory has
    // to be registered with it, or no breadcrumb is written.
    sim::SimDiagnosticFiles diag;
    diag.AddTrustedDirectory(root_.paths().stageDir);
    const platform::ScopedPortOverride<platform::DiagnosticFilePort> use(diag);
    EXPECT_EQ(wmain(c.argv), 0);
    Names names;
    for (const std::u16string& path : diag.WrittenOrder()) {
      names.push_back(path.substr(root_.paths().stageDir.size()));
    }
    EXPECT_EQ(names, c.breadcrumbs) << std::string(c.argv.back().begin(), c.argv.back().end());
  }
  // Console mode ran every time, the service main never.
  EXPECT_EQ(log_.CountStartingWith("Console mode: starting (not under SCM). Press Ctrl+C to stop."),
            std::size(cases));
  // The fixture's log and host span all nine cases, so both counts must come to nine.
  EXPECT_EQ(log_.CountStartingWith("Console mode: exited."), std::size(cases));
  EXPECT_TRUE(host_.Statuses().empty());
}

TEST_F(ProcessEntryTest, FallbackBreadcrumbsCarryTheDispatcherCode) {
  EXPECT_EQ(wmain({u"veltvpn.exe"}), 0);
  EXPECT_EQ(Breadcrumbs(), kFallbackPath);
  EXPECT_EQ(Breadcrumb(u"01-wmain-enter.txt"), Utf16LeBytes(u"entered wmain\r\n"));
  EXPECT_EQ(Breadcrumb(u"03-before-runasservice.txt"), Utf16LeBytes(u"before RunAsService\r\n"));
  EXPECT_EQ(Breadcrumb(u"10-runasservice-enter.txt"), Utf16LeBytes(u"entered RunAsService\r\n"));
  EXPECT_EQ(Breadcrumb(u"11-before-dispatch.txt"),
            Utf16LeBytes(u"before StartServiceCtrlDispatcherW\r\n"));
  EXPECT_EQ(Breadcrumb(u"12-dispatch-failed.txt"),
            Utf16LeBytes(u"StartServiceCtrlDispatcherW failed, GLE=1063\r\n"));
  EXPECT_EQ(Breadcrumb(u"04-after-runasservice.txt"), Utf16LeBytes(u"RunAsService rc=1063\r\n"));
  EXPECT_EQ(Breadcrumb(u"05-fallback-console.txt"), Utf16LeBytes(u"fallback to console\r\n"));
}

TEST_F(ProcessEntryTest, OtherDispatcherErrorsEndTheProcessWithTheCode) {
  // Unlike 1063, code 5 does not lead to the console: there is no 05 breadcrumb, the log stays
  // empty and the entry returns the 5 itself.
  host_.SetStartedByServiceManager(false, 5);
  EXPECT_EQ(wmain({u"veltvpn.exe"}), 5);
  EXPECT_EQ(Breadcrumbs(), (Names{u"01-wmain-enter.txt", u"03-before-runasservice.txt",
                                  u"10-runasservice-enter.txt", u"11-before-dispatch.txt",
                                  u"12-dispatch-failed.txt", u"04-after-runasservice.txt"}));
  EXPECT_EQ(Breadcrumb(u"04-after-runasservice.txt"), Utf16LeBytes(u"RunAsService rc=5\r\n"));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ProcessEntryTest, MissingStageDirectoryChangesNothingButTheBreadcrumbs) {
  sim::SimDiagnosticFiles untrusted;
  const platform::ScopedPortOverride<platform::DiagnosticFilePort> use(untrusted);
  EXPECT_EQ(wmain({u"veltvpn.exe"}), 0);
  EXPECT_TRUE(untrusted.WrittenOrder().empty());
  EXPECT_TRUE(log_.Contains("Console mode: exited."));
}

TEST_F(ProcessEntryTest, FailedHandlerRegistrationReportsNothing) {
  host_.SetStartedByServiceManager(true);
  // The dispatcher succeeds here, so 20 and 13 are written and the return code is 0. Only the
  // registration inside ServiceMain fails, which ends it before any status, crash hook or log
  // line.
  host_.FailRegistration(1083);
  EXPECT_EQ(wmain({u"veltvpn.exe"}), 0);
  EXPECT_TRUE(host_.Statuses().empty());
  EXPECT_EQ(host_.CrashHookInstalls(), 0);
  EXPECT_EQ(Breadcrumbs(), (Names{u"01-wmain-enter.txt", u"03-before-runasservice.txt",
                                  u"10-runasservice-enter.txt", u"11-before-dispatch.txt",
                                  u"20-servicemain-enter.txt", u"13-dispatch-returned.txt",
                                  u"04-after-runasservice.txt"}));
  EXPECT_EQ(Breadcrumb(u"04-after-runasservice.txt"), Utf16LeBytes(u"RunAsService rc=0\r\n"));
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace veltvpn::testing
