#pragma once

#include <string>

namespace veltvpn {

// Small UTF-8 text files and the data directories under the data root.
bool ReadTextFileTrimmed(const std::u16string& path, std::u16string& out);
bool WriteTextFileUtf8(const std::u16string& path, const std::u16string& text);
bool EnsureParentDirForFile(const std::u16string& filePath);
bool EnsureDataDir(const std::u16string& dirPath);
// False (and a log line) when the object was left partly unrestricted; callers go on.
bool RestrictDataDirAccess(const std::u16string& path);
void RestrictDataDirAccessTree(const std::u16string& dirPath);

}  // namespace veltvpn
