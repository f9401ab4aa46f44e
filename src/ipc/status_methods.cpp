/*
 * Builds the JSON answers for status and recent logs. BuildStatusJson reads token, tunnel state,
 * error text, server selection and traffic counters one after another, each lock held only for its
 * own copy, so the fields may stem from slightly different moments. The server lock is taken twice
 * and never together with the auth lock.
 */
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/secure_wipe.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/server_catalog.h"
#include "ipc/envelope.h"
#include "ipc/log_tail.h"
#include "ipc/methods.h"
#include "ipc/state_text.h"
#include "ipc/status_locations.h"
#include "tunnel/wg_queries.h"
#include "tunnel/wg_tools.h"

namespace veltvpn {
namespace {

// Returns a copy, so the result stays usable after the caller lets go of gUiServersMutex.
std::optional<UiServer> FindServer(const std::vector<UiServer>& servers, const std::string& id) {
  for (const UiServer& server : servers) {
    if (server.id == id) {
      return server;
    }
  }
  return std::nullopt;
}

std::string LogsReply(const std::string& request, std::int32_t id, std::int32_t defaultLimit) {
  std::int32_t limit = defaultLimit;
  if (!JsonGetInt(request, "limit", limit)) {
    // Restores the default whatever the failed parse left in limit.
    limit = defaultLimit;
  }
  return ResultReply(id, BuildRecentLogsJson(limit));
}

}  // namespace

std::string BuildStatusJson() {
  std::u16string token;
  std::u16string tokenError;
  const bool tokenOk = GetValidAccessToken(DefaultCpBaseUrl(), token, tokenError);
  if (!token.empty()) {
    // Only the success flag and error text are used below, so the token is wiped at once. The size
    // is in bytes: 10 characters wipe 20.
    SecureWipe(token.data(), token.size() * sizeof(char16_t));
  }
  bool haveToken = false;
  {
    const std::lock_guard<std::mutex> lock(gAuthMutex);
    haveToken = !gAccessToken.empty();
  }
  const TunnelState state = gTunnelState.load();
  // A stored token is enough for AUTH_OK even when the call above failed, for example when no
  // fresh token could be had just now.
  const char* authState = (tokenOk || haveToken) ? "AUTH_OK" : "AUTH_REQUIRED";

  std::string statusText = WideToUtf8(CopyLastError());
  // The tunnel's own error wins; the token error only fills in when that text is blank.
  if (TrimAsciiWhitespace(statusText).empty() && !tokenError.empty()) {
    statusText = WideToUtf8(tokenError);
  }

  std::string selectedId;
  std::optional<UiServer> details;
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    selectedId = gUiSelectedServerId;
    // The separately kept server entry goes before the list, which is searched only when that
    // entry is not marked valid.
    if (gUiSelectedServerValid) {
      details = gUiSelectedServer;
    } else if (!selectedId.empty()) {
      details = FindServer(gUiServers, selectedId);
    }
  }
  const std::string publicIp = details ? details->publicEgressIp : std::string();

  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  if (state == TunnelState::Connected && !WgGetRxTxBytes(TunnelName(), rx, tx)) {
    // A failed query may have filled one of the two counters, so both go back to zero.
    rx = 0;
    tx = 0;
  }

  std::optional<UiServer> selected;
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    // Searches the list alone: an id missing from it gives null here, while public_ip may still
    // come from the kept entry.
    selected = FindServer(gUiServers, gUiSelectedServerId);
  }

  const std::string trimmedStatus = TrimAsciiWhitespace(statusText);
  std::string out = "{\"auth_state\":\"";
  out += authState;
  out += "\",\"last_error\":" + QuoteOrNull(trimmedStatus);
  out += ",\"tunnel_status\":" + JsonQuote(TunnelStateUpperText(state));
  out += ",\"protocol\":\"WireGuard\",\"rx_bytes\":" + std::to_string(rx);
  out += ",\"tx_bytes\":" + std::to_string(tx);
  out += ",\"public_ip\":" + QuoteOrNull(publicIp);
  out += ",\"selected_server_id\":" + QuoteOrNull(selectedId);
  out += ",\"selected_server\":" + (selected ? ServerJson(*selected) : std::string("null"));
  out += '}';
  return out;
}

std::string IpcUiStatus(const std::string& /*request*/, std::int32_t id) {
  return ResultReply(id, BuildStatusJson());
}

std::string IpcGetRecentLogs(const std::string& request, std::int32_t id) {
  return LogsReply(request, id, 120);
}

std::string IpcUiLogs(const std::string& request, std::int32_t id) {
  return LogsReply(request, id, 200);
}

}  // namespace veltvpn
