#include "provisioning/file_helpers.h"

#include <cstdint>
#include <vector>

#include "config/paths.h"
#include "controlplane/text.h"
#include "platform/fs.h"
#include "platform/fsacl.h"

namespace veltvpn {
namespace {

// Text files here are ids and short lists; anything larger is not one of ours.
constexpr std::uint64_t kMaxTextFileBytes = 10485760;

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void RestrictDataRootIfUnder(const std::u16string& dirPath) {
  const std::u16string& root = config::ActivePaths().dataRoot;
  if (!root.empty() && StartsWith(dirPath, root)) {
    RestrictDataDirAccess(root);
  }
}

}  // namespace

bool ReadTextFileTrimmed(const std::u16string& path, std::u16string& out) {
  out.clear();
  std::string bytes;
  if (!platform::FileSystem().ReadWholeFile(path, kMaxTextFileBytes, bytes) || bytes.empty()) {
    return false;
  }
  // A byte-order mark is kept: it decodes to U+FEFF, which trimming leaves alone.
  out = TrimAsciiWhitespace(Utf8ToWide(bytes));
  return !out.empty();
}

bool WriteTextFileUtf8(const std::u16string& path, const std::u16string& text) {
  return platform::FileSystem().WriteWholeFile(path, WideToUtf8(text));
}

bool EnsureParentDirForFile(const std::u16string& filePath) {
  const std::size_t sep = filePath.find_last_of(u"\\/");
  if (sep == std::u16string::npos || sep == 0) {
    return false;
  }
  return EnsureDataDir(filePath.substr(0, sep));
}

bool EnsureDataDir(const std::u16string& dirPath) {
  platform::FileSystemPort& fs = platform::FileSystem();
  std::uint32_t rc = fs.CreateDirectory(dirPath);
  if (rc == platform::kErrorSuccess) {
    RestrictDataRootIfUnder(dirPath);
    return true;
  }
  if (rc == platform::kErrorAlreadyExists) {
    return true;
  }
  if (rc != platform::kErrorPathNotFound) {
    return false;
  }
  // Only the data root is created as a missing parent.
  static_cast<void>(fs.CreateDirectory(config::ActivePaths().dataRoot));
  rc = fs.CreateDirectory(dirPath);
  if (rc == platform::kErrorSuccess) {
    RestrictDataRootIfUnder(dirPath);
    return true;
  }
  return rc == platform::kErrorAlreadyExists;
}

void RestrictDataDirAccess(const std::u16string& path) {
  static_cast<void>(platform::AccessControl().RestrictToAdministrators(path));
}

void RestrictDataDirAccessTree(const std::u16string& dirPath) {
  // Top down: a directory is restricted before it is listed, so that nobody who
  // lost access to it can still swap its entries while the walk goes on. Links are
  // skipped so that one planted in the tree cannot redirect the restriction.
  RestrictDataDirAccess(dirPath);
  std::vector<std::u16string> pending{dirPath};
  while (!pending.empty()) {
    const std::u16string dir = pending.back();
    pending.pop_back();
    std::vector<platform::DirEntry> entries;
    static_cast<void>(platform::FileSystem().ListDirectory(dir, entries));
    for (const platform::DirEntry& entry : entries) {
      if (entry.isLink || entry.name == u"." || entry.name == u"..") {
        continue;
      }
      const std::u16string child = config::JoinPath(dir, entry.name);
      RestrictDataDirAccess(child);
      if (entry.isDirectory) {
        pending.push_back(child);
      }
    }
  }
}

}  // namespace veltvpn
