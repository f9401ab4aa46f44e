/*
 * Reports the size of a regular file and reads a byte range of a file, both by path. Each call
 * opens the path anew and closes it on return, so a size and a later read may see different files
 * if the path changes in between.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/file_range.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"

namespace veltvpn::platform {
namespace {

int OpenForRead(const std::u16string& path) {
  std::string narrow;
  if (!linux_text::ToNativePath(path, narrow)) {
    return -1;
  }
  return ::open(narrow.c_str(), O_RDONLY | O_CLOEXEC);
}

class LinuxFileRange final : public FileRangePort {
 public:
  bool FileSize(const std::u16string& path, std::uint64_t& size) override {
    const fd_io::UniqueFd fd(OpenForRead(path));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  bool ReadRange(const std::u16string& path, std::uint64_t offset, std::uint32_t length,
                 std::string& out) override {
    out.clear();
    const fd_io::UniqueFd fd(OpenForRead(path));
    if (!fd.valid()) {
      return false;
    }
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
      // pread takes the position itself; after a short read both the buffer and the file offset
      // move on by got.
      const ssize_t n =
          ::pread(fd.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        out.clear();
        return false;
      }
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // A range past the end is cut, not refused: offset 80 and length 50 in a 100-byte file give 20
    // bytes and true.
    out.resize(got);
    return true;
  }
};

}  // namespace

FileRangePort& NativeFileRange() {
  static LinuxFileRange port;
  return port;
}

}  // namespace veltvpn::platform
