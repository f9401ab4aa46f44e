#pragma once

#include <string>

namespace veltvpn {

// The user who signed in last (CallerKey), kept beside the session so that it
// survives a restart. Empty when nobody is signed in or the file cannot be read.
std::u16string ReadSignedInOwner();

// False (and a log line) when the file could not be written.
bool WriteSignedInOwner(const std::u16string& key);

void RemoveSignedInOwner();

}  // namespace veltvpn
