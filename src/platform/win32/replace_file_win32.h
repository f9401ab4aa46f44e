#pragma once

#include <string>

namespace veltvpn::platform {

// Puts `from` in the place of `to` in one step, readers of `to` seeing the old
// file or the new one, never neither. A reader that holds `to` open with
// FILE_SHARE_DELETE does not stop it where the system has POSIX-semantics renames;
// elsewhere a short bounded retry outlasts a brief read.
bool ReplaceFileWholly(const std::u16string& from, const std::u16string& to);

}  // namespace veltvpn::platform
