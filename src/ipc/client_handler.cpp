/*
 * Serves one connection from start to end: reads a request line, has it dispatched with the peer's
 * identity, writes one reply line and closes. No complete line, or an exception, yields the fixed
 * kNoRequestReply.
 */
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "base/stop_event.h"
#include "controlplane/https_client.h"
#include "ipc/dispatch.h"
#include "ipc/envelope.h"
#include "ipc/pipe_server.h"
#include "platform/clock.h"

namespace veltvpn {
namespace {

// A stop is noticed within this long while a client sends nothing.
constexpr std::uint32_t kReadSliceMs = 250;

// The request line without CRs, or false when none was completed in time.
bool ReadRequestLine(platform::LocalConnection& client, std::string& request) {
  request.clear();
  request.reserve(4096);
  // One deadline for the whole line, not for each read, so a client that trickles bytes cannot
  // extend it.
  const std::uint64_t deadline = platform::Clock().TickCountMs() + kIpcRequestWaitMs;
  char chunk[kIpcReadChunk];
  while (!gStopEvent.IsSet()) {
    const std::uint64_t now = platform::Clock().TickCountMs();
    if (now >= deadline) {
      return false;
    }
    const auto wait =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, kReadSliceMs));
    std::size_t got = 0;
    const platform::LocalReadResult read = client.Read(chunk, sizeof chunk, got, wait);
    // Only this slice ran out; the loop checks the stop event and the deadline again.
    if (read == platform::LocalReadResult::TimedOut) {
      continue;
    }
    if (read == platform::LocalReadResult::Closed || got == 0) {
      return false;
    }
    for (std::size_t i = 0; i < got; ++i) {
      // Bytes after the first line feed are dropped, as a connection carries one request.
      if (chunk[i] == '\n') {
        return true;
      }
      if (chunk[i] != '\r') {
        request.push_back(chunk[i]);
      }
    }
    // Without a line feed the buffer grows at most one chunk past the limit.
    if (request.size() > kIpcMaxRequestBytes) {
      return false;
    }
  }
  return false;
}

}  // namespace

void HandleIpcClient(std::unique_ptr<platform::LocalConnection> client) {
  std::string reply;
  try {
    std::string request;
    reply = ReadRequestLine(*client, request) ? DispatchIpcRequest(request, client->Peer())
                                              : std::string(kNoRequestReply);
  } catch (const std::exception&) {
    reply = kNoRequestReply;
  }
  reply.push_back('\n');
  client->Write(reply, kIpcReplyWriteMs);
  // The client is released before the cleanup, and the reply's buffer is dropped before memory is
  // given back.
  client.reset();
  reply = std::string();
  ReleaseMemoryOfLargeAnswers();
}

}  // namespace veltvpn
