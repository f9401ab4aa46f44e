#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "platform/fsacl.h"
#include "platform/linux/linux_text.h"

namespace veltvpn::platform {
namespace {

constexpr mode_t kDirMode = 0700;

constexpr mode_t kFileMode = 0600;

class LinuxAccessControl final : public AccessControlPort {
 public:
  bool RestrictToAdministrators(const std::u16string& path) override {
    std::string native;
    if (!linux_text::ToNativePath(path, native)) {
      return false;
    }
    // O_NOFOLLOW: a link at the path fails to open instead of redirecting the
    // change; everything after works on the opened object, never the name again.
    // O_NONBLOCK keeps a planted FIFO from stalling the open; it is skipped below.
    const int fd =
        ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    struct stat st {};
    bool ok = false;
    if (::fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      // Owner first: a chown may clear mode bits, and the mode must be the last word.
      const bool owned = ::fchown(fd, 0, 0) == 0;
      const bool moded = ::fchmod(fd, S_ISDIR(st.st_mode) ? kDirMode : kFileMode) == 0;
      ok = owned && moded;
    }
    ::close(fd);
    return ok;
  }

  std::uint32_t CreateRestrictedDirectory(const std::u16string& path) override {
    std::string native;
    if (!linux_text::ToNativePath(path, native)) {
      return kErrorPathNotFound;
    }
    if (::mkdir(native.c_str(), kDirMode) == 0) {
      return 0;
    }
    return errno == EEXIST   ? kErrorAlreadyExists
           : errno == ENOENT ? kErrorPathNotFound
                             : kErrorAccessDenied;
  }

  bool IsRestrictedToAdministrators(const std::u16string& path) override {
    std::string native;
    if (!linux_text::ToNativePath(path, native)) {
      return false;
    }
    struct stat st {};
    return ::lstat(native.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
           st.st_uid == 0 && (st.st_mode & 077) == 0;
  }
};

}  // namespace

AccessControlPort& NativeAccessControl() {
  static LinuxAccessControl instance;
  return instance;
}

}  // namespace veltvpn::platform
