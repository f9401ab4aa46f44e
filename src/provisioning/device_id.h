#pragma once

#include <string>

namespace veltvpn {

// The stable name of this machine towards the control plane: kept in a plain
// file and guarded by a protected copy (path + ".protected") that restores the
// file when it is deleted or edited. Generated once from the computer name.
bool LoadOrCreateDeviceId(const std::u16string& deviceIdPath, std::u16string& deviceId);

}  // namespace veltvpn
