#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Installs the kill-switch baseline in one transaction; true when committed.
bool EnableFailClosedBaseline(const std::u16string& allowControlPlaneIpV4,
                              std::uint32_t wgIfIndexV4);

// Removes every filter, the sublayer and the provider of this system ("OPEN").
// Safe to call from any thread, also when nothing is installed.
bool RemoveAllWfpObjects();

}  // namespace veltvpn
