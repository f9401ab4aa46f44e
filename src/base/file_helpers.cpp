#include "base/file_helpers.h"

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "platform/fs.h"
#include "platform/fsacl.h"

namespace veltvpn {
namespace {

// Text files here are ids and short lists; anything larger is not one of ours.
constexpr std::uint64_t kMaxTextFileBytes = 10485760;

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsUnder(const std::u16string& dirPath, const std::u16string& root) {
  return !root.empty() && StartsWith(dirPath, root) &&
         (dirPath.size() == root.size() || IsSeparator(root.back()) ||
          IsSeparator(dirPath[root.size()]));
}

// Ordinary users may create folders beside the data root, so any directory from
// the root down to dirPath may have been planted as a link to a folder of
// theirs; the service's secrets must never be written through one.
bool IsPlainDirectoryChain(const std::u16string& dirPath) {
  platform::FileSystemPort& fs = platform::FileSystem();
  const std::u16string& root = config::ActivePaths().dataRoot;
  if (!IsUnder(dirPath, root)) {
    return fs.IsPlainDirectory(dirPath);
  }
  if (!fs.IsPlainDirectory(root)) {
    return false;
  }
  for (std::size_t pos = root.size() + 1; pos < dirPath.size(); ++pos) {
    if (IsSeparator(dirPath[pos]) && !fs.IsPlainDirectory(dirPath.substr(0, pos))) {
      return false;
    }
  }
  return fs.IsPlainDirectory(dirPath);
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
  const std::u16string& root = config::ActivePaths().dataRoot;
  const bool underRoot = IsUnder(dirPath, root);
  if (underRoot && !EnsureRestrictedDataRoot()) {
    return false;
  }
  if (underRoot && dirPath == root) {
    return IsPlainDirectoryChain(dirPath);
  }
  // Below the restricted root a new folder inherits its access list. Only the
  // data root is created as a missing parent (above).
  const std::uint32_t rc = fs.CreateDirectory(dirPath);
  return (rc == platform::kErrorSuccess || rc == platform::kErrorAlreadyExists) &&
         IsPlainDirectoryChain(dirPath);
}

bool EnsureRestrictedDataRoot() {
  const std::u16string& root = config::ActivePaths().dataRoot;
  if (root.empty()) {
    return false;
  }
  platform::AccessControlPort& acl = platform::AccessControl();
  const std::uint32_t rc = acl.CreateRestrictedDirectory(root);
  if (rc != platform::kErrorSuccess && rc != platform::kErrorAlreadyExists) {
    return false;  // as before: the callers report a missing folder their own way
  }
  // Users may create folders where the root goes, before the service ever runs:
  // such a folder is taken over (owner and protected access list set, or the
  // call fails) before anything is put in it.
  const bool plain = platform::FileSystem().IsPlainDirectory(root);
  if (!plain || (!acl.IsRestrictedToAdministrators(root) && !RestrictDataDirAccess(root))) {
    Log(u"EnsureDataDir: refusing the data folder " + root +
        u": it is not a plain folder owned by the system or the administrators that only they "
        u"may open");
    return false;
  }
  return true;
}

bool RestrictDataDirAccess(const std::u16string& path) {
  if (platform::AccessControl().RestrictToAdministrators(path)) {
    return true;
  }
  // The creator may still be the owner and so able to rewrite the access list.
  Log(u"RestrictDataDirAccess: could not fully restrict " + path +
      u" (owner or access list not set)");
  return false;
}

void RestrictDataDirAccessTree(const std::u16string& dirPath) {
  // Top down: a directory is restricted before it is listed, so that nobody who
  // lost access to it can still swap its entries while the walk goes on. Links are
  // skipped, and never listed (a listing goes through them), so that one planted in
  // the tree cannot redirect the restriction.
  platform::FileSystemPort& fs = platform::FileSystem();
  RestrictDataDirAccess(dirPath);
  std::vector<std::u16string> pending{dirPath};
  while (!pending.empty()) {
    const std::u16string dir = pending.back();
    pending.pop_back();
    if (!fs.IsPlainDirectory(dir)) {
      continue;
    }
    std::vector<platform::DirEntry> entries;
    static_cast<void>(fs.ListDirectory(dir, entries));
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
