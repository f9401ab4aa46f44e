/*
 * Answers the state, connect, disconnect and stop requests of the control API. The three that
 * change something go through RequestTunnel first and then touch filters or services on the
 * calling thread, while IpcGetState only reads files, shared state and counters. Each returns a
 * finished reply carrying the request's id.
 */
#include <cstdint>
#include <mutex>
#include <string>

#include "base/atomic_file.h"
#include "base/file_helpers.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "config/paths.h"
#include "ipc/envelope.h"
#include "ipc/methods.h"
#include "ipc/state_text.h"
#include "netenforce/kill_switch.h"
#include "tunnel/connect_block.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/wg_queries.h"
#include "tunnel/wg_tools.h"

namespace veltvpn {
namespace {

// Yields a complete JSON value, either quoted text or a bare null, so the caller must not add
// quotes of its own.
std::string DeviceIdValue() {
  std::u16string text;
  if (!ReadTextFileTrimmed(config::ActivePaths().deviceIdFile, text)) {
    return "null";
  }
  std::string utf8 = WideToUtf8(text);
  while (!utf8.empty() && (utf8.back() == '\r' || utf8.back() == '\n' || utf8.back() == ' ' ||
                           utf8.back() == '\t')) {
    utf8.pop_back();
  }
  return QuoteOrNull(utf8);
}

std::string PublicKeyValue() {
  std::string bytes;
  if (!ReadFileBytes(config::ActivePaths().wgPublicKeyFile, bytes)) {
    return "null";
  }
  return QuoteOrNull(TrimAsciiWhitespace(bytes));
}

}  // namespace

std::string IpcGetState(const std::string& /*request*/, std::int32_t id) {
  const std::string deviceId = DeviceIdValue();
  const std::string publicKey = PublicKeyValue();
  const TunnelState state = gTunnelState.load();
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  if (state == TunnelState::Connected && !WgGetRxTxBytes(TunnelName(), rx, tx)) {
    rx = 0;
    tx = 0;
  }
  std::string result = "{\"deviceId\":" + deviceId;
  result += ",\"wgPublicKey\":" + publicKey;
  result += ",\"state\":\"";
  result += TunnelStateLowerText(state);
  result += "\",\"protocol\":\"WireGuard\",\"rxBytes\":" + std::to_string(rx);
  result += ",\"txBytes\":" + std::to_string(tx);
  result += ",\"lastError\":" + QuoteOrNull(TrimAsciiWhitespace(WideToUtf8(CopyLastError())));
  result += '}';
  return ResultReply(id, result);
}

std::string IpcConnect(const std::string& /*request*/, std::int32_t id) {
  const TunnelState state = gTunnelState.load();
  // Both checks are needed: a state still at Connected while Disconnected is desired must file a
  // new request. Error is not in the list, so a connect after a failure always starts a new
  // attempt.
  if ((state == TunnelState::Connecting || state == TunnelState::Connected) &&
      gTunnelDesired.load() == TunnelDesired::Connected) {
    return ResultReply(id, "true");
  }
  Log(u"IPC: Connect requested");
  RequestTunnel(TunnelDesired::Connected, TunnelState::Connecting);
  (void)HoldBlockForWantedConnection();  // from this moment on, not from the worker's next pass
  return ResultReply(id, "true");
}

std::string IpcDisconnect(const std::string& /*request*/, std::int32_t id) {
  // Error with Disconnected desired does not match, so a disconnect then still runs the full
  // removal below.
  if (gTunnelState.load() == TunnelState::Disconnected &&
      gTunnelDesired.load() == TunnelDesired::Disconnected) {
    return ResultReply(id, "true");
  }
  Log(u"IPC: Disconnect requested");
  // The desired state changes before anything is taken down; the other way round there would be a
  // spell with the filters gone and a connection still wanted.
  RequestTunnel(TunnelDesired::Disconnected, TunnelState::Disconnected);
  UninstallTunnelService(TunnelName());
  RemoveAllWfpObjects();
  return ResultReply(id, "true");
}

std::string IpcStopService(const std::string& /*request*/, std::int32_t id) {
  Log(u"IPC: StopService requested");
  RequestTunnel(TunnelDesired::Disconnected, TunnelState::Disconnected);
  RemoveAllWfpObjects();
  // Unlike the replies above, this one carries the outcome: false when the stop could not be
  // requested.
  return ResultReply(id, StopOwnService() ? "true" : "false");
}

}  // namespace veltvpn
