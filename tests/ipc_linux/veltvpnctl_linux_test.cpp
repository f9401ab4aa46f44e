// veltvpnctl as a user runs it, against the pipe server on a real unix socket
// and the stand-in control plane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane_linux/cp_test_env.h"
#ifdef VELTVPN_DAEMON_EXE
#include "daemon_linux/daemon_lab.h"
#endif
#include "base/tunnel_state.h"
#include "ctl_runner.h"
#include "sim/sim_resolver.h"
#include "support/ipc_world.h"
#include "support/run_tool.h"

extern char** environ;

namespace veltvpn::testing {
namespace {

// A strict check that text is one JSON value.
class JsonChecker {
 public:
  static bool Valid(const std::string& text) {
    JsonChecker c(text);
    return c.Value() && c.Space() == text.size();
  }

 private:
  explicit JsonChecker(const std::string& t) : t_(t) {}
  std::size_t Space() {
    while (p_ < t_.size() &&
           (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) {
      ++p_;
    }
    return p_;
  }
  bool Literal(const char* word) {
    const std::string w(word);
    if (t_.compare(p_, w.size(), w) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }
  bool String() {
    if (t_[p_] != '"') {
      return false;
    }
    for (++p_; p_ < t_.size(); ++p_) {
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c < 0x20) {
        return false;
      }
      if (c == '\\') {
        ++p_;
      } else if (c == '"') {
        ++p_;
        return true;
      }
    }
    return false;
  }
  bool Number() {
    const std::size_t start = p_;
    if (t_[p_] == '-') {
      ++p_;
    }
    while (p_ < t_.size() && ((t_[p_] >= '0' && t_[p_] <= '9') || t_[p_] == '.' || t_[p_] == 'e' ||
                              t_[p_] == 'E' || t_[p_] == '+' || t_[p_] == '-')) {
      ++p_;
    }
    return p_ > start;
  }
  bool Value() {
    Space();
    if (p_ >= t_.size()) {
      return false;
    }
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++p_;
      Space();
      if (p_ < t_.size() && t_[p_] == close) {
        ++p_;
        return true;
      }
      for (;;) {
        if (c == '{') {
          Space();
          if (p_ >= t_.size() || !String()) {
            return false;
          }
          Space();
          if (p_ >= t_.size() || t_[p_++] != ':') {
            return false;
          }
        }
        if (!Value()) {
          return false;
        }
        Space();
        if (p_ >= t_.size()) {
          return false;
        }
        if (t_[p_] == ',') {
          ++p_;
          continue;
        }
        return t_[p_++] == close;
      }
    }
    if (c == '"') {
      return String();
    }
    if (c == 't') {
      return Literal("true");
    }
    if (c == 'f') {
      return Literal("false");
    }
    if (c == 'n') {
      return Literal("null");
    }
    return Number();
  }
  const std::string& t_;
  std::size_t p_ = 0;
};

// Stands in for the worker loop, which is not part of this program: takes a
// Connect to Connected (or to Error when told), as the worker's outcome would.
class StandInWorker {
 public:
  StandInWorker()
      : thread_([this] {
          while (!stop_.load()) {
            if (gTunnelDesired.load() == TunnelDesired::Connected &&
                gTunnelState.load() == TunnelState::Connecting && !paused_.load()) {
              if (fail_.load()) {
                {
                  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
                  gLastError = u"HANDSHAKE_TIMEOUT";
                }
                gTunnelState.store(TunnelState::Error);
              } else {
                gTunnelState.store(TunnelState::Connected);
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~StandInWorker() {
    stop_.store(true);
    thread_.join();
  }
  StandInWorker(const StandInWorker&) = delete;
  StandInWorker& operator=(const StandInWorker&) = delete;
  void Fail(bool fail) { fail_.store(fail); }
  void Pause(bool pause) { paused_.store(pause); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> fail_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

class VeltvpnctlTest : public CpLinuxTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "veltvpnctl talks only to a server that runs as root";
    }
    CpLinuxTest::SetUp();
    ResetIpcSharedState();
    ASSERT_TRUE(std::filesystem::exists(CtlPath())) << CtlPath();
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
    resolver_.SetAnswer(u"127.0.0.1", {u"127.0.0.1"});
    socket_ = (sockDir_.path() / "vv9ctl" / "veltvpn.sock").string();
    server_ = std::make_unique<PipeServerRunner>(Utf8ToWide(socket_));
    ASSERT_TRUE(server_->WaitServing()) << socket_;
  }
  void TearDown() override {
    if (!server_) {
      return;
    }
    EXPECT_TRUE(server_->Stop());
    server_.reset();
    defaultUrl_.reset();
    CpLinuxTest::TearDown();
    ResetIpcSharedState();
  }
  CtlRun Ctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--pipe", socket_});
    return RunCtl(args, input);
  }
  void SecretSession() {
    Secret(WideToUtf8(CopyAccessToken()));
    AuthSession session;
    if (LoadSession(session)) {
      Secret(WideToUtf8(session.accessToken));
      Secret(WideToUtf8(session.refreshToken));
    }
  }

  IpcSimPorts ports_;
  sim::SimResolver resolver_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_{resolver_};
  std::unique_ptr<ScopedDefaultCpBaseUrlForTesting> defaultUrl_;
  TempDir sockDir_;
  std::string socket_;
  std::unique_ptr<PipeServerRunner> server_;
  StandInWorker worker_;
};

CpServer Location(const std::string& id, const std::string& city) {
  CpServer s;
  s.serverId = id;
  s.name = "Server " + id;
  s.country = "DE";
  s.city = city;
  s.publicEgressIp = "203.0.113.9";
  return s;
}

TEST_F(VeltvpnctlTest, AScriptedSessionLeavesNoSecretInTheLog) {
  const std::string email = "ctl@example.test";
  ASSERT_TRUE(cp_.AddAccount(email, "Ctl-Pass-1"));
  Secret("Ctl-Pass-1");
  ASSERT_TRUE(cp_.SetCatalog({Location("A", "Berlin"), Location("B", "Hamburg")}));

  CtlRun r = Ctl({"login", email}, "Ctl-Pass-1\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "signed in as ctl@example.test\n");
  SecretSession();

  r = Ctl({"locations"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\n* A "), std::string::npos) << "the default selection is marked\n"
                                                     << r.out;
  EXPECT_NE(r.out.find("\n  B "), std::string::npos) << r.out;

  r = Ctl({"select", "B"});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  r = Ctl({"connect", "--wait", "connected", "--timeout", "30"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "connected\n");

  r = Ctl({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("connected | server B (Hamburg, DE) | ip 203.0.113.9 | signed in | rx ", 0),
            0u)
      << r.out;

  r = Ctl({"--json", "status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(JsonChecker::Valid(r.out)) << r.out;
  EXPECT_NE(r.out.find("\"tunnel_status\":\"CONNECTED\""), std::string::npos) << r.out;

  r = Ctl({"logs", "5"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 5);

  r = Ctl({"--json", "logs", "50"});
  EXPECT_TRUE(JsonChecker::Valid(r.out)) << r.out;

  r = Ctl({"disconnect", "--wait", "disconnected"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "disconnected\n");

  r = Ctl({"reset-start", email});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string requestId;
  std::string code;
  ASSERT_TRUE(cp_.LastResetCode(email, requestId, code));
  Secret(code);
  Secret("Ctl-Pass-2");
  EXPECT_NE(r.out.find("request id " + requestId), std::string::npos) << r.out;
  r = Ctl({"reset-confirm", email, requestId}, code + "\nCtl-Pass-2\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "password reset complete\n");

  r = Ctl({"account-url"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind(cp_.baseUrl() + "/account?access_token=", 0), 0u) << r.out;

  r = Ctl({"logout"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "signed out\n");
  EXPECT_TRUE(log_.ContainsInOrder({"IPC: Connect requested", "IPC: Disconnect requested"}));
  // The teardown checks the service log for every secret of the session.
}

// What is typed once a prompt shows.
struct Typing {
  std::string prompt;
  std::string typed;
};

// Runs veltvpnctl on a pseudo-terminal, typing each entry once its prompt has
// shown (in order). Returns everything the terminal displayed.
CtlRun RunCtlOnTerminal(const std::vector<std::string>& args, const std::vector<Typing>& typing) {
  CtlRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  char slaveName[128] = {};
  if (::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
    ::close(master);
    ADD_FAILURE() << "no pseudo-terminal name";
    return run;
  }
  const int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_adddup2(&actions, slave, fd);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const std::string exe = CtlPath().string();
  std::vector<std::string> argvText{exe};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (std::string& a : argvText) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  if (spawned != 0) {
    ::close(master);
    ADD_FAILURE() << "cannot start " << exe;
    return run;
  }
  std::size_t next = 0;
  std::size_t seenUpTo = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      continue;
    }
    char buffer[1024];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      break;  // EIO once the program has ended and closed the terminal
    }
    run.out.append(buffer, static_cast<std::size_t>(n));
    const std::size_t at =
        next < typing.size() ? run.out.find(typing[next].prompt, seenUpTo) : std::string::npos;
    if (at != std::string::npos) {
      (void)::write(master, typing[next].typed.data(), typing[next].typed.size());
      seenUpTo = at + typing[next].prompt.size();
      ++next;
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(VeltvpnctlTest, APasswordTypedOnTheTerminalIsNotEchoed) {
  ASSERT_TRUE(cp_.AddAccount("tty@example.test", "Typed-Pw-9"));
  Secret("Typed-Pw-9");
  const CtlRun r = RunCtlOnTerminal({"--pipe", socket_, "login", "tty@example.test"},
                                    {{"Password for tty@example.test: ", "Typed-Pw-9\r"}});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("signed in as tty@example.test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Typed-Pw-9"), std::string::npos) << "echoed: " << r.out;
  SecretSession();

  Secret("First-Pw-8");
  Secret("Other-Pw-8");
  const CtlRun differ = RunCtlOnTerminal({"--pipe", socket_, "register", "new@example.test"},
                                         {{"Password for new@example.test: ", "First-Pw-8\r"},
                                          {"Repeat the password: ", "Other-Pw-8\r"}});
  EXPECT_EQ(differ.exitCode, 2) << differ.out;
  EXPECT_NE(differ.out.find("the passwords differ"), std::string::npos) << differ.out;
  EXPECT_FALSE(cp_.AccountExists("new@example.test")) << "nothing was sent";
}

TEST_F(VeltvpnctlTest, ExitCodesAndMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    std::string inErr;
  } cases[] = {
      {"error reply", {"select", ""}, "", 1, "veltvpnctl: missing server_id\n"},
      {"ok false", {"login", "nobody@example.test"}, "pw\n", 1, "login non-2xx: 401"},
      {"no password on stdin", {"login", "nobody@example.test"}, "", 2, "no password given"},
      {"code on the command line",
       {"reset-confirm", "a@b", "rid", "123456"},
       "",
       2,
       "never from the command line"},
      {"unknown command", {"frobnicate"}, "", 2, "unknown command 'frobnicate'"},
      {"missing argument", {"select"}, "", 2, "usage: veltvpnctl select SERVER_ID"},
      {"wait on the wrong command",
       {"status", "--wait", "connected"},
       "",
       2,
       "--wait and --timeout belong to connect and disconnect"},
      {"raw call of an unknown method", {"call", "Nope"}, "", 1, ""},
  };
  for (const Case& c : cases) {
    const CtlRun r = Ctl(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.name << ": " << r.err;
  }
  const CtlRun raw = Ctl({"call", "GetState", "{\"x\":1}"});
  EXPECT_EQ(raw.exitCode, 0);
  EXPECT_EQ(raw.out.rfind("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"deviceId\":", 0), 0u)
      << raw.out;

  const std::string missing = (sockDir_.path() / "vv9-none.sock").string();
  const CtlRun unreachable = RunCtl({"--pipe", missing, "status"});
  EXPECT_EQ(unreachable.exitCode, 3);
  EXPECT_NE(unreachable.err.find("not reachable at " + missing), std::string::npos)
      << unreachable.err;

  const CtlRun help = RunCtl({"connect", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("connect [--wait connected [--timeout S]]"), std::string::npos);
}

TEST_F(VeltvpnctlTest, WaitEndsOnTheErrorStateAndOnTimeout) {
  worker_.Fail(true);
  CtlRun r = Ctl({"connect", "--wait", "connected", "--timeout", "30"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err,
            "veltvpnctl: gave up waiting for connected; state: error, last error: "
            "HANDSHAKE_TIMEOUT\n");
  // The status line says it in words; --json gives the value as it came.
  const CtlRun status = Ctl({"status"});
  EXPECT_NE(status.out.find(" | error: the WireGuard server did not answer the handshake\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(Ctl({"--json", "status"}).out.find("\"last_error\":\"HANDSHAKE_TIMEOUT\""),
            std::string::npos);
  worker_.Fail(false);
  worker_.Pause(true);
  r = Ctl({"connect", "--wait", "connected", "--timeout", "1"});
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err.rfind("veltvpnctl: timed out waiting for connected; state: connecting", 0), 0u)
      << r.err;
}

#ifdef VELTVPN_DAEMON_EXE

// The shipped daemon in the daemon tests' lab (its own network and mount
// namespaces, /run of the test): veltvpnctl reaches it through the socket file
// the bind mount shows on the host side. The lab has no control plane and no
// network, so sign-in fails and the worker cannot connect.
class VeltvpnctlDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.unavailable().empty()) {
      GTEST_SKIP() << lab_.unavailable();
    }
  }
  std::string Socket() const { return (lab_.StageDir().parent_path() / "veltvpn.sock").string(); }
  CtlRun Ctl(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--pipe", Socket()});
    return RunCtl(args, input);
  }
  bool WaitServing() const {
    for (int i = 0; i < 1000; ++i) {
      if (Ctl({"status"}).exitCode == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  LogCapture testLog_;
  DaemonLab lab_;
};

TEST_F(VeltvpnctlDaemonTest, SessionAgainstTheDaemonAndASecondDaemonStaysOut) {
  const pid_t daemon = lab_.Start(true);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(lab_.WaitForNotify("READY=1", 20000)) << lab_.Log();
  ASSERT_TRUE(WaitServing()) << lab_.Log();

  CtlRun r = Ctl({"status"});
  EXPECT_EQ(r.out.rfind("disconnected | signed out | rx 0 B, tx 0 B | last error: no session: ", 0),
            0u)
      << r.out;
  r = Ctl({"--json", "status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(JsonChecker::Valid(r.out)) << r.out;

  r = Ctl({"login", "daemon@example.test"}, "Daemon-Pw-1\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "veltvpnctl: login transport failure\n");

  r = Ctl({"connect", "--wait", "connected", "--timeout", "2"});
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("waiting for connected; state: "), std::string::npos) << r.err;
  r = Ctl({"disconnect", "--wait", "disconnected", "--timeout", "20"});
  EXPECT_EQ(r.exitCode, 0) << r.err;

  r = Ctl({"--json", "logs", "2000"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(JsonChecker::Valid(r.out));
  EXPECT_NE(r.out.find("IPC: Connect requested"), std::string::npos);

  const pid_t second = lab_.Start(true);
  ASSERT_GT(second, 0);
  EXPECT_TRUE(
      lab_.WaitForLog("IPC: /run/veltvpn/veltvpn.sock is held by another process; not "
                      "serving until this service can create it",
                      20000))
      << lab_.Log();
  EXPECT_EQ(Ctl({"status"}).exitCode, 0) << "the first daemon still serves";

  int status = 0;
  for (const pid_t pid : {second, daemon}) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(lab_.WaitExit(pid, status, 20000)) << lab_.Log();
  }
  EXPECT_FALSE(std::filesystem::exists(Socket())) << "the socket file goes with its daemon";
  const std::string log = lab_.Log();
  EXPECT_EQ(log.find("Daemon-Pw-1"), std::string::npos) << "the password reached the log";
}

#endif

}  // namespace
}  // namespace veltvpn::testing
