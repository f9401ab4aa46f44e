#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Installs the kill-switch baseline in one transaction; true when committed.
bool EnableFailClosedBaseline(const std::u16string& allowControlPlaneIpV4,
                              std::uint32_t wgIfIndexV4);

// The same block while a connection is wanted but not up (bootstrap, install,
// handshake waits, retries, Error): without a tunnel interface (ifIndex 0) only
// loopback, the LAN essentials, the control plane, the service's own name
// resolution and the tunnel's UDP to its endpoint pass. Replaces whatever
// filters of ours are in place in one transaction, so no gap opens.
bool EnableConnectingBlock(std::uint32_t wgIfIndexV4);

// Removes every filter, the sublayer and the provider of this system ("OPEN").
// Safe to call from any thread, also when nothing is installed.
bool RemoveAllWfpObjects();

}  // namespace veltvpn
