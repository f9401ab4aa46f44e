#include "base/atomic_file.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/fs.h"

namespace veltvpn {
namespace {

// Every writer of these files lives in this process. Two writers of one path
// share its temp file, so one lock spans write, replace and cleanup: otherwise
// the second could empty the first's temp before its rename, or remove it.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool AtomicWriteFile(const std::u16string& path, const std::string& bytes) {
  platform::FileSystemPort& fs = platform::FileSystem();
  const std::u16string tempPath = path + u".tmp";
  const std::lock_guard<std::mutex> lock(WriteMutex());
  // Whatever already stands at the temp path was not made by this call and is
  // not this call's to remove.
  const bool tempExisted = fs.Exists(tempPath);
  if (fs.WriteWholeFile(tempPath, bytes) && fs.ReplaceFile(tempPath, path)) {
    return true;
  }
  // Whatever part of the new content reached the disk must not linger beside the
  // old file; the target itself has not been touched.
  if (!tempExisted) {
    static_cast<void>(fs.DeleteFile(tempPath));
  }
  return false;
}

bool ReadFileBytes(const std::u16string& path, std::string& out) {
  out.clear();
  return platform::FileSystem().ReadWholeFile(path, std::numeric_limits<std::uint64_t>::max(), out);
}

}  // namespace veltvpn
