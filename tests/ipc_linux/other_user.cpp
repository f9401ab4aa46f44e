#include "other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace veltvpn::testing {

ConnectionsHeldAs::ConnectionsHeldAs(const std::string& socketPath, uid_t uid, int count) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls between fork and exit: the parent has threads.
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    unsigned char made = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd >= 0 &&
          ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ++made;
      }
    }
    static_cast<void>(::write(ready[1], &made, 1));
    for (;;) {
      ::pause();  // until killed
    }
  }
  ::close(ready[1]);
  unsigned char made = 0;
  if (pid_ > 0 && ::read(ready[0], &made, 1) == 1) {
    connected_ = made;
  }
  ::close(ready[0]);
}

ConnectionsHeldAs::~ConnectionsHeldAs() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace veltvpn::testing
