#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/log_file.h"

namespace veltvpn::platform {
namespace {

// Win32 codes that are not named in fs.h.
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorDiskFull = 112;

std::uint32_t Win32FromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENAMETOOLONG:
    case EINVAL:
      return kErrorInvalidName;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    default:
      return kErrorGenFailure;
  }
}

// Paths from the core are UTF-16; the kernel takes UTF-8. A lone surrogate
// becomes U+FFFD, and an embedded NUL makes the path unusable.
bool NarrowPath(const std::u16string& in, std::string& out) {
  if (in.find(u'\0') != std::u16string::npos) {
    return false;
  }
  out = linux_text::ToUtf8Lenient(in);
  return true;
}

class LinuxLogFile final : public LogFilePort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    std::string narrow;
    if (!NarrowPath(path, narrow)) {
      return kErrorInvalidName;
    }
    if (::mkdir(narrow.c_str(), 0700) != 0) {
      return Win32FromErrno(errno);
    }
    return kErrorSuccess;
  }

  std::uint32_t AppendToFile(const std::u16string& path, const std::string& bytes) override {
    std::string narrow;
    if (!NarrowPath(path, narrow)) {
      return kErrorInvalidName;
    }
    const fd_io::UniqueFd fd(
        ::open(narrow.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (fd.get() < 0) {
      return Win32FromErrno(errno);
    }
    // O_APPEND puts each write at the end of the file as one step, so a whole
    // line never interleaves with another writer's; the loop only covers a
    // short write (a full disk, a signal).
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return Win32FromErrno(errno);
      }
      if (n == 0) {
        return kErrorDiskFull;
      }
      done += static_cast<std::size_t>(n);
    }
    return kErrorSuccess;
  }

  bool IsTrustedDirectory(const std::u16string& path) override {
    std::string narrow;
    if (!NarrowPath(path, narrow)) {
      return false;
    }
    const fd_io::UniqueFd fd(
        ::open(narrow.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == ::geteuid());
  }
};

}  // namespace

LogFilePort& NativeLogFile() {
  static LinuxLogFile instance;
  return instance;
}

}  // namespace veltvpn::platform
