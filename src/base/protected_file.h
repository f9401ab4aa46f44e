#pragma once

#include <string>

namespace veltvpn {

// Files whose content is bound to this machine (a blob that does not unprotect
// on another one). ProtectToFile creates the parent directory and writes the
// blob as the whole file.
bool ProtectToFile(const std::u16string& path, const std::string& bytes);
bool ProtectToFile(const std::u16string& path, const std::string& bytes,
                   const std::u16string& description);

// Fails on an empty or unreadable file, on a blob that does not unprotect, and on
// one made with another description than expected (where the platform tells).
// Without a description the blob must have been made without one.
bool UnprotectFromFile(const std::u16string& path, std::string& out);
bool UnprotectFromFile(const std::u16string& path, std::string& out,
                       const std::u16string& expectedDescription);

}  // namespace veltvpn
