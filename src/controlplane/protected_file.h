#pragma once

#include <string>

namespace veltvpn {

// Files whose content is bound to this machine (a blob that does not unprotect
// on another one). ProtectToFile creates the parent directory and writes the
// blob as the whole file.
bool ProtectToFile(const std::u16string& path, const std::string& bytes);
bool ProtectToFile(const std::u16string& path, const std::string& bytes,
                   const std::u16string& description);

// Fails on an empty or unreadable file and on a blob that does not unprotect.
bool UnprotectFromFile(const std::u16string& path, std::string& out);

}  // namespace veltvpn
