// The shipped daemon as a child process: systemd's notify protocol, SIGTERM as
// the stop, console mode with SIGINT, and the filters of a killed daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/breadcrumbs.h"
#include "daemon_lab.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {
namespace {

// Bounds that only keep a broken daemon from hanging the suite.
constexpr int kStartMs = 20000;
constexpr int kStopMs = 20000;

// Gives each test a fresh lab. testLog_ is declared first and so destroyed last, which keeps it
// capturing while the lab is made and taken down.
class DaemonTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running.
  void SetUp() override {
    if (!lab_.unavailable().empty()) {
      GTEST_SKIP() << lab_.unavailable();
    }
  }

  std::string Breadcrumb(const char* name) const { return ReadAll(lab_.StageDir() / name); }
  std::vector<std::string> BreadcrumbNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(lab_.StageDir())) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to be comparable with the
    // lists written in name order.
    std::sort(names.begin(), names.end());
    return names;
  }

  LogCapture testLog_;  // lines the test itself causes stay out of the daemon's log
  DaemonLab lab_;
};

TEST_F(DaemonTest, UnderSystemdReportsReadyAndStopsOnSigterm) {
  const pid_t pid = lab_.Start(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(lab_.WaitForNotify("READY=1", kStartMs)) << lab_.Log();
  // The wait has succeeded, so there is at least one message. The start must be announced before
  // readiness.
  EXPECT_EQ(lab_.notifications().front(), "STATUS=Starting");
  // Readiness alone does not show that the worker has reached its loop; waiting for this line lets
  // the stop meet a running worker.
  ASSERT_TRUE(lab_.WaitForLog("Worker: top.", kStartMs)) << lab_.Log();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(lab_.WaitExit(pid, status, kStopMs)) << lab_.Log();
  EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << lab_.Log();
  // The signal has to be handled as a stop request: a normal exit with 0, not death by SIGTERM.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The daemon has ended, but what it sent still lies in the test's socket.
  ASSERT_TRUE(lab_.WaitForNotify("STATUS=Stopped", 1000));
  // With a bound of 0 only messages already read are searched, so STOPPING=1 must have come no
  // later than STATUS=Stopped.
  EXPECT_TRUE(lab_.WaitForNotify("STOPPING=1", 0));

  const std::string log = lab_.Log();
  // Checks that each line is present as a whole message; their order is not compared.
  for (const char* line :
       {"Service starting.", "Worker thread started (supervised).", "IPC thread started.",
        "Service RUNNING.", "ServiceCtrlHandlerEx: ctrl=1",
        "ServiceCtrlHandlerEx: STOP/SHUTDOWN received",
        "ServiceCtrlHandlerEx: SetEvent(gStopEvent) ok=true GLE=0",
        "ServiceMain: stop event signaled; shutting down.", "Service STOPPED."}) {
    EXPECT_NE(log.find(std::string("] ") + line + "\r\n"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Console mode"), std::string::npos);
  // The set shows the path taken: dispatch returned (13), with no failed dispatch (12), no
  // fallback (05) and no console switch (02).
  EXPECT_EQ(BreadcrumbNames(),
            (std::vector<std::string>{"01-wmain-enter.txt", "03-before-runasservice.txt",
                                      "04-after-runasservice.txt", "10-runasservice-enter.txt",
                                      "11-before-dispatch.txt", "13-dispatch-returned.txt",
                                      "20-servicemain-enter.txt"}));
  EXPECT_EQ(Breadcrumb("04-after-runasservice.txt"), Utf16LeBytes(u"RunAsService rc=0\r\n"));
  // An orderly stop leaves no filter table behind.
  EXPECT_FALSE(lab_.FilterTableExists());
}

// Something other than a socket at the socket path at start: it is renamed aside
// (a link is never followed) and the control API is served all the same.
TEST_F(DaemonTest, AFileOrLinkAtTheSocketPathIsMovedAsideAndTheApiServed) {
  namespace fs = std::filesystem;
  const fs::path dir = lab_.StageDir().parent_path();
  const fs::path socket = dir / "veltvpn.sock";
  const fs::path target = dir / "link-target";
  WriteAll(target, "not to be touched");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "symlink" : "regular file");
    if (link) {
      fs::create_symlink(target, socket);
    } else {
      WriteAll(socket, "a regular file");
    }
    const std::string asideName = link ? "veltvpn.sock.aside.1" : "veltvpn.sock.aside";
    const pid_t pid = lab_.Start(true);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        lab_.WaitForLog("IPC: /run/veltvpn/veltvpn.sock was not a socket; moved it aside "
                        "to /run/veltvpn/" +
                            asideName,
                        kStartMs))
        << lab_.Log();
    ASSERT_TRUE(lab_.WaitForNotify("READY=1", kStartMs));
    const fs::path aside = dir / asideName;
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(aside)), link);
    EXPECT_EQ(ReadAll(target), "not to be touched");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(lab_.WaitExit(pid, status, kStopMs));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A socket folder others may write to is never served; the service does not run
// on without its control API but stops with a failure the manager sees.
TEST_F(DaemonTest, AControlApiThatCannotBeServedStopsTheServiceFailed) {
  const std::filesystem::path dir = lab_.StageDir().parent_path();
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  const pid_t pid = lab_.Start(true);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_TRUE(lab_.WaitExit(pid, status, kStopMs)) << lab_.Log();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_TRUE(lab_.WaitForNotify("STATUS=Stopped, error 1", 1000));
  const std::string log = lab_.Log();
  EXPECT_NE(log.find("is not a directory that only this service can write to; not serving"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ServiceMain: the control API is not served; stopping the service."),
            std::string::npos);
  EXPECT_FALSE(lab_.FilterTableExists());
}

TEST_F(DaemonTest, WithoutServiceManagerFallsBackToConsoleUntilSigint) {
  struct Case {
    std::vector<std::string> args;
    int signal;  // Ctrl+C, or a polite kill as closing the console
    std::vector<std::string> breadcrumbs;
  };
  // The service attempt is made and fails: 12 stands where the systemd run has 13, and 05 follows
  // the return in 04. With --console the attempt is skipped, so that row has just 01 and 02.
  const std::vector<std::string> fallback = {
      "01-wmain-enter.txt",      "03-before-runasservice.txt", "04-after-runasservice.txt",
      "05-fallback-console.txt", "10-runasservice-enter.txt",  "11-before-dispatch.txt",
      "12-dispatch-failed.txt"};
  const Case cases[] = {
      {{}, SIGINT, fallback},
      {{"--console"}, SIGINT, {"01-wmain-enter.txt", "02-wmain-console.txt"}},
      {{}, SIGTERM, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.args.empty() ? "no argument" : c.args[0]) + " signal " +
                 std::to_string(c.signal));
    // A new lab for each row, because breadcrumbs and log lines of an earlier row would count for
    // the next one.
    DaemonLab lab;
    // Without notify there is no NOTIFY_SOCKET, which is what makes the service attempt fail.
    const pid_t pid = lab.Start(false, c.args);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(lab.WaitForLog("Worker: top.", kStartMs)) << lab.Log();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    int status = 0;
    ASSERT_TRUE(lab.WaitExit(pid, status, kStopMs)) << lab.Log();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The process has ended and the log is complete, so a single look is enough.
    EXPECT_TRUE(lab.WaitForLog("Console Ctrl event: stopping.", 0));
    EXPECT_TRUE(lab.WaitForLog("Console mode: exited.", 0));
    EXPECT_EQ(lab.Log().find("Service RUNNING."), std::string::npos);
    EXPECT_FALSE(lab.WaitForNotify("READY", 0));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(lab.StageDir())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.breadcrumbs);
    // Only the rows that try to run as a service write this file. It records 1063 here, where the
    // systemd run records 0.
    if (c.args.empty()) {
      EXPECT_EQ(ReadAll(lab.StageDir() / "04-after-runasservice.txt"),
                Utf16LeBytes(u"RunAsService rc=1063\r\n"));
    }
  }
}

// Frozen while its filters are in place, then killed with no chance to clean up:
// the next daemon's first pass removes them.
TEST_F(DaemonTest, FiltersOfAKilledDaemonGoAtTheNextStart) {
  const pid_t first = lab_.Start(true);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(lab_.WaitForLog("Worker: top.", kStartMs)) << lab_.Log();
  // A running worker could take the table away again before the kill, and the test would then
  // start from the wrong state.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  ASSERT_TRUE(lab_.InstallBaselineInNamespace()) << testLog_.Raw();
  // SIGKILL also ends a stopped process, so no SIGCONT is needed here.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(lab_.WaitExit(first, status, kStopMs));
  // Death by signal confirms that no orderly shutdown removed anything.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(lab_.FilterTableExists()) << "SIGKILL leaves the filters behind";

  const pid_t second = lab_.Start(true);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(lab_.WaitForNotify("READY=1", kStartMs));
  bool removed = false;
  // The removal happens in the worker at a time of its own, so the table is polled: up to 200
  // looks with pauses of 50 ms, about ten seconds of waiting.
  for (int i = 0; i < 200 && !removed; ++i) {
    removed = !lab_.FilterTableExists();
    if (!removed) {
      ::usleep(50000);
    }
  }
  EXPECT_TRUE(removed) << lab_.Log();
  // The second daemon must still stop normally after clearing up.
  ASSERT_EQ(::kill(second, SIGTERM), 0);
  ASSERT_TRUE(lab_.WaitExit(second, status, kStopMs));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A fatal signal runs the crash hook: the filters go with the dying process.
TEST_F(DaemonTest, FatalSignalRemovesTheFilters) {
  const pid_t pid = lab_.Start(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(lab_.WaitForNotify("READY=1", kStartMs)) << lab_.Log();
  // Held still so that the daemon itself cannot touch the filters while they are being installed.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(lab_.InstallBaselineInNamespace()) << testLog_.Raw();
  // Without this check the final one would also pass if no table had ever been there.
  ASSERT_TRUE(lab_.FilterTableExists());
  // To a stopped process this signal stays pending and takes effect only once SIGCONT lets it run
  // again.
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  int status = 0;
  ASSERT_TRUE(lab_.WaitExit(pid, status, kStopMs));
  // The hook must not turn the crash into a normal exit: after the clean-up the process still has
  // to die of the original signal.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The opposite of the SIGKILL case, where the table stays until the next start.
  EXPECT_FALSE(lab_.FilterTableExists());
}

}  // namespace
}  // namespace veltvpn::testing
