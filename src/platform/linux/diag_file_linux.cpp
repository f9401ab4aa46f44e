/*
 * Writes diagnostic files whole, replacing earlier content and reporting success only once the
 * data is synced. Both entry points convert their UTF-16 names first and share one writer; they
 * differ in where it starts. One opens and checks the directory, then passes its descriptor on, so
 * the file lands in the very directory that was checked even if the path is swapped meanwhile. The
 * other hands over a full path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/service_host.h"

namespace veltvpn::platform {
namespace {

constexpr mode_t kDiagFileMode = 0644;

bool Narrow(const std::u16string& in, std::string& out) {
  // A NUL inside would end the name early at c_str(), so another path than the one given would be
  // opened.
  if (in.empty() || in.find(u'\0') != std::u16string::npos) {
    return false;
  }
  out = linux_text::ToUtf8Lenient(in);
  return true;
}

// Opened relative to an already checked directory, never through a link, and
// truncated only once it is known to be a regular file.
bool WriteAt(int dirFd, const std::string& name, const std::string& bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; it fails instead.
  const fd_io::UniqueFd fd(
      ::openat(dirFd, name.c_str(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kDiagFileMode));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::ftruncate(fd.get(), 0) != 0) {
    return false;
  }
  const bool written = fd_io::WriteAll(fd.get(), bytes.data(), bytes.size());
  const bool synced = ::fsync(fd.get()) == 0;
  return written && synced;
}

class LinuxDiagnosticFile final : public DiagnosticFilePort {
 public:
  bool WriteInTrustedDirectory(const std::u16string& dir, const std::u16string& name,
                               const std::string& bytes) override {
    std::string nativeDir;
    std::string nativeName;
    if (!Narrow(dir, nativeDir) || !Narrow(name, nativeName) ||
        nativeName.find('/') != std::string::npos) {
      return false;
    }
    // With a trailing slash the system would follow a link despite O_NOFOLLOW; the root's own
    // slash stays.
    while (nativeDir.size() > 1 && nativeDir.back() == '/') {
      nativeDir.pop_back();
    }
    const fd_io::UniqueFd dirFd(
        ::open(nativeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dirFd.valid() || ::fstat(dirFd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != 0) {
      return false;
    }
    return WriteAt(dirFd.get(), nativeName, bytes);
  }

  bool WriteMarker(const std::u16string& path, const std::string& bytes) override {
    std::string native;
    if (!Narrow(path, native)) {
      return false;
    }
    return WriteAt(AT_FDCWD, native, bytes);
  }
};

}  // namespace

DiagnosticFilePort& NativeDiagnosticFile() {
  static LinuxDiagnosticFile instance;
  return instance;
}

}  // namespace veltvpn::platform
