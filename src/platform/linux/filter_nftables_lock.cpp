#include "platform/linux/filter_nftables_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/filter.h"

namespace veltvpn::platform {

namespace {

std::uint32_t OpenError(int error) {
  switch (error) {
    case ENOENT:
      return kFwpPathNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link where the file should be
      return 5;
    default:
      return kFwpGenericFailure;
  }
}

}  // namespace

std::uint32_t NftFileLock::Acquire(const std::string& path, int waitMs) {
  Release();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return OpenError(errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return 5;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // flock has no timed form: try, then sleep briefly, until the deadline.
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fd_ = fd;
      return kFwpSuccess;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return kFwpGenericFailure;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return kFwpTimeout;
    }
    ::poll(nullptr, 0, 1);
  }
}

void NftFileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor drops the lock
    fd_ = -1;
  }
}

}  // namespace veltvpn::platform
