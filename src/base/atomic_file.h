#pragma once

#include <string>

namespace veltvpn {

// Replaces the file whole through path + ".tmp": a reader sees the old file or
// the complete new one, and no ".tmp" is left behind on failure.
bool AtomicWriteFile(const std::u16string& path, const std::string& bytes);

// False only when the file cannot be opened; an empty file gives empty bytes.
bool ReadFileBytes(const std::u16string& path, std::string& out);

}  // namespace veltvpn
