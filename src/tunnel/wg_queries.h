#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Up to 15 "wg show \"<iface>\" latest-handshakes" runs, one second apart (sooner
// once the interface itself reports a handshake); true as soon as the first peer
// reports a non-zero handshake time.
bool WgHandshakeSeen(const std::u16string& interfaceName);

// The transfer counters summed over every peer: the interface's own answer where
// it gives one, else "wg show <iface> transfer"; both counters are 0 after any failure.
bool WgGetRxTxBytes(const std::u16string& interfaceName, std::uint64_t& rxBytes,
                    std::uint64_t& txBytes);

// True when the interface answers by itself and its first peer is the one of the
// configuration file (its [Peer] PublicKey): the tunnel runs this configuration.
// False when that cannot be told (no answer, no such key, an unreadable file).
bool WgRunsConfiguration(const std::u16string& interfaceName, const std::u16string& configPath);

}  // namespace veltvpn
