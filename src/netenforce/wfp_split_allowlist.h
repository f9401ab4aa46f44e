#pragma once

#include <string>
#include <vector>

namespace veltvpn {

// Replaces the split-bypass permits with one TCP and one UDP permit per address
// and pins the control plane's current addresses again, in one transaction.
// True when the transaction was committed.
bool UpdateSplitTunnelBypassAllowlistV4(const std::vector<std::u16string>& effectiveBypassList);

}  // namespace veltvpn
