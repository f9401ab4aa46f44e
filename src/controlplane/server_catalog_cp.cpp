#include <cstdint>

#include "base/cp_base_url_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/log_redact.h"
#include "base/text.h"
#include "config/limits.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/https_client.h"
#include "controlplane/server_catalog.h"
#include "controlplane/server_catalog_fields.h"

namespace veltvpn {
namespace {

constexpr const char16_t* kContentTypeJson = u"application/json";
// Limit handed to BodyHead for the part of an answer that goes into a log line.
constexpr std::size_t kLogHeadBytes = 200;

bool IsSuccessStatus(std::uint32_t status) { return status >= 200 && status <= 299; }

}  // namespace

// The list is emptied first and filled only after the last failure exit, so false always comes
// with an empty list. An empty "servers" array is a success with no entries.
bool CpGetServerLocations(const std::u16string& baseUrl, std::vector<UiServer>& servers) {
  servers.clear();
  const std::u16string url = CpEndpointUrl(baseUrl, u"/v1/servers/locations");

  // Without a token no request is sent, since the list is only asked for on behalf of a logged-in
  // user.
  const std::u16string token = CopyAccessToken();
  if (token.empty()) {
    Log(u"[BOOTSTRAP] AUTH_REQUIRED (no token) \u2014 waiting for GUI login.");
    return false;
  }

  std::uint32_t status = 0;
  std::string body;
  if (!HttpGetUtf8(url, token, status, body)) {
    Log(u"CpGetServerLocations: HTTP " + DecimalText(status) + u" head=" +
        BodyHead(body, kLogHeadBytes));
    return false;
  }

  // All or nothing: an array that breaks off after some good objects makes the whole answer fail,
  // and those objects are not used.
  std::vector<std::string> objects;
  if (!JsonGetServerObjects(body, objects)) {
    Log(u"CpGetServerLocations: missing/invalid servers[]");
    return false;
  }

  // Counts log lines only. Entries past the limit are still parsed and returned, and the
  // difference is reported after the loop.
  std::size_t logged = 0;
  for (const std::string& object : objects) {
    UiServer server = ReadServerFields(object);
    if (logged < config::kMaxLoggedEntriesPerAnswer) {
      ++logged;
      Log(u"[CP] server_id=" + LogSafeRemoteText(Utf8ToWide(server.id)) + u" city=" +
          LogSafeRemoteText(Utf8ToWide(server.city)) + u" public_egress_ip=" +
          LogSafeRemoteText(Utf8ToWide(server.publicEgressIp)));
    }
    // ServerJson weighs these two later: the time decides when it parses, the flag otherwise.
    JsonFindBool(object, "online", server.online);
    JsonFindString(object, "last_seen_at", server.lastSeenAt);
    // Checked after logging, so an entry without an id can still show up in the log though it is
    // dropped.
    if (!server.id.empty()) {
      servers.push_back(std::move(server));
    }
  }
  if (objects.size() > logged) {
    Log(u"[CP] " + DecimalText(static_cast<std::int64_t>(objects.size() - logged)) +
        u" more server entries not logged");
  }
  // This is the count of kept entries, which is lower than the number of objects when some had no
  // id.
  Log(u"[CP] /v1/servers/locations parsed servers=" +
      DecimalText(static_cast<std::int64_t>(servers.size())));
  return true;
}

// One attempt at one address. A request that failed and an answer outside 200 to 299 both give
// false, and only the log tells them apart.
bool CpSelectServerPut(const std::u16string& baseUrl, const std::u16string& token,
                       const std::u16string& path, const std::string& body) {
  std::uint32_t status = 0;
  std::string response;
  if (!HttpPutUtf8(CpEndpointUrl(baseUrl, path), token, body, kContentTypeJson, status, response)) {
    Log(u"CpSelectServer: PUT failed HTTP " + DecimalText(status) + u" path=" + path + u" head=" +
        BodyHead(response, kLogHeadBytes));
    return false;
  }
  if (IsSuccessStatus(status)) {
    return true;
  }
  Log(u"CpSelectServer: PUT non-2xx HTTP " + DecimalText(status) + u" path=" + path + u" head=" +
      BodyHead(response, kLogHeadBytes));
  return false;
}

// Sends up to three requests, one after another. An attempt that fails is logged and leads to the
// next form, so error lines can precede a success; false means that the last form failed too.
bool CpSelectServer(const std::u16string& baseUrl, const std::u16string& token,
                    const std::u16string& deviceId, const std::string& serverId) {
  // CPs differ in which form they accept; the first that succeeds ends the search.
  const std::u16string devicePath = u"/v1/devices/" + deviceId;
  if (CpSelectServerPut(baseUrl, token, devicePath + u"/wg-server",
                        "{\"wg_server_id\":" + JsonQuote(serverId) + "}")) {
    return true;
  }
  if (CpSelectServerPut(baseUrl, token, devicePath + u"/server",
                        "{\"server_id\":" + JsonQuote(serverId) + "}")) {
    return true;
  }

  // The path of this form names no device, so the id travels in the body, converted to UTF-8 for
  // JSON.
  const std::string body = "{\"device_id\":" + JsonQuote(WideToUtf8(deviceId)) +
                           ",\"server_id\":" + JsonQuote(serverId) + "}";
  std::uint32_t status = 0;
  std::string response;
  if (!HttpPostUtf8(CpEndpointUrl(baseUrl, u"/v1/servers/select"), token, body, kContentTypeJson,
                    status, response)) {
    Log(u"CpSelectServer: POST /v1/servers/select failed HTTP " + DecimalText(status) + u" head=" +
        BodyHead(response, kLogHeadBytes));
    return false;
  }
  // A completed exchange is not enough: the CP must also have answered with a 2xx status.
  if (IsSuccessStatus(status)) {
    return true;
  }
  Log(u"CpSelectServer: POST /v1/servers/select non-2xx HTTP " + DecimalText(status) + u" head=" +
      BodyHead(response, kLogHeadBytes));
  return false;
}

}  // namespace veltvpn
