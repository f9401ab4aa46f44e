#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"

namespace veltvpn::platform {
namespace {

using fd_io::UniqueFd;
using linux_text::FromNativeName;
using linux_text::ToNativePath;

// Directories and files are created for the owner only: under a restricted data
// root that matches what the Windows backend inherits from the root's access list.
constexpr mode_t kNewDirMode = 0700;
constexpr mode_t kNewFileMode = 0600;

class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  ~DirStream() {
    if (dir_ != nullptr) {
      ::closedir(dir_);
    }
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// errno as the Win32 code the core branches on.
std::uint32_t Win32CodeFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EEXIST:
      return 183;  // ERROR_ALREADY_EXISTS
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;  // ERROR_ACCESS_DENIED
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

class LinuxFileSystem final : public FileSystemPort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    std::string native;
    if (!ToNativePath(path, native)) {
      return 123;  // ERROR_INVALID_NAME
    }
    if (::mkdir(native.c_str(), kNewDirMode) == 0) {
      return kErrorSuccess;
    }
    const int err = errno;
    // A missing parent is "path not found" for a directory, as on Windows.
    return err == ENOENT ? kErrorPathNotFound : Win32CodeFromErrno(err);
  }

  bool Exists(const std::u16string& path) override {
    std::string native;
    struct stat st {};
    return ToNativePath(path, native) && ::lstat(native.c_str(), &st) == 0;
  }

  bool IsPlainDirectory(const std::u16string& path) override {
    std::string native;
    struct stat st {};
    return ToNativePath(path, native) && ::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool ReadWholeFile(const std::u16string& path, std::uint64_t maxBytes,
                     std::string& out) override {
    out.clear();
    std::string native;
    if (!ToNativePath(path, native)) {
      return false;
    }
    // A link is not followed and a FIFO cannot stall the open; neither is read.
    UniqueFd fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > maxBytes || size > out.max_size()) {
      return false;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!fd_io::ReadExactly(fd.get(), bytes.data(), bytes.size())) {
      return false;
    }
    out = std::move(bytes);
    return true;
  }

  bool WriteWholeFile(const std::u16string& path, const std::string& bytes) override {
    std::string native;
    if (!ToNativePath(path, native)) {
      return false;
    }
    // A link planted at the path must not carry the bytes to its target, and
    // nothing but a regular file is truncated. A file that already existed gets the
    // owner-only mode of a new one.
    UniqueFd fd(::open(native.c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                       kNewFileMode));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), kNewFileMode) != 0) {
      return false;
    }
    const bool written = fd_io::WriteAll(fd.get(), bytes.data(), bytes.size());
    const bool synced = ::fsync(fd.get()) == 0;
    const bool closed = fd.Close();
    return written && synced && closed;
  }

  bool ReplaceFile(const std::u16string& from, const std::u16string& to) override {
    std::string nativeFrom;
    std::string nativeTo;
    if (!ToNativePath(from, nativeFrom) || !ToNativePath(to, nativeTo)) {
      return false;
    }
    if (::rename(nativeFrom.c_str(), nativeTo.c_str()) != 0) {
      return false;
    }
    // The rename is durable only once the directory entry itself is on disk.
    fd_io::SyncDirectory(fd_io::ParentOf(nativeTo));
    return true;
  }

  bool DeleteFile(const std::u16string& path) override {
    std::string native;
    return ToNativePath(path, native) && ::unlink(native.c_str()) == 0;
  }

  bool ListDirectory(const std::u16string& path, std::vector<DirEntry>& out) override {
    out.clear();
    std::string native;
    if (!ToNativePath(path, native)) {
      return false;
    }
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    DirStream dir(::fdopendir(fd));
    if (dir.get() == nullptr) {
      ::close(fd);
      return false;
    }
    for (;;) {
      errno = 0;
      // Safe here: readdir shares no state between streams, and this one is ours alone.
      const dirent* entry = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe)
      if (entry == nullptr) {
        return errno == 0;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") {
        continue;
      }
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISLNK(st.st_mode) ? DT_LNK : DT_REG);
        }
      }
      DirEntry e;
      e.name = FromNativeName(name);
      e.isDirectory = type == DT_DIR;
      e.isLink = type == DT_LNK;
      out.push_back(std::move(e));
    }
  }
};

}  // namespace

FileSystemPort& NativeFileSystem() {
  static LinuxFileSystem instance;
  return instance;
}

}  // namespace veltvpn::platform
