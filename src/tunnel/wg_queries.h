#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace veltvpn {

// Up to 15 "wg show \"<iface>\" latest-handshakes" runs, one second apart; true
// as soon as the first peer reports a non-zero handshake time. The wait between
// runs ends early, with false, when the stop event is set or `abandoned` says so
// (it is asked every 250 ms).
bool WgHandshakeSeen(const std::u16string& interfaceName,
                     const std::function<bool()>& abandoned = {});

// "wg show <iface> transfer" summed over every peer; both counters are 0 after
// any failure.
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

}  // namespace veltvpn
