#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace veltvpn {

// Up to 15 "wg show \"<iface>\" latest-handshakes" runs, one second apart (sooner
// once the interface itself reports a handshake); true as soon as the first peer
// reports a non-zero handshake time. The wait between runs ends early, with
// false, when the stop event is set or `abandoned` says so (it is asked every
// 250 ms, and at every look at the interface).
bool WgHandshakeSeen(const std::u16string& interfaceName,
                     const std::function<bool()>& abandoned = {});

// The transfer counters summed over every peer: the interface's own answer where
// it gives one, else "wg show <iface> transfer"; both counters are 0 after any failure.
bool WgGetRxTxBytes(const std::u16string& interfaceName, std::uint64_t& rxBytes,
                    std::uint64_t& txBytes);

// What "wg show <iface> dump" tells of the peers: the latest handshake of any peer
// (seconds since 1970, 0 for none) and the bytes received and sent, summed.
struct WgPeerStats {
  std::uint64_t latestHandshake = 0;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};
bool WgGetPeerStats(const std::u16string& interfaceName, WgPeerStats& stats);

// True when the interface answers by itself and its first peer is the one of the
// configuration file (its [Peer] PublicKey): the tunnel runs this configuration.
// False when that cannot be told (no answer, no such key, an unreadable file).
bool WgRunsConfiguration(const std::u16string& interfaceName, const std::u16string& configPath);

}  // namespace veltvpn
