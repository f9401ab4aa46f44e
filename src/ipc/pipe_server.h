#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/local_channel.h"

namespace veltvpn {

// Serves the local control API until gStopEvent (service/stop_event.h) is set.
void PipeServerThread();

// The same at another name (tests, labs).
void RunPipeServerAt(const std::u16string& name);

// Serves one connected client: reads one request line, answers it, closes.
void HandleIpcClient(std::unique_ptr<platform::LocalConnection> client);

// Client threads run on their own; this waits, in real time, until none is
// left. True when none is running.
bool WaitForIpcClientThreadsMs(std::uint32_t ms);

// Bounds of one connection.
inline constexpr std::size_t kIpcReadChunk = 512;
inline constexpr std::size_t kIpcMaxRequestBytes = 200000;
inline constexpr std::uint32_t kIpcRequestWaitMs = 10000;
inline constexpr std::uint32_t kIpcReplyWriteMs = 10000;

// Requests of one caller (uid or SID) served at once; more are turned away
// with kIpcBusyMessage, so that holding connections open starves nobody else.
inline constexpr int kIpcMaxServedPerCaller = 4;
inline constexpr const char* kIpcBusyMessage =
    "IPC: busy: this user already has 4 requests in progress";

}  // namespace veltvpn
