#include "ctl_client.h"

#include <memory>

#include "base/json.h"
#include "ctl_server_check.h"
#include "platform/local_channel.h"

namespace veltvpn::ctl {
namespace {

constexpr std::uint32_t kConnectWaitMs = 5000;
constexpr std::uint32_t kWriteMs = 10000;
// A change of location runs a whole provisioning pass before it answers.
constexpr std::uint32_t kReplyWaitMs = 180000;
constexpr std::uint32_t kTurnedAwayWaitMs = 1000;

}  // namespace

CallResult CallService(const std::u16string& pipeName, const std::string& requestLine) {
  CallResult result;
  std::unique_ptr<platform::LocalConnection> connection;
  if (!platform::LocalChannel().Connect(pipeName, kConnectWaitMs, connection, result.error)) {
    result.status = CallStatus::Unreachable;
    return result;
  }
  // Before a byte goes out: the request may carry a password.
  if (!ServerIsTheService(connection->Peer(), result.notService)) {
    result.status = CallStatus::NotTheService;
    return result;
  }
  // A server that turns the client away answers before it reads, so a failed
  // write may still be followed by that answer.
  const bool sent = connection->Write(requestLine + "\n", kWriteMs);
  char chunk[4096];
  for (;;) {
    std::size_t got = 0;
    if (connection->Read(chunk, sizeof chunk, got, sent ? kReplyWaitMs : kTurnedAwayWaitMs) !=
        platform::LocalReadResult::Data) {
      result.status = CallStatus::NoReply;
      return result;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        result.status = CallStatus::Ok;
        return result;
      }
      result.reply.push_back(chunk[i]);
    }
  }
}

// The method is quoted here, but params goes in as it stands, so its strings must already be
// escaped, as StringParam does.
std::string BuildRequest(const std::string& method, const std::string& params) {
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":" + JsonQuote(method) + ",\"params\":{" +
         params + "}}";
}

std::string StringParam(const std::string& key, const std::string& value) {
  return JsonQuote(key) + ":" + JsonQuote(value);
}

}  // namespace veltvpn::ctl
