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
#include "base/log_redact.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "config/paths.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/device_registration.h"
#include "controlplane/https_base_url.h"
#include "controlplane/https_client.h"
#include "controlplane/server_catalog.h"
#include "netenforce/bypass_answers.h"
#include "netenforce/resolve_host.h"
#include "netenforce/tunnel_dns.h"
#include "netenforce/tunnel_endpoint.h"
#include "platform/clock.h"
#include "platform/storage.h"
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

// Under this much free space a failed write is put down to a full disk.
constexpr std::uint64_t kDiskFullBytes = std::uint64_t{1024} * 1024;

void ReportNoToken(const std::u16string& error) {
  if (error == u"refresh transport failure") {
    // The session may be fine; what failed is the way to the control plane.
    SetLastError(kLastErrorCpUnreachable);
    Log(u"[BOOTSTRAP] CP_UNREACHABLE (refresh transport failure); retrying.");
    return;
  }
  SetLastError(error == kLastErrorSessionExpired ? kLastErrorSessionExpired
                                                 : kLastErrorAuthRequired);
  Log(u"[BOOTSTRAP] AUTH_REQUIRED (" +
      (error.empty() ? std::u16string(u"no token") : LogSafeRemoteText(error)) +
      u") \u2014 waiting for GUI login.");
}

// The free space of the volume of `path`, asked of the nearest folder that exists.
bool VolumeIsFull(std::u16string path) {
  for (;;) {
    std::uint64_t available = 0;
    if (platform::Storage().AvailableBytes(path, available)) {
      return available < kDiskFullBytes;
    }
    const std::size_t cut = path.find_last_of(u"\\/");
    if (cut == std::u16string::npos || cut == 0) {
      return false;
    }
    path.resize(cut);
  }
}

// A file or folder of the data root (`path`) could not be made or written.
bool FailLocalWrite(const std::u16string& line, const std::u16string& path) {
  const bool full = VolumeIsFull(path);
  SetLastError(full ? kLastErrorDiskFull : kLastErrorStorageFailed);
  Log(line + (full ? u" (disk full)" : u""));
  return false;
}

// A CP step failed: no answer at all, or an answer refusing the step.
bool FailCpStep(const std::u16string& line, std::uint32_t status) {
  SetLastError(status == 0 ? kLastErrorCpUnreachable : kLastErrorProfileFailed);
  Log(line);
  return false;
}

bool FailProfile(const std::u16string& line) {
  SetLastError(kLastErrorProfileFailed);
  Log(line);
  return false;
}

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

void FindPeerAfter(const std::string& body, std::size_t start, std::string& endpoint,
                   std::string& publicKey) {
  const std::string tail = body.substr(start);
  endpoint.clear();
  publicKey.clear();
  (void)JsonFindString(tail, "endpoint", endpoint);
  (void)JsonFindString(tail, "server_public_key", publicKey);
}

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

// The profile request with the one retry a 401 earns; status is the last answer's.
// signedOut: the 401 ended in a refused refresh, whose cause is reported already.
bool FetchProfile(const std::u16string& url, std::u16string& token, const std::u16string& baseUrl,
                  std::string& body, std::uint32_t& status, bool& signedOut) {
  status = 0;
  signedOut = false;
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
  std::u16string fresh;
  if (!GetAccessTokenAfterRejection(baseUrl, token, fresh, error)) {
    ReportNoToken(error);
    signedOut = true;
    return false;
  }
  token = fresh;
  if (HttpGetUtf8(url, token, status, body)) {
    return true;
  }
  Log(u"Bootstrap: wg-profile retry HTTP " + DecimalText(status) + u" head=" +
      BodyHead(body, kBodyHeadBytes));
  return false;
}

// Each failure leaves gLastError naming its cause.
bool RunBootstrapSteps() {
  const config::Paths& paths = config::ActivePaths();
  if (!EnsureDataDir(paths.dataRoot) || !EnsureDataDir(paths.wgDir) ||
      !EnsureDataDir(paths.authDir)) {
    return FailLocalWrite(u"Bootstrap: data directories could not be created", paths.authDir);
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
    gUiServers = std::move(catalog);
  } else {
    Log(u"Bootstrap: CpGetServerLocations failed (non-fatal).");
  }

  std::string privateKey;
  if (!LoadOrCreateWgPrivateKey(paths.wgPrivateKeyFile, privateKey)) {
    return FailLocalWrite(u"Bootstrap: wg private key failed", paths.wgPrivateKeyFile);
  }
  std::string publicKey;
  if (!LoadOrDeriveWgPublicKey(paths.wgPublicKeyFile, privateKey, publicKey)) {
    return FailLocalWrite(u"Bootstrap: wg public key failed", paths.wgPublicKeyFile);
  }
  std::u16string loadedDeviceId;
  if (!LoadOrCreateDeviceId(paths.deviceIdFile, loadedDeviceId)) {
    return FailLocalWrite(u"Bootstrap: failed to load/create device_id.txt", paths.deviceIdFile);
  }
  std::uint32_t status = 0;
  if (!EnsureDeviceRegistered(baseUrl, token, loadedDeviceId, status)) {
    return FailCpStep(u"Bootstrap: EnsureDeviceRegistered failed", status);
  }
  if (!EnsureWgKeyUploaded(baseUrl, token, loadedDeviceId, publicKey, status)) {
    return FailCpStep(u"Bootstrap: EnsureWgKeyUploaded failed", status);
  }

  const std::u16string deviceId = NormalizedDeviceId(loadedDeviceId);
  Log(u"Bootstrap: device_id = " + deviceId);

  const std::string serverId = DesiredServerId();
  if (serverId.empty()) {
    Log(u"Bootstrap: no desired server_id (no user selection and no online servers cached).");
  } else {
    Log(u"Bootstrap: selecting server_id=" + LogSafeRemoteText(Utf8ToWide(serverId)) +
        u" (persisting to CP)");
    if (!CpSelectServer(baseUrl, token, deviceId, serverId)) {
      Log(u"Bootstrap: CpSelectServer failed (non-fatal); may fall back to prior assignment.");
    }
  }

  const std::u16string currentBaseUrl = DefaultCpBaseUrl();
  if (currentBaseUrl != startingBaseUrl) {
    Log(u"Bootstrap: CP base URL CHANGED unexpectedly: " + startingBaseUrl + u" -> " +
        currentBaseUrl);
    baseUrl = currentBaseUrl;
  }

  const std::u16string profileUrl =
      CpEndpointUrl(baseUrl, u"/v1/devices/" + deviceId + u"/wg-profile");
  std::string body;
  bool signedOut = false;
  if (!FetchProfile(profileUrl, token, baseUrl, body, status, signedOut)) {
    return signedOut ? false : FailCpStep(u"Bootstrap: wg-profile failed", status);
  }

  WgConfigValues values;
  values.privateKey = privateKey;
  if (!JsonFindString(body, "client_address", values.clientAddress)) {
    return FailProfile(u"Bootstrap: missing client_address in wg-profile response");
  }
  std::string assignedId;
  (void)JsonFindString(body, "assigned_server_id", assignedId);
  ApplyAssignedServer(body);

  (void)JsonFindStringArray(body, "allowed_ips", values.allowedIps);
  (void)JsonFindStringArray(body, "dns", values.dns);
  int keepalive = kDefaultKeepalive;
  if (!JsonFindKeepalive(body, keepalive)) {
    keepalive = kDefaultKeepalive;
  }
  values.persistentKeepalive = keepalive;

  if (!SelectPeer(body, assignedId, values.endpoint, values.serverPublicKey)) {
    return FailProfile(
        u"Bootstrap: could not select server_public_key/endpoint from wg-profile response");
  }

  if (values.allowedIps.empty()) {
    values.allowedIps = {kDefaultAllowedIps};
    Log(u"Bootstrap: allowed_ips missing; defaulting to 10.8.0.0/24 (bootstrap-safe).");
  }
  if (values.dns.empty()) {
    Log(u"Bootstrap: DNS missing; skipping (bootstrap-safe).");
  }

  const std::string badField = FindFieldWithControlCharacter(values);
  if (!badField.empty()) {
    return FailProfile(u"Bootstrap: refusing wg-profile: field \"" + Utf8ToWide(badField) +
                       u"\" holds a control character; wg conf not written");
  }

  Log(u"Bootstrap: writing wg conf to ProgramData...");
  if (!AtomicWriteFile(paths.wgConfigFile, BuildWgConfigText(values))) {
    return FailLocalWrite(u"Bootstrap: failed writing wg conf", paths.wgConfigFile);
  }
  Log(u"Bootstrap: wg conf created/updated.");
  SetTunnelDnsServers(values.dns);
  SetTunnelAddresses(values.clientAddress);
  SetTunnelEndpoint(values.endpoint);
  return true;
}

}  // namespace

bool Bootstrap() {
  const bool written = RunBootstrapSteps();
  if (written) {
    ClearLastErrorOf({kLastErrorCpUnreachable, kLastErrorProfileFailed, kLastErrorDiskFull,
                      kLastErrorStorageFailed});
  }
  // The answers of this run are freed by now.
  ReleaseMemoryOfLargeAnswers();
  return written;
}

}  // namespace veltvpn
