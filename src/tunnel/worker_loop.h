#pragma once

#include <cstdint>

namespace veltvpn {

// The tunnel's one owner: connects on request, monitors, tears down. From the
// request on the network stays blocked outside the tunnel, through every
// failure, retry and the Error state, until the wish ends. Returns 0 once
// gStopEvent is set or after it caught an exception.
std::uint32_t WorkerLoop(void* threadArgument);

// Waits on gStopEvent for the back-off; a wait that timed out doubles it, up to 30000 ms.
void BackoffWait(std::uint32_t& retryBackoffMs);

// Worker-owned, process-wide so that they survive a restart of the worker.
extern bool gSplitRoutesInstalled;
extern std::uint64_t gLastSplitRefreshTick;
extern std::uint32_t gSplitRefreshIteration;

}  // namespace veltvpn
