#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace veltvpn {

// One catalog entry; texts are UTF-8 as the CP sent them.
struct UiServer {
  std::string id;
  std::string name;
  std::string country;
  std::string city;
  double latitude = 0;
  double longitude = 0;
  std::string publicEgressIp;
  bool online = false;
  std::string lastSeenAt;  // ISO-8601 date-time
};

// A server last seen at most this long ago is shown online whatever the CP said.
inline constexpr std::int64_t kServerOnlineWindowSeconds = 25;

// The catalog and the selection, kept in memory only. All four are guarded by
// gUiServersMutex, held only to copy, assign or compare.
extern std::vector<UiServer> gUiServers;
extern std::string gUiSelectedServerId;
extern UiServer gUiSelectedServer;
extern bool gUiSelectedServerValid;
extern std::mutex gUiServersMutex;

// Fetches the catalog with gAccessToken as held (no refresh, no retry). Entries
// without "server_id" are dropped. The caller stores the list.
bool CpGetServerLocations(const std::u16string& baseUrl, std::vector<UiServer>& servers);

// Takes over the server a WireGuard profile names as assigned, unless the GUI
// has already selected another one.
void ApplyAssignedServer(const std::string& profileBody);

// Tells the CP which server this device should use, trying the three request
// forms in turn; true at the first that is accepted.
bool CpSelectServer(const std::u16string& baseUrl, const std::u16string& token,
                    const std::u16string& deviceId, const std::string& serverId);
bool CpSelectServerPut(const std::u16string& baseUrl, const std::u16string& token,
                       const std::u16string& path, const std::string& body);

// After the tunnel to the selected server died: moves the selection to another
// online server of the same city and country, the first the catalog lists. False
// (and the selection unchanged) when the catalog offers none.
bool SelectOtherServerOfSameLocation(std::string& chosenId);

// One server as the GUI shows it.
std::string ServerJson(const UiServer& server);

}  // namespace veltvpn
