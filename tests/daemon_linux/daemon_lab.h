#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace veltvpn::testing {

// The real daemon as a child process in a world of its own: a network
// namespace of the test (so its nft table and interfaces are private) and a
// private mount namespace in which /run, /var/lib, /etc/wireguard and
// /etc/veltvpn are folders of the test. The shipped executable runs unchanged,
// with the build's constants, yet touches nothing of the host.
class DaemonLab {
 public:
  DaemonLab();
  ~DaemonLab();
  DaemonLab(const DaemonLab&) = delete;
  DaemonLab& operator=(const DaemonLab&) = delete;

  // Empty when the lab could be made; else why not (the test then skips).
  const std::string& unavailable() const { return unavailable_; }

  // Starts the daemon (or another program); with notify, NOTIFY_SOCKET names
  // the test's socket.
  pid_t Start(bool notify, const std::vector<std::string>& args = {},
              const std::string& program = VELTVPN_DAEMON_EXE);
  // Waits (real time, bounded) for the child to end; false if it did not.
  bool WaitExit(pid_t pid, int& status, int realMs);

  // Datagrams received on the notify socket so far, waiting up to realMs for
  // one that contains text.
  bool WaitForNotify(const std::string& text, int realMs);
  const std::vector<std::string>& notifications() const { return notifications_; }

  std::string Log() const;
  bool WaitForLog(const std::string& line, int realMs) const;

  // The daemon's nft table in the namespace.
  bool FilterTableExists() const;
  // Installs the kill-switch baseline in the namespace, as a daemon would.
  bool InstallBaselineInNamespace() const;

  // Mounts `source` over `target` for the children started from now on (for
  // instance a group file of the test over /etc/group).
  void BindForChildren(const std::filesystem::path& source, const std::string& target);

  std::filesystem::path StageDir() const { return root_ / "run" / "veltvpn" / "stage"; }
  // The lab's folders as the host sees them: its /run and /var/lib.
  std::filesystem::path RunDir() const { return root_ / "run"; }
  std::filesystem::path VarLibDir() const { return root_ / "lib"; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& netns() const { return netns_; }

 private:
  int RunInNamespace(const std::vector<std::string>& command) const;

  std::string unavailable_;
  std::string netns_;
  std::filesystem::path root_;
  int notifyFd_ = -1;
  std::vector<std::string> notifications_;
  std::vector<pid_t> children_;
  std::vector<std::pair<std::string, std::string>> extraBinds_;
};

}  // namespace veltvpn::testing
