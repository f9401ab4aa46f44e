/*
 * Moves whole buffers through descriptors whose reads and writes may stop short, and closes owned
 * descriptors once. Reading and writing share one loop and differ only in the system call passed
 * in.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/fd_io.h"

namespace veltvpn::platform::fd_io {
namespace {

// Calls `io` until all `size` bytes have moved, again after EINTR; false on an
// error or when the file ends first.
template <class Byte, class Io>
bool MoveAll(int fd, Byte* data, std::size_t size, Io io) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = io(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero means end of file for a read, so retrying would loop without progress. A size of 0 does
    // not get here and succeeds.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    static_cast<void>(::close(fd_));
  }
}

bool UniqueFd::Close() {
  const int fd = fd_;
  // Cleared before closing, so the destructor cannot close the number again after another open has
  // reused it.
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

bool ReadExactly(int fd, void* data, std::size_t size) {
  return MoveAll(fd, static_cast<char*>(data), size,
                 [](int f, char* p, std::size_t n) { return ::read(f, p, n); });
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  return MoveAll(fd, static_cast<const char*>(data), size,
                 [](int f, const char* p, std::size_t n) { return ::write(f, p, n); });
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // "/a/b" gives "/a", while "/a" gives "/", since cutting at 0 would leave an empty path.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void SyncDirectory(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    static_cast<void>(::fsync(fd.get()));
  }
}

}  // namespace veltvpn::platform::fd_io
