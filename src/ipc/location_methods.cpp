/*
 * Lists the servers a user can pick and stores the choice. The server list, the selected id and
 * its valid flag are globals guarded by gUiServersMutex, and a change of selection clears the
 * flag. Listing refreshes the globals from the control plane and then answers from a copy, while
 * selecting sets the id and starts a reconnect or a bootstrap.
 */
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/server_catalog.h"
#include "ipc/envelope.h"
#include "ipc/methods.h"
#include "ipc/state_text.h"
#include "ipc/status_locations.h"
#include "tunnel/bootstrap.h"

namespace veltvpn {
namespace {

constexpr std::size_t kDetailsLineLimit = 255;

std::u16string Wide(const std::string& utf8) { return Utf8ToWide(utf8); }

// Six decimals, so 52.52 becomes "52.520000". A value too long for the buffer is cut to 63
// characters.
std::u16string Coordinate(double value) {
  char buffer[64];
  if (std::snprintf(buffer, sizeof buffer, "%.6f", value) < 0) {
    return u"0.000000";
  }
  const std::string text(buffer);
  return {text.begin(), text.end()};
}

// Runs with gUiServersMutex held, as the lines belong to the change they report.
void LogSelectedDetails(const std::vector<UiServer>& servers, const std::string& id) {
  for (const UiServer& server : servers) {
    if (server.id != id) {
      continue;
    }
    std::u16string line = u"[UI] Selected server details: id=" + Wide(server.id) + u" city=" +
                          Wide(server.city) + u" country=" + Wide(server.country) + u" lat=" +
                          Coordinate(server.latitude) + u" lon=" + Coordinate(server.longitude) +
                          u" public_egress_ip=" + Wide(server.publicEgressIp);
    // Counts UTF-16 units of the finished line, so long names push the egress address at the end
    // out first.
    if (line.size() > kDetailsLineLimit) {
      line.resize(kDetailsLineLimit);
    }
    Log(line);
    return;
  }
  Log(u"[UI] Selected server details: NOT FOUND in gUiServers for id=" + Wide(id));
}

bool HasServer(const std::vector<UiServer>& servers, const std::string& id) {
  for (const UiServer& server : servers) {
    if (server.id == id) {
      return true;
    }
  }
  return false;
}

// Replaces the list and keeps the selection pointing into it. With servers a and b, an empty
// selection or an unknown id c both become a, while b stays. An empty list leaves the selected id
// alone, so it is still there when servers return.
void StoreCatalog(std::vector<UiServer> fetched) {
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  gUiServers = std::move(fetched);
  if (gUiSelectedServerId.empty() && !gUiServers.empty()) {
    gUiSelectedServerId = gUiServers.front().id;
    gUiSelectedServerValid = false;
    Log(u"[UI] Default-selected server_id=" + Wide(gUiSelectedServerId));
    LogSelectedDetails(gUiServers, gUiSelectedServerId);
  }
  // After a default selection above this test cannot hit, because the first server is in the list.
  if (!gUiSelectedServerId.empty() && !gUiServers.empty() &&
      !HasServer(gUiServers, gUiSelectedServerId)) {
    gUiSelectedServerId = gUiServers.front().id;
    gUiSelectedServerValid = false;
    Log(u"[UI] Selected server missing; reset to server_id=" + Wide(gUiSelectedServerId));
  }
}

}  // namespace

std::string BuildLocationsJson(const std::vector<UiServer>& servers,
                               const std::string& selectedId) {
  std::string out = "{\"servers\":[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += ServerJson(servers[i]);
  }
  out += "],\"selected_server_id\":" + QuoteOrNull(selectedId) + "}";
  return out;
}

std::string IpcUiLocations(const std::string& /*request*/, std::int32_t id) {
  // Without a token the cached list is withheld as well, not just the fetch.
  if (CopyAccessToken().empty()) {
    return ResultReply(id, "{\"servers\":[],\"selected_server_id\":null}");
  }
  std::vector<UiServer> fetched;
  // The fetch runs without the mutex, so a slow answer does not block others that need the list.
  // When it fails, the reply shows the list from the last successful fetch.
  if (CpGetServerLocations(DefaultCpBaseUrl(), fetched)) {
    StoreCatalog(std::move(fetched));
  }
  std::vector<UiServer> servers;
  std::string selectedId;
  {
    // Both values are copied under one lock, so the selected id belongs to the list sent with it;
    // the JSON is built after the lock is released.
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    servers = gUiServers;
    selectedId = gUiSelectedServerId;
  }
  return ResultReply(id, BuildLocationsJson(servers, selectedId));
}

// The id is not checked against the list here. An unknown one is replaced by StoreCatalog when the
// next list with servers arrives.
std::string IpcSelectLocation(const std::string& request, std::int32_t id) {
  std::string serverId;
  if (!JsonGetString(request, "server_id", serverId) || serverId.empty()) {
    return ErrorReply(id, "missing server_id");
  }
  {
    // The block ends the lock before RequestTunnel or Bootstrap is called, so neither runs with
    // the mutex held.
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiSelectedServerId = serverId;
    gUiSelectedServerValid = false;
  }
  // While a connection is wanted the worker reconnects to the new server under
  // the block (its bootstrap selects it); the wish and the block stay.
  if (gTunnelDesired.load() == TunnelDesired::Connected) {
    Log(u"Select-location: reconnecting to the new server; the block stays in place");
    RequestTunnel(TunnelDesired::Connected, TunnelState::Connecting);
    return ResultReply(id, "true");
  }
  // A failed bootstrap changes the tunnel state but not the reply: true means that the choice was
  // stored.
  if (!Bootstrap()) {
    Log(u"Unable to pull bootstrap state either AUTH_REQUIRED or other error; staying "
        u"DISCONNECTED.");
    gTunnelState.exchange(TunnelState::Disconnected);
  }
  return ResultReply(id, "true");
}

}  // namespace veltvpn
