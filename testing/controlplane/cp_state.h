/*
 * Declares an in-memory control plane that answers API and admin requests for accounts, tokens,
 * password resets, devices and servers. A request comes in as an ApiRequest, already split into
 * method, path, query, authorization and body, and the answer goes back as an ApiResponse with a
 * status and a body. The private endpoint methods share the maps and the catalog at the end of the
 * class, and the caller holds the lock while they run. The settings are taken once, by the
 * constructor.
 */
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json_value.h"

namespace veltvpn::testcp {

struct ApiRequest {
  std::string method;
  std::string path;           // without query
  std::string query;          // raw, without "?"
  std::string authorization;  // value of the Authorization header, empty when absent
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string body;
};

struct Server {
  std::string serverId, name, country, city, publicEgressIp, lastSeenAt, endpoint, publicKey;
  double latitude = 0;
  double longitude = 0;
  bool online = true;
  // Starts as a present 0, not as an empty optional, so an entry without an age needs an explicit
  // reset.
  std::optional<std::int64_t> lastSeenAge = 0;
};

struct WireGuardServer {
  std::string publicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  std::string endpoint = "127.0.0.1:51820";
  std::string clientAddress = "10.8.0.2/32";
  std::vector<std::string> allowedIps = {"0.0.0.0/0"};
  std::vector<std::string> dns = {"10.8.0.1"};
  // Holds 25 by default; the empty state is separate from 0 and has to be set on purpose.
  std::optional<std::int64_t> keepalive = 25;
};

struct Settings {
  std::int64_t accessLifetime = 3600;
  // 30 * 86400 is 2592000 seconds, or 30 days, against one hour for the access lifetime above.
  std::int64_t refreshLifetime = 30 * 86400;
  bool rotateRefresh = true;
};

// The control plane's state and its endpoints, behind one mutex.
class ControlPlaneState {
 public:
  explicit ControlPlaneState(Settings settings);

  ApiResponse HandleApi(const ApiRequest& request);
  ApiResponse HandleAdmin(const ApiRequest& request);
  void SetWireGuard(WireGuardServer wg);
  void AddAccount(const std::string& email, const std::string& password);

 private:
  struct Account {
    std::string password;
    std::string registeredDeviceId;
  };
  struct AccessToken {
    std::string email;
    std::int64_t expiresAt = 0;
    bool revoked = false;
  };
  struct RefreshToken {
    std::string email;
    std::int64_t expiresAt = 0;
    bool revoked = false;
  };
  struct Reset {
    std::string requestId;
    std::string code;
    std::int64_t expiresAt = 0;
  };
  struct Device {
    std::string deviceId, name, platform, account, publicKey, selected;
    int registrations = 0;
    int keyUploads = 0;
  };

  // Each returns the answer for one endpoint; the lock is held by the caller.
  ApiResponse Login(const JsonValue& body);
  ApiResponse Refresh(const JsonValue& body);
  ApiResponse Registered(const std::string& query);
  ApiResponse Register(const JsonValue& body);
  ApiResponse ResetStart(const JsonValue& body);
  ApiResponse ResetConfirm(const JsonValue& body);
  ApiResponse RegisterDevice(const std::string& account, const JsonValue& body);
  ApiResponse UploadKey(const std::string& account, const std::string& id, const JsonValue& body);
  ApiResponse Select(const std::string& account, const std::string& id, const std::string& server);
  ApiResponse Locations();
  ApiResponse Profile(const std::string& account, const std::string& id);

  // keepRefresh is a pointer so that a call can also be made with no token to pass.
  std::string IssueTokens(const std::string& email, const std::string* keepRefresh);
  // Account of a valid bearer token; empty when the token is missing, unknown or expired.
  std::string Authenticate(const std::string& authorization);
  Device* FindDevice(const std::string& account, const std::string& id);
  const Server* FindServer(const std::string& id) const;
  std::string ServerJson(const Server& s) const;

  // std::mutex is not recursive: a private method that runs with it held must not lock it again,
  // nor call a member that does.
  std::mutex mutex_;
  Settings settings_;
  WireGuardServer wg_;
  // Growing this vector can move its elements, so a Server pointer into it must not be kept across
  // an insertion. The map entries below keep their address until they are erased.
  std::vector<Server> catalog_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, AccessToken> access_;
  std::map<std::string, RefreshToken> refresh_;
  std::map<std::string, Reset> resets_;
  std::map<std::string, Device> devices_;  // key: lower-case device id
};

std::int64_t NowSeconds();
std::string RandomHex(std::size_t bytes);
std::string PercentDecode(const std::string& text);

}  // namespace veltvpn::testcp
