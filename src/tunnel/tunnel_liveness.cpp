/*
 * Judges the tunnel by comparing each counter sample with the previous one and with the last one
 * at which received bytes changed. Start must come before the first Add.
 */
#include "tunnel/tunnel_liveness.h"

namespace veltvpn {

void TunnelLiveness::Start(std::uint64_t tickMs, const WgPeerStats& stats) {
  rxChangedTick_ = tickMs;
  rx_ = stats.rxBytes;
  txAtRxChange_ = stats.txBytes;
  lastTx_ = stats.txBytes;
}

TunnelLiveness::Verdict TunnelLiveness::Add(std::uint64_t tickMs, std::int64_t nowEpochSeconds,
                                            const WgPeerStats& stats) {
  // Counters that went back belong to a new interface: start over from here.
  if (stats.rxBytes < rx_ || stats.txBytes < lastTx_) {
    Start(tickMs, stats);
    return Verdict::kAlive;
  }
  const bool sending = stats.txBytes > lastTx_;
  lastTx_ = stats.txBytes;
  if (stats.rxBytes != rx_) {
    rx_ = stats.rxBytes;
    rxChangedTick_ = tickMs;
    txAtRxChange_ = stats.txBytes;
  }
  const auto handshake = static_cast<std::int64_t>(stats.latestHandshake);
  // A handshake at second 1000 still passes at 1180 and is too old at 1181, provided bytes were
  // sent since the last sample.
  if (sending && stats.latestHandshake != 0 && nowEpochSeconds > handshake &&
      nowEpochSeconds - handshake > kWireGuardRejectAfterSeconds) {
    return Verdict::kHandshakeTooOld;
  }
  // Counts bytes sent since the last receipt, so an idle tunnel stays alive however long it is
  // quiet.
  if (stats.txBytes > txAtRxChange_ && QuietMs(tickMs) > quietLimitMs_) {
    return Verdict::kNothingReceived;
  }
  return Verdict::kAlive;
}

}  // namespace veltvpn
