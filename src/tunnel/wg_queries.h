#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Up to 15 "wg show \"<iface>\" latest-handshakes" runs, one second apart; true
// as soon as the first peer reports a non-zero handshake time.
bool WgHandshakeSeen(const std::u16string& interfaceName);

// "wg show <iface> transfer" summed over every peer; both counters are 0 after
// any failure.
bool WgGetRxTxBytes(const std::u16string& interfaceName, std::uint64_t& rxBytes,
                    std::uint64_t& txBytes);

}  // namespace veltvpn
