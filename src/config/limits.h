#pragma once

#include <cstddef>
#include <cstdint>

namespace veltvpn::config {

// Timeouts and retry counts of the build; none of them is configurable at run time.
inline constexpr std::uint32_t kWorkerPollMs = 250;
// The idle worker's wait between two sweeps for what others left installed: a
// request or a stop ends it at once, so only the sweep sets its length.
inline constexpr std::uint32_t kIdleWaitMs = 5000;
inline constexpr std::uint32_t kRetryBackoffStartMs = 1000;
inline constexpr std::uint32_t kRetryBackoffMaxMs = 30000;
inline constexpr std::uint32_t kTunnelStopTimeoutMs = 8000;
inline constexpr std::uint32_t kThreadJoinTimeoutMs = 5000;
inline constexpr std::uint32_t kHandshakePollCount = 15;
inline constexpr std::uint32_t kSplitRefreshFirstDelayMs = 30000;
inline constexpr std::uint32_t kSplitRefreshIntervalMs = 300000;
inline constexpr std::uint32_t kSplitRefreshFastCount = 3;
inline constexpr std::uint32_t kHttpConnectTimeoutMs = 60000;
inline constexpr std::uint32_t kHttpSendTimeoutMs = 30000;
inline constexpr std::uint32_t kHttpReceiveTimeoutMs = 30000;
inline constexpr std::uint32_t kPipeMaxInstances = 16;
// Far above any real CP answer; a longer body fails the request instead of filling memory.
inline constexpr std::size_t kHttpMaxBodyBytes = std::size_t{16} * 1024 * 1024;
// Per-entry log lines of one CP answer; the rest are counted in one line.
inline constexpr std::size_t kMaxLoggedEntriesPerAnswer = 32;

}  // namespace veltvpn::config
