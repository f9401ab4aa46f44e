// veltvpnctl talks only to a server that runs as root: a socket of an ordinary
// user at the name given with --pipe gets nothing, a password least of all.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ctl_runner.h"
#include "other_user.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {
namespace {

// A listener of another user that counts what its clients send; it reports
// the count once told to stop.
class FakeServerAs {
 public:
  FakeServerAs(const std::string& path, uid_t uid) {
    int ready[2];
    int report[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
        ::pipe2(stop, O_CLOEXEC) != 0) {
      return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ::close(stop[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listener < 0 ||
          ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::chmod(address.sun_path, 0666) != 0 || ::listen(listener, 8) != 0) {
        ::_exit(2);
      }
      char ok = 1;
      static_cast<void>(::write(ready[1], &ok, 1));
      long received = 0;
      pollfd fds[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
      int clients[8];
      int count = 0;
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          continue;
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
          break;
        }
        if ((fds[0].revents & POLLIN) != 0 && count < 8) {
          clients[count] = ::accept(listener, nullptr, nullptr);
          if (clients[count] >= 0) {
            ++count;
          }
        }
        // Whatever the clients have sent so far.
        for (int i = 0; i < count; ++i) {
          char buffer[4096];
          ssize_t n = 0;
          while ((n = ::recv(clients[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            received += n;
          }
        }
      }
      for (int i = 0; i < count; ++i) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(clients[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
          received += n;
        }
      }
      static_cast<void>(::write(report[1], &received, sizeof received));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    char ok = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
  }
  ~FakeServerAs() {
    if (stop_ >= 0) {
      ::close(stop_);
    }
    if (report_ >= 0) {
      ::close(report_);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeServerAs(const FakeServerAs&) = delete;
  FakeServerAs& operator=(const FakeServerAs&) = delete;

  bool listening() const { return listening_; }
  // Stops the server; the bytes it received from all its clients, -1 unknown.
  long StopAndCount() {
    ::close(stop_);
    stop_ = -1;
    long received = -1;
    if (::read(report_, &received, sizeof received) != sizeof received) {
      return -1;
    }
    return received;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
  bool listening_ = false;
};

TEST(VeltvpnctlServerCheck, AServerOfAnOrdinaryUserGetsNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to start a server as another user";
  }
  const TempDir dir;
  const std::string folder = (dir.path() / "squat").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socket = folder + "/veltvpn.sock";
  FakeServerAs squatter(socket, kOtherUid);
  ASSERT_TRUE(squatter.listening());

  const std::string refused = "veltvpnctl: refusing to talk to " + socket + ": it runs as uid " +
                              std::to_string(kOtherUid) +
                              ", not as root; it is not the veltvpn service, so nothing was sent\n";
  struct Case {
    const char* name;
    CtlIdentity who;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"login as root", CtlIdentity{}, {"login", "victim@example.test"}, "Victim-Pw-18\n"},
      {"login as a user", AsUser(kOwnerUid), {"login", "victim@example.test"}, "Victim-Pw-18\n"},
      {"status", AsUser(kOwnerUid), {"status"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--pipe", socket};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CtlRun r = RunCtlAs(c.who, args, c.input);
    EXPECT_EQ(r.exitCode, 3) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, refused) << c.name;
  }
  EXPECT_EQ(squatter.StopAndCount(), 0) << "the server received bytes";
}

}  // namespace
}  // namespace veltvpn::testing
