/*
 * Takes one pass from sign-in to a written WireGuard configuration: folders, access token, server
 * list, keys, device registration, key upload, server choice, profile request, file. The order
 * matters, as later steps use what earlier ones produced: the token goes with registration,
 * upload, selection and the profile request, and the public key sent up is derived from the
 * private key. Steps the run can do without log their failure and go on; a failure of the others
 * ends the run with false. The mutexes of the shared state are held for a copy or an assignment,
 * not across a network call.
 */
#include "tunnel/bootstrap.h"

#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/cp_base_url_text.h"
#include "base/file_helpers.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "config/paths.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/device_registration.h"
#include "controlplane/https_base_url.h"
#include "controlplane/https_client.h"
#include "controlplane/server_catalog.h"
#include "netenforce/resolve_host.h"
#include "netenforce/tunnel_dns.h"
#include "netenforce/tunnel_endpoint.h"
#include "platform/clock.h"
#include "provisioning/device_id.h"
#include "provisioning/wg_config_text.h"
#include "provisioning/wg_keys.h"

namespace veltvpn {
namespace {

constexpr int kResolveAttempts = 5;
constexpr std::uint32_t kResolveBackoffStepMs = 250;
constexpr std::size_t kBodyHeadBytes = 200;
constexpr int kDefaultKeepalive = 25;
constexpr const char* kDefaultAllowedIps = "10.8.0.0/24";

// Tries up to five times to resolve the control-plane host, which gives a network still coming up
// some time before the token request. The pause grows with the attempt: 250, 500, 750, 1000 and
// 1250 ms, 3750 ms in all when no lookup succeeds. Running out of attempts is not reported;
// Bootstrap goes on to the token step either way.
void WarmCpName() {
  const std::u16string defaultUrl = DefaultCpBaseUrl();
  HttpsBaseUrl parsed;
  if (!ParseHttpsBaseUrl(defaultUrl, parsed)) {
    return;
  }
  for (int attempt = 1; attempt <= kResolveAttempts; ++attempt) {
    if (!ResolveHostIPv4(parsed.host).empty()) {
      std::u16string normal;
      if (NormalizeCpBaseUrl(defaultUrl, normal)) {
        SetCpBaseUrl(normal);
      }
      return;
    }
    platform::Clock().SleepMs(static_cast<std::uint32_t>(attempt) * kResolveBackoffStepMs);
  }
}

// Leaves one of two codes in gLastError: SESSION_EXPIRED is kept, and every other error, an empty
// one included, becomes AUTH_REQUIRED. The detail that is lost there goes to the log.
void ReportNoToken(const std::u16string& error) {
  {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError = error == u"SESSION_EXPIRED" ? u"SESSION_EXPIRED" : u"AUTH_REQUIRED";
  }
  Log(u"[BOOTSTRAP] AUTH_REQUIRED (" + (error.empty() ? std::u16string(u"no token") : error) +
      u") \u2014 waiting for GUI login.");
}

// Brings the stored id to one spelling for use in the request path: " 3F-A " becomes "3f-a".
std::u16string NormalizedDeviceId(const std::u16string& loaded) {
  std::u16string id = TrimAsciiWhitespace(loaded);
  for (char16_t& c : id) {
    c = static_cast<char16_t>(std::towlower(static_cast<std::wint_t>(c)));
  }
  return id;
}

// The GUI's choice, else the first online server of the cached catalog.
std::string DesiredServerId() {
  std::string selected;
  std::vector<UiServer> servers;
  {
    // Both values are copied under one lock, so they belong to the same moment and the scan below
    // runs without holding up other users of the list.
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    selected = gUiSelectedServerId;
    servers = gUiServers;
  }
  if (!selected.empty()) {
    return selected;
  }
  for (const UiServer& server : servers) {
    if (!server.id.empty() && server.online) {
      return server.id;
    }
  }
  return {};
}

// Looks at the text from start onwards only, so fields of servers listed earlier cannot match.
// Both results are cleared first; one that is not found does not keep a value from a previous
// lookup.
void FindPeerAfter(const std::string& body, std::size_t start, std::string& endpoint,
                   std::string& publicKey) {
  const std::string tail = body.substr(start);
  endpoint.clear();
  publicKey.clear();
  (void)JsonFindString(tail, "endpoint", endpoint);
  (void)JsonFindString(tail, "server_public_key", publicKey);
}

// Looks first behind the entry of the assigned server, then behind the "servers" key. If the first
// lookup gives only one of the two values, the second starts over for both, so an endpoint from
// one lookup is never paired with a key from the other.
bool SelectPeer(const std::string& body, const std::string& assignedId, std::string& endpoint,
                std::string& publicKey) {
  endpoint.clear();
  publicKey.clear();
  if (!assignedId.empty()) {
    const std::size_t at = body.find("\"server_id\":\"" + assignedId + "\"");
    if (at != std::string::npos) {
      FindPeerAfter(body, at, endpoint, publicKey);
    }
  }
  if (endpoint.empty() || publicKey.empty()) {
    const std::size_t at = body.find("\"servers\"");
    if (at != std::string::npos) {
      FindPeerAfter(body, at, endpoint, publicKey);
    }
  }
  return !endpoint.empty() && !publicKey.empty();
}

// The profile request with the one retry a 401 earns.
bool FetchProfile(const std::u16string& url, std::u16string& token, const std::u16string& baseUrl,
                  std::string& body) {
  std::uint32_t status = 0;
  if (HttpGetUtf8(url, token, status, body)) {
    return true;
  }
  Log(u"Bootstrap: wg-profile HTTP " + DecimalText(status) + u" head=" +
      BodyHead(body, kBodyHeadBytes));
  if (status != 401) {
    return false;
  }
  Log(u"Bootstrap: token invalid/expired; re-login and retry wg-profile once");
  std::u16string error;
  // The new token replaces the caller's through the reference, and the retry below is sent with
  // it. A second 401 is not renewed again, which keeps a rejected session from looping.
  if (!GetValidAccessToken(baseUrl, token, error)) {
    ReportNoToken(error);
    return false;
  }
  if (HttpGetUtf8(url, token, status, body)) {
    return true;
  }
  Log(u"Bootstrap: wg-profile retry HTTP " + DecimalText(status) + u" head=" +
      BodyHead(body, kBodyHeadBytes));
  return false;
}

}  // namespace

bool Bootstrap() {
  const config::Paths& paths = config::ActivePaths();
  // The key, device id and configuration files are written below these folders, so they have to
  // exist before any later step.
  if (!EnsureDataDir(paths.dataRoot) || !EnsureDataDir(paths.wgDir) ||
      !EnsureDataDir(paths.authDir)) {
    return false;
  }
  RestrictDataDirAccessTree(paths.dataRoot);

  std::u16string baseUrl = DefaultCpBaseUrl();
  Log(u"Bootstrap: CP base URL = " + baseUrl);
  const std::u16string startingBaseUrl = baseUrl;

  WarmCpName();

  std::u16string token;
  std::u16string error;
  if (!GetValidAccessToken(baseUrl, token, error)) {
    ReportNoToken(error);
    return false;
  }

  std::vector<UiServer> catalog;
  if (CpGetServerLocations(baseUrl, catalog)) {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    // Replaced only after a successful download. On failure the earlier list stays, and
    // DesiredServerId can still choose from it.
    gUiServers = std::move(catalog);
  } else {
    Log(u"Bootstrap: CpGetServerLocations failed (non-fatal).");
  }

  std::string privateKey;
  if (!LoadOrCreateWgPrivateKey(paths.wgPrivateKeyFile, privateKey)) {
    Log(u"Bootstrap: wg private key failed");
    return false;
  }
  std::string publicKey;
  if (!LoadOrDeriveWgPublicKey(paths.wgPublicKeyFile, privateKey, publicKey)) {
    Log(u"Bootstrap: wg public key failed");
    return false;
  }
  std::u16string loadedDeviceId;
  if (!LoadOrCreateDeviceId(paths.deviceIdFile, loadedDeviceId)) {
    Log(u"Bootstrap: failed to load/create device_id.txt");
    return false;
  }
  if (!EnsureDeviceRegistered(baseUrl, token, loadedDeviceId)) {
    Log(u"Bootstrap: EnsureDeviceRegistered failed");
    return false;
  }
  // A failed upload ends the run here, before a profile is requested for a key the server may not
  // hold.
  if (!EnsureWgKeyUploaded(baseUrl, token, loadedDeviceId, publicKey)) {
    Log(u"Bootstrap: EnsureWgKeyUploaded failed");
    return false;
  }

  const std::u16string deviceId = NormalizedDeviceId(loadedDeviceId);
  Log(u"Bootstrap: device_id = " + deviceId);

  // Chosen after the catalog step, so that without a user selection the first online server comes
  // from the newest list.
  const std::string serverId = DesiredServerId();
  if (serverId.empty()) {
    Log(u"Bootstrap: no desired server_id (no user selection and no online servers cached).");
  } else {
    Log(u"Bootstrap: selecting server_id=" + Utf8ToWide(serverId) + u" (persisting to CP)");
    if (!CpSelectServer(baseUrl, token, deviceId, serverId)) {
      Log(u"Bootstrap: CpSelectServer failed (non-fatal); may fall back to prior assignment.");
    }
  }

  // Read again just before the profile request. If it differs from the value at the start, the
  // request and a possible token renewal go to the new address.
  const std::u16string currentBaseUrl = DefaultCpBaseUrl();
  if (currentBaseUrl != startingBaseUrl) {
    Log(u"Bootstrap: CP base URL CHANGED unexpectedly: " + startingBaseUrl + u" -> " +
        currentBaseUrl);
    baseUrl = currentBaseUrl;
  }

  const std::u16string profileUrl =
      CpEndpointUrl(baseUrl, u"/v1/devices/" + deviceId + u"/wg-profile");
  std::string body;
  if (!FetchProfile(profileUrl, token, baseUrl, body)) {
    return false;
  }

  WgConfigValues values;
  values.privateKey = privateKey;
  // The interface address has no default to fall back on, unlike the allowed IPs and the
  // keepalive, so its absence ends the run.
  if (!JsonFindString(body, "client_address", values.clientAddress)) {
    Log(u"Bootstrap: missing client_address in wg-profile response");
    return false;
  }
  std::string assignedId;
  (void)JsonFindString(body, "assigned_server_id", assignedId);
  ApplyAssignedServer(body);

  (void)JsonFindStringArray(body, "allowed_ips", values.allowedIps);
  (void)JsonFindStringArray(body, "dns", values.dns);
  int keepalive = kDefaultKeepalive;
  if (!JsonFindKeepalive(body, keepalive)) {
    // Puts the default back whatever the failed lookup left in the variable, so a missing or
    // unusable value gives 25.
    keepalive = kDefaultKeepalive;
  }
  values.persistentKeepalive = keepalive;

  if (!SelectPeer(body, assignedId, values.endpoint, values.serverPublicKey)) {
    Log(u"Bootstrap: could not select server_public_key/endpoint from wg-profile response");
    return false;
  }

  // The log line spells the default range out, so a change of kDefaultAllowedIps has to be made
  // there too.
  if (values.allowedIps.empty()) {
    values.allowedIps = {kDefaultAllowedIps};
    Log(u"Bootstrap: allowed_ips missing; defaulting to 10.8.0.0/24 (bootstrap-safe).");
  }
  if (values.dns.empty()) {
    Log(u"Bootstrap: DNS missing; skipping (bootstrap-safe).");
  }

  // The configuration is line-based text, so a line break inside a value could start a setting of
  // its own. The check has to come after the last value is filled in and before the text is built.
  const std::string badField = FindFieldWithControlCharacter(values);
  if (!badField.empty()) {
    Log(u"Bootstrap: refusing wg-profile: field \"" + Utf8ToWide(badField) +
        u"\" holds a control character; wg conf not written");
    return false;
  }

  Log(u"Bootstrap: writing wg conf to ProgramData...");
  if (!AtomicWriteFile(paths.wgConfigFile, BuildWgConfigText(values))) {
    Log(u"Bootstrap: failed writing wg conf");
    return false;
  }
  Log(u"Bootstrap: wg conf created/updated.");
  // Published only once the file is written, so after a failed run the DNS servers and endpoint
  // set earlier stay in use.
  SetTunnelDnsServers(values.dns);
  SetTunnelEndpoint(values.endpoint);
  return true;
}

}  // namespace veltvpn
