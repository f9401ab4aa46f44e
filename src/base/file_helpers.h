#pragma once

#include <string>

namespace veltvpn {

// Small UTF-8 text files and the data directories under the data root.
bool ReadTextFileTrimmed(const std::u16string& path, std::u16string& out);
bool WriteTextFileUtf8(const std::u16string& path, const std::u16string& text);
bool EnsureParentDirForFile(const std::u16string& filePath);
// Under the data root, the root is made sure of first (EnsureRestrictedDataRoot).
bool EnsureDataDir(const std::u16string& dirPath);
// Creates the data root with its protected access list, or takes over one that
// exists already; false (and a log line) unless it then is a plain directory
// that only the system account and the administrators hold. Nothing is written
// under a root that was refused.
bool EnsureRestrictedDataRoot();
// False (and a log line) when the object was left partly unrestricted; callers go on.
bool RestrictDataDirAccess(const std::u16string& path);
void RestrictDataDirAccessTree(const std::u16string& dirPath);

}  // namespace veltvpn
