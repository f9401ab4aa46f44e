#include "provisioning/atomic_file.h"

#include <cstdint>
#include <limits>

#include "platform/fs.h"

namespace veltvpn {

bool AtomicWriteFile(const std::u16string& path, const std::string& bytes) {
  platform::FileSystemPort& fs = platform::FileSystem();
  const std::u16string tempPath = path + u".tmp";
  if (fs.WriteWholeFile(tempPath, bytes) && fs.ReplaceFile(tempPath, path)) {
    return true;
  }
  // Whatever part of the new content reached the disk must not linger beside the
  // old file; the target itself has not been touched.
  static_cast<void>(fs.DeleteFile(tempPath));
  return false;
}

bool ReadFileBytes(const std::u16string& path, std::string& out) {
  out.clear();
  return platform::FileSystem().ReadWholeFile(path, std::numeric_limits<std::uint64_t>::max(), out);
}

}  // namespace veltvpn
