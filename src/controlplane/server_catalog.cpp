#include "controlplane/server_catalog.h"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "base/json.h"
#include "base/log.h"
#include "base/log_redact.h"
#include "base/text.h"
#include "controlplane/server_catalog_fields.h"
#include "platform/clock.h"

namespace veltvpn {

std::vector<UiServer> gUiServers;
std::string gUiSelectedServerId;
UiServer gUiSelectedServer;
bool gUiSelectedServerValid = false;
std::mutex gUiServersMutex;

namespace {

// Fixed notation with six decimals, independent of the C locale.
std::string FixedSix(double value) {
  // Room for the largest finite double in fixed notation.
  char buffer[400];
  // std::to_chars writes no terminating zero, so the string is built from the returned end
  // pointer. 52.52 becomes "52.520000".
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) {
    return "0.000000";
  }
  return std::string(buffer, result.ptr);
}

// The CP's own flag counts only when the last-seen time does not parse. With the window of 25
// seconds, a server seen at 1000 is online at 1025 and offline at 1026.
bool IsOnline(const UiServer& server) {
  std::int64_t lastSeen = 0;
  if (!ParseIsoUtcToEpoch(server.lastSeenAt, lastSeen)) {
    return server.online;
  }
  const std::int64_t now = platform::Clock().UtcNowEpochSeconds();
  // A last-seen time ahead of our clock counts as just seen.
  if (lastSeen >= now) {
    return true;
  }
  return now - lastSeen <= kServerOnlineWindowSeconds;
}

}  // namespace

// Lookup results are ignored, so no field is mandatory here; the callers check for an empty id
// themselves.
UiServer ReadServerFields(const std::string& objectText) {
  UiServer server;
  JsonFindString(objectText, "server_id", server.id);
  JsonFindString(objectText, "name", server.name);
  JsonFindString(objectText, "country", server.country);
  JsonFindString(objectText, "city", server.city);
  JsonFindString(objectText, "public_egress_ip", server.publicEgressIp);
  JsonGetDouble(objectText, "latitude", server.latitude);
  JsonGetDouble(objectText, "longitude", server.longitude);
  return server;
}

void ApplyAssignedServer(const std::string& profileBody) {
  std::string assignedId;
  JsonFindString(profileBody, "assigned_server_id", assignedId);

  // The closing quote is part of the search text, so "assigned_server_id" does not match.
  static const std::string kAssignedServerKey = "\"assigned_server\"";
  const std::size_t keyPos = profileBody.size() >= kAssignedServerKey.size()
                                 ? profileBody.find(kAssignedServerKey)
                                 : std::string::npos;
  if (keyPos != std::string::npos) {
    // Cutting the text at the key keeps a "name" or "city" that stands earlier in the profile from
    // being taken for the server's.
    UiServer assigned = ReadServerFields(profileBody.substr(keyPos));
    if (assigned.id.empty()) {
      assigned.id = assignedId;
    }
    if (assigned.id.empty()) {
      return;
    }
    // Copied because `assigned` is moved from below, while the id is still needed for the log line
    // after the lock is released.
    const std::string id = assigned.id;
    {
      const std::lock_guard<std::mutex> lock(gUiServersMutex);
      // The GUI's choice wins over the CP's assignment.
      if (!gUiSelectedServerId.empty() && gUiSelectedServerId != id) {
        Log(u"[UI] Ignoring wg-profile assigned_server_id=" + LogSafeRemoteText(Utf8ToWide(id)) +
            u" because UI selected server_id=" +
            LogSafeRemoteText(Utf8ToWide(gUiSelectedServerId)));
        return;
      }
      // Id, details and valid flag change under one lock, so a reader holding the mutex sees them
      // agree.
      gUiSelectedServerId = id;
      gUiSelectedServer = std::move(assigned);
      gUiSelectedServerValid = true;
    }
    Log(u"[UI] Selected server stored in memory: id=" + LogSafeRemoteText(Utf8ToWide(id)) +
        u" valid=true");
    return;
  }

  // Only the id is known here, so the stored details and the valid flag stay untouched.
  if (!assignedId.empty()) {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    if (gUiSelectedServerId.empty() || gUiSelectedServerId == assignedId) {
      gUiSelectedServerId = assignedId;
    }
  }
}

bool SelectOtherServerOfSameLocation(std::string& chosenId) {
  chosenId.clear();
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  const std::string current = gUiSelectedServerId.empty() && gUiSelectedServerValid
                                  ? gUiSelectedServer.id
                                  : gUiSelectedServerId;
  const UiServer* dead = nullptr;
  for (const UiServer& server : gUiServers) {
    if (server.id == current) {
      dead = &server;
      break;
    }
  }
  if (dead == nullptr || (dead->city.empty() && dead->country.empty())) {
    return false;
  }
  for (const UiServer& server : gUiServers) {
    if (server.id != current && !server.id.empty() && server.city == dead->city &&
        server.country == dead->country && IsOnline(server)) {
      chosenId = server.id;
      gUiSelectedServerId = server.id;
      gUiSelectedServerValid = false;
      return true;
    }
  }
  return false;
}

// The online state is worked out on each call from the current clock, so the same entry can turn
// offline without a new fetch. An empty last-seen text is written as null.
std::string ServerJson(const UiServer& server) {
  std::string json = "{";
  json += "\"id\":" + JsonQuote(server.id) + ",";
  json += "\"name\":" + JsonQuote(server.name) + ",";
  json += "\"country\":" + JsonQuote(server.country) + ",";
  json += "\"city\":" + JsonQuote(server.city) + ",";
  json += "\"lat\":" + FixedSix(server.latitude) + ",";
  json += "\"lon\":" + FixedSix(server.longitude) + ",";
  json += std::string("\"online\":") + (IsOnline(server) ? "true" : "false") + ",";
  json += "\"last_seen_at\":" +
          (server.lastSeenAt.empty() ? std::string("null") : JsonQuote(server.lastSeenAt));
  json += "}";
  return json;
}

}  // namespace veltvpn
