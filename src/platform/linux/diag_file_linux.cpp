/*
 * Writes small diagnostic files, either by name inside a directory that must pass an ownership
 * check or as a marker at a full path. Both routes convert the UTF-16 names first and end in the
 * same helper, which opens, checks, truncates, writes and syncs. The directory route holds one
 * descriptor from the check to the write, so the file lands in the very directory that was
 * checked, even if its path is renamed meanwhile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/service_host.h"

namespace veltvpn::platform {
namespace {

constexpr mode_t kDiagFileMode = 0644;

// An embedded NUL would end the C string early and name a different file, so it is refused along
// with an empty name.
bool Narrow(const std::u16string& in, std::string& out) {
  if (in.empty() || in.find(u'\0') != std::u16string::npos) {
    return false;
  }
  out = linux_text::ToUtf8Lenient(in);
  return true;
}

// Opened relative to an already checked directory, never through a link, and
// truncated only once it is known to be a regular file.
bool WriteAt(int dirFd, const std::string& name, const std::string& bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. O_TRUNC is left out
  // because the file type is not known until fstat.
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

// Breadcrumbs are written before the log exists, so the refusal goes to stderr
// (the journal under systemd), once per process.
void ReportUntrustedOnce(const std::string& dir, const struct stat& st) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    return;
  }
  (void)std::fprintf(stderr,
                     "veltvpn: refusing the stage folder %s: owned by uid %u with mode %04o; it "
                     "must be owned by root and writable by root alone\n",
                     dir.c_str(), static_cast<unsigned>(st.st_uid),
                     static_cast<unsigned>(st.st_mode & 07777));
}

class LinuxDiagnosticFile final : public DiagnosticFilePort {
 public:
  bool WriteInTrustedDirectory(const std::u16string& dir, const std::u16string& name,
                               const std::string& bytes) override {
    std::string nativeDir;
    std::string nativeName;
    // A slash in the name would let it reach outside the checked directory.
    if (!Narrow(dir, nativeDir) || !Narrow(name, nativeName) ||
        nativeName.find('/') != std::string::npos) {
      return false;
    }
    // With a trailing slash the kernel would follow a link in the last component despite
    // O_NOFOLLOW. "/run/x/" becomes "/run/x", while "/" stays.
    while (nativeDir.size() > 1 && nativeDir.back() == '/') {
      nativeDir.pop_back();
    }
    const fd_io::UniqueFd dirFd(
        ::open(nativeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dirFd.valid() || ::fstat(dirFd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
    }
    // Root ownership alone is not enough: mode 0755 passes, but 0775 is refused for its group
    // write bit.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      ReportUntrustedOnce(nativeDir, st);
      return false;
    }
    return WriteAt(dirFd.get(), nativeName, bytes);
  }

  bool WriteMarker(const std::u16string& path, const std::string& bytes) override {
    std::string native;
    if (!Narrow(path, native)) {
      return false;
    }
    // AT_FDCWD makes openat treat the path as plain open does: a relative one starts at the
    // working directory.
    return WriteAt(AT_FDCWD, native, bytes);
  }
};

}  // namespace

DiagnosticFilePort& NativeDiagnosticFile() {
  static LinuxDiagnosticFile instance;
  return instance;
}

}  // namespace veltvpn::platform
