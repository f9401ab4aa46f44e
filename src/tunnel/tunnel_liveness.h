#pragma once

#include <cstdint>

#include "tunnel/wg_queries.h"

namespace veltvpn {

// WireGuard drops a session whose handshake is older than this (REJECT_AFTER_TIME).
inline constexpr std::int64_t kWireGuardRejectAfterSeconds = 180;

// Tells a dead tunnel from a quiet one from samples of its peer counters. A live
// peer answers within WireGuard's own limits: sending while the last handshake is
// older than 180 s, or sending while nothing at all has come back for
// `quietLimitMs`, means the server is gone.
class TunnelLiveness {
 public:
  enum class Verdict { kAlive, kHandshakeTooOld, kNothingReceived };

  explicit TunnelLiveness(std::uint64_t quietLimitMs) : quietLimitMs_(quietLimitMs) {}

  // The first sample, taken once the tunnel is up.
  void Start(std::uint64_t tickMs, const WgPeerStats& stats);
  // Every later one; the verdict on the tunnel as of this sample.
  Verdict Add(std::uint64_t tickMs, std::int64_t nowEpochSeconds, const WgPeerStats& stats);

  // Milliseconds the received count has stood still as of tickMs.
  std::uint64_t QuietMs(std::uint64_t tickMs) const { return tickMs - rxChangedTick_; }

 private:
  std::uint64_t quietLimitMs_;
  std::uint64_t rxChangedTick_ = 0;
  std::uint64_t rx_ = 0;
  std::uint64_t txAtRxChange_ = 0;
  std::uint64_t lastTx_ = 0;
};

}  // namespace veltvpn
