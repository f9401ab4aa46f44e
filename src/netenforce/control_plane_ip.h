#pragma once

#include <string>

namespace veltvpn {

// One dotted IPv4 address of the control-plane host; worker thread only.
extern std::u16string ControlPlaneIpV4;

// Resolves the host of baseUrl with up to five attempts and a growing pause;
// on success ControlPlaneIpV4 holds the first address of the sorted list.
bool ResolveControlPlaneIpV4(const std::u16string& baseUrl);

}  // namespace veltvpn
