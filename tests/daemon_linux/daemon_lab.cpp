#include "daemon_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/paths.h"
#include "netenforce/kill_switch.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

// Handed to the helper commands of RunQuiet. Programs started through Start get a short
// environment of their own instead.
extern char** environ;

namespace veltvpn::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";
// Together with the process id it keeps names apart when one process makes several labs: process
// 4711 gets vv8d-4711-0, then vv8d-4711-1.
std::atomic<int> gLabCounter{0};

// Everything the child does between fork and exec is a plain system call on
// data prepared before the fork.
struct ChildPlan {
  std::string netnsPath;
  std::vector<std::pair<std::string, std::string>> binds;  // source, target
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// Ends in execve or _exit and never returns into the test's code. _exit skips the exit handlers
// and stream buffers copied from the test process. The codes tell the stages apart: 120 for the
// namespaces, 121 for a bind mount, 127 for the program.
[[noreturn]] void RunChild(const ChildPlan& plan, std::vector<char*>& argv,
                           std::vector<char*>& envp) {
  // Opened before the bind mounts, because the one on /run hides /run/netns from this process.
  const int ns = ::open(plan.netnsPath.c_str(), O_RDONLY | O_CLOEXEC);
  // The order matters: a mount namespace of its own comes first, then its mounts are made private.
  // With shared propagation the binds below would also appear on the host.
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ::_exit(120);
  }
  for (const auto& [source, target] : plan.binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(121);
    }
  }
  // The daemon's own output is of no interest; its log is.
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
  }
  ::execve(plan.program.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

DaemonLab::DaemonLab() {
  if (::geteuid() != 0) {
    unavailable_ = "needs root for namespaces";
    return;
  }
  netns_ = "vv8d-" + std::to_string(::getpid()) + "-" + std::to_string(gLabCounter++);
  if (RunToolQuiet({kIp, "netns", "add", netns_}) != 0) {
    unavailable_ = "cannot create a network namespace here";
    netns_.clear();
    return;
  }
  (void)RunToolQuiet({kIp, "-n", netns_, "link", "set", "lo", "up"});
  char pattern[] = "/tmp/vv8-daemon-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    unavailable_ = "no temp dir";
    return;
  }
  root_ = pattern;
  for (const char* sub :
       {"run", "run/veltvpn", "run/veltvpn/stage", "lib", "log", "etc-wireguard", "etc-veltvpn"}) {
    std::filesystem::create_directories(root_ / sub);
  }
  std::filesystem::permissions(root_ / "log", std::filesystem::perms::owner_all);
  notifyFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (root_ / "notify.sock").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (notifyFd_ < 0 ||
      ::bind(notifyFd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    unavailable_ = "cannot make the notify socket";
    return;
  }
  // The same private world around a program that only succeeds: where mount
  // namespaces are not allowed the tests skip instead of timing out.
  const pid_t probe = Start(false, {}, "/bin/true");
  int status = 0;
  if (probe <= 0 || !WaitExit(probe, status, 10000) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    unavailable_ = "cannot make a private mount namespace here";
  }
}

DaemonLab::~DaemonLab() {
  for (const pid_t pid : children_) {
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (notifyFd_ >= 0) {
    ::close(notifyFd_);
  }
  if (!netns_.empty()) {
    (void)RunToolQuiet({kIp, "netns", "del", netns_});
  }
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

pid_t DaemonLab::Start(bool notify, const std::vector<std::string>& args,
                       const std::string& program) {
  ChildPlan plan;
  plan.netnsPath = "/run/netns/" + netns_;
  plan.binds = {{(root_ / "run").string(), "/run"}, {(root_ / "lib").string(), "/var/lib"}};
  if (std::filesystem::is_directory("/etc/wireguard")) {
    plan.binds.emplace_back((root_ / "etc-wireguard").string(), "/etc/wireguard");
  }
  if (std::filesystem::is_directory("/etc/veltvpn")) {
    plan.binds.emplace_back((root_ / "etc-veltvpn").string(), "/etc/veltvpn");
  }
  plan.binds.insert(plan.binds.end(), extraBinds_.begin(), extraBinds_.end());
  plan.program = program;
  plan.args.push_back(plan.program);
  plan.args.insert(plan.args.end(), args.begin(), args.end());
  plan.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VELTVPN_LOG_ROOT=" + (root_ / "log").string()};
  if (notify) {
    plan.env.push_back("NOTIFY_SOCKET=" + (root_ / "notify.sock").string());
  }
  // A sanitizer build's daemon reports where the test runner says.
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      plan.env.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> argv;
  for (std::string& a : plan.args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : plan.env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(plan, argv, envp);
  }
  if (pid > 0) {
    children_.push_back(pid);
  }
  return pid;
}

void DaemonLab::BindForChildren(const std::filesystem::path& source, const std::string& target) {
  extraBinds_.emplace_back(source.string(), target);
}

// Looks every 10 ms and at least once, even with a bound of 0. The bound counts the sleeps, not
// the clock.
bool DaemonLab::WaitExit(pid_t pid, int& status, int realMs) {
  for (int waited = 0; waited <= realMs; waited += 10) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Once reaped, the process id may be given to another process, so the destructor must no
      // longer signal it.
      std::erase(children_, pid);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Searches what was received earlier before it reads on, so a message that arrived during another
// wait still counts.
bool DaemonLab::WaitForNotify(const std::string& text, int realMs) {
  const auto seen = [&] {
    for (const std::string& m : notifications_) {
      if (m.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!seen()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With a bound of 0 this is reached before any read, so such a call looks only at datagrams
    // already taken in.
    if (left.count() <= 0) {
      return false;
    }
    pollfd fd{notifyFd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out anew.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[4096];
    // One recv takes one datagram, so each message stays an entry of its own.
    const ssize_t n = ::recv(notifyFd_, buffer, sizeof(buffer), 0);
    if (n > 0) {
      notifications_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// Reads the whole file on each call. A file that does not exist yet gives an empty string, so
// waiting can begin before the first line is written.
std::string DaemonLab::Log() const {
  std::ifstream in(root_ / "log" / "orchid5-vpn" / "vpnservice.log", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool DaemonLab::WaitForLog(const std::string& line, int realMs) const {
  for (int waited = 0; waited <= realMs; waited += 20) {
    // The bracket ends the time stamp and the line break ends the message. The text must therefore
    // be the whole message, and a line still being written does not match.
    if (Log().find("] " + line + "\r\n") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int DaemonLab::RunInNamespace(const std::vector<std::string>& command) const {
  std::vector<std::string> full = {kIp, "netns", "exec", netns_};
  full.insert(full.end(), command.begin(), command.end());
  return RunToolQuiet(full);
}

bool DaemonLab::FilterTableExists() const {
  // nft exits with an error when the table does not exist; any non-zero result reads as false.
  return RunInNamespace({"/usr/sbin/nft", "list", "table", "inet", "veltvpn"}) == 0;
}

bool DaemonLab::InstallBaselineInNamespace() const {
  bool ok = false;
  // A thread of its own enters the namespace; the nft runs it starts follow it.
  std::thread([&] {
    // setns moves only the calling thread, so the rest of the test stays in its own network. The
    // thread ends right after its work and never has to switch back.
    const int ns = ::open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      return;
    }
    ::close(ns);
    // The WireGuard tool must exist for its permit; any program stands in.
    config::Paths paths = config::ActivePaths();
    paths.wireguardExe = u"/bin/true";
    // Has to live until the baseline is installed, since its scope is what keeps the changed path
    // active.
    const config::ScopedPathsForTesting usePaths(paths);
    ok = EnableFailClosedBaseline(u"127.0.0.1", 1);
  }).join();
  // The join above comes before this read, so the thread's write to ok is complete.
  return ok;
}

}  // namespace veltvpn::testing
