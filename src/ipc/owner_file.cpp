/*
 * Keeps the signed-in user's key in a one-line text file, which the dispatcher reads for its
 * access checks and changes after sign-in and sign-out.
 */
#include "ipc/owner_file.h"

#include "base/atomic_file.h"
#include "base/file_helpers.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "platform/fs.h"

namespace veltvpn {

std::u16string ReadSignedInOwner() {
  std::u16string key;
  if (!ReadTextFileTrimmed(config::ActivePaths().ownerFile, key)) {
    return {};
  }
  return key;
}

bool WriteSignedInOwner(const std::u16string& key) {
  const std::u16string& path = config::ActivePaths().ownerFile;
  // The line feed added here is trimmed again on reading, so the key compares equal to CallerKey.
  if (!EnsureParentDirForFile(path) || !AtomicWriteFile(path, WideToUtf8(key) + "\n")) {
    Log(u"IPC: cannot record the signed-in user in " + path);
    return false;
  }
  return true;
}

void RemoveSignedInOwner() {
  // The result is ignored, so clearing an owner that was never recorded is no error.
  static_cast<void>(platform::FileSystem().DeleteFile(config::ActivePaths().ownerFile));
}

}  // namespace veltvpn
