#include "base/protected_file.h"

#include <cstdint>
#include <limits>

#include "base/atomic_file.h"
#include "base/file_helpers.h"
#include "base/secure_wipe.h"
#include "platform/fs.h"
#include "platform/protect.h"

namespace veltvpn {

bool ProtectToFile(const std::u16string& path, const std::string& bytes) {
  return ProtectToFile(path, bytes, std::u16string());
}

bool ProtectToFile(const std::u16string& path, const std::string& bytes,
                   const std::u16string& description) {
  std::string blob;
  if (!platform::Protection().Protect(bytes, description, blob)) {
    return false;
  }
  if (!EnsureParentDirForFile(path)) {
    return false;
  }
  // Replaced whole: a crash mid-write must not leave a torn session or an empty
  // verifier, which would make the device id fail for good.
  return AtomicWriteFile(path, blob);
}

bool UnprotectFromFile(const std::u16string& path, std::string& out) {
  return UnprotectFromFile(path, out, std::u16string());
}

bool UnprotectFromFile(const std::u16string& path, std::string& out,
                       const std::u16string& expectedDescription) {
  out.clear();
  std::string blob;
  if (!platform::FileSystem().ReadWholeFile(path, std::numeric_limits<std::uint64_t>::max(),
                                            blob) ||
      blob.empty()) {
    return false;
  }
  if (!platform::Protection().Unprotect(blob, out)) {
    out.clear();
    return false;
  }
  // Binds the blob to the file it belongs to: another protected file copied over
  // this one (the split list in place of the session) is refused.
  std::u16string description;
  if (platform::Protection().BlobDescription(blob, description) &&
      description != expectedDescription) {
    SecureWipe(out);
    return false;
  }
  return true;
}

}  // namespace veltvpn
