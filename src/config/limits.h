#pragma once

#include <cstdint>

namespace veltvpn::config {

// Timeouts and retry counts of the build; none of them is configurable at run time.
inline constexpr std::uint32_t kWorkerPollMs = 250;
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

}  // namespace veltvpn::config
