/*
 * Holds the accounts, tokens, password resets, devices and server catalog of a control plane in
 * memory and answers its API and admin requests with JSON. HandleApi and HandleAdmin each take
 * mutex_ for the whole request and then call the private methods, which rely on that lock and must
 * not take it again. A client's usual path is Login, RegisterDevice, UploadKey, perhaps Select,
 * then Profile, and the later steps refuse when an earlier one they need is absent. The admin side
 * edits the same maps directly, for example to expire tokens or swap the catalog, and the next API
 * request sees the change.
 */
#include "cp_state.h"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace veltvpn::testcp {
namespace {

ApiResponse Answer(int status, std::string body) { return ApiResponse{status, std::move(body)}; }

ApiResponse Error(int status, const std::string& error, const std::string& detail) {
  return Answer(status,
                "{\"error\":" + JsonQuote(error) + ",\"detail\":" + JsonQuote(detail) + "}");
}

ApiResponse Ok() { return Answer(200, "{\"ok\":true}"); }

// Changes ASCII letters only, whatever the locale. It makes the keys of devices_, so "AB-1" and
// "ab-1" name the same device.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Formats seconds since the epoch in UTC: 86400 gives "1970-01-02T00:00:00Z".
std::string IsoUtc(std::int64_t epoch) {
  const auto t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Fixed notation with six decimals, so 52.5 becomes 52.500000 and no exponent appears.
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string StringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i == 0 ? "" : ",") + JsonQuote(items[i]);
  }
  return out + "]";
}

// A null value, as for a key the body lacks, gives an empty vector.
std::vector<std::string> StringsOf(const JsonValue* v) {
  std::vector<std::string> out;
  if (v != nullptr) {
    for (const JsonValue& item : v->items) {
      out.push_back(item.text);
    }
  }
  return out;
}

// The fallback covers both a missing key and a value of another type; fractions are cut off.
std::int64_t IntOf(const JsonValue* v, std::int64_t fallback) {
  return v != nullptr && v->type == JsonValue::Type::kNumber ? static_cast<std::int64_t>(v->number)
                                                             : fallback;
}

std::string MaskEmail(const std::string& email) {
  const std::size_t at = email.find('@');
  if (at == std::string::npos || at == 0) {
    return "***";
  }
  return email.substr(0, 1) + "***" + email.substr(at);
}

// 32 bytes take 44 Base64 characters with padding. The length test refuses other spellings, and
// the decoded size confirms the content.
bool IsWgKey(const std::string& key) {
  std::string raw;
  return key.size() == 44 && Base64Decode(key, raw) && raw.size() == 32;
}

// Splits "/v1/devices/{id}/{what}"; false for other paths.
bool DevicePath(const std::string& path, std::string& id, std::string& what) {
  const std::string prefix = "/v1/devices/";
  if (path.rfind(prefix, 0) != 0) {
    return false;
  }
  // Searching from the end of the prefix finds the slash after the id. "/v1/devices/abc" has none
  // and "/v1/devices//x" has an empty id, so both are refused.
  const std::size_t slash = path.find('/', prefix.size());
  if (slash == std::string::npos || slash == prefix.size()) {
    return false;
  }
  // Decoded only after the split, so an escaped slash stays part of the id: "a%2Fb/wg-key" gives
  // the id "a/b" and what "wg-key".
  id = PercentDecode(path.substr(prefix.size(), slash - prefix.size()));
  // Takes all that is left, further slashes included; HandleApi then finds no endpoint of that
  // name.
  what = path.substr(slash + 1);
  return true;
}

}  // namespace

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives two lowercase digits for each byte, high half first: 0xA7 becomes "a7", and 24 bytes make
// 48 characters.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : raw) {
    // char may be signed; without the cast a byte of 0x80 or more could turn into a negative
    // index.
    const auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 0x0F];
  }
  return out;
}

// Turns "a%40b" into "a@b". A "%" without two hex digits after it is copied as it stands, and "+"
// is not turned into a space.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits; the loop's own ++i steps over the "%".
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Starts with one server so that the catalog is not empty before a test sets its own.
ControlPlaneState::ControlPlaneState(Settings settings) : settings_(settings) {
  Server s;
  s.serverId = "test-1";
  s.name = "Test One";
  s.country = "XX";
  s.city = "Loopback";
  s.publicEgressIp = "127.0.0.1";
  catalog_.push_back(s);
}

// Takes the lock itself, so it must not be called from within a request handler.
void ControlPlaneState::SetWireGuard(WireGuardServer wg) {
  std::lock_guard<std::mutex> lock(mutex_);
  wg_ = std::move(wg);
}

// Creates the account or, if it exists, changes only its password.
void ControlPlaneState::AddAccount(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[email].password = password;
}

// Stores a new access token and returns the JSON answer for it. keepRefresh is null for a new
// session and points to the token in use for a refresh. Needs mutex_ held.
std::string ControlPlaneState::IssueTokens(const std::string& email,
                                           const std::string* keepRefresh) {
  const std::int64_t now = NowSeconds();
  const std::string access = "at_" + RandomHex(24);
  access_[access] = AccessToken{email, now + settings_.accessLifetime, false};
  std::string body = "{\"access_token\":" + JsonQuote(access);
  // A new session gets a refresh token in any case. A refresh gets one only with rotation on;
  // otherwise the answer has no refresh_token and the client goes on using the old one.
  if (keepRefresh == nullptr || settings_.rotateRefresh) {
    const std::string refresh = "rt_" + RandomHex(24);
    refresh_[refresh] = RefreshToken{email, now + settings_.refreshLifetime, false};
    if (keepRefresh != nullptr) {
      // Marked and not erased, so that using the old token again is answered with refresh_expired
      // and not as an unknown token.
      refresh_[*keepRefresh].revoked = true;
    }
    body += ",\"refresh_token\":" + JsonQuote(refresh);
  }
  body += ",\"expires_at\":" + std::to_string(now + settings_.accessLifetime) +
          ",\"token_type\":\"Bearer\"}";
  return body;
}

// Returns the account's e-mail, or an empty string when the header or the token is not accepted.
std::string ControlPlaneState::Authenticate(const std::string& authorization) {
  const std::string prefix = "Bearer ";
  if (authorization.rfind(prefix, 0) != 0) {
    return {};
  }
  const auto it = access_.find(authorization.substr(prefix.size()));
  // A token is dead in the very second it expires, so a lifetime of 0 makes tokens that are
  // refused from the start.
  if (it == access_.end() || it->second.revoked || it->second.expiresAt <= NowSeconds()) {
    return {};
  }
  return it->second.email;
}

// Returns null for another account's device too, so callers give the same 404 as for an unknown
// one. The pointer is into devices_, to be used under the lock.
ControlPlaneState::Device* ControlPlaneState::FindDevice(const std::string& account,
                                                         const std::string& id) {
  const auto it = devices_.find(Lower(id));
  return it == devices_.end() || it->second.account != account ? nullptr : &it->second;
}

const Server* ControlPlaneState::FindServer(const std::string& id) const {
  for (const Server& s : catalog_) {
    if (s.serverId == id) {
      return &s;
    }
  }
  return nullptr;
}

// Checks in a fixed order: endpoints that need no token, then 404 for an unknown path or method,
// 401 for the token, and 400 for the body. Clients can see this order, so moving a check changes
// answers.
ApiResponse ControlPlaneState::HandleApi(const ApiRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  JsonValue body;
  // Parsed up front for all requests, but a bad result counts only where a body is needed; a GET
  // ignores it.
  const bool bodyOk = ParseJson(request.body, body) && body.type == JsonValue::Type::kObject;
  const std::string& m = request.method;
  const std::string& p = request.path;

  if (m == "GET" && p == "/v1/auth/registered") {
    return Registered(request.query);
  }
  const bool anonymousPost = p == "/v1/auth/login" || p == "/v1/auth/refresh" ||
                             p == "/v1/auth/register" || p == "/v1/auth/password/reset/start" ||
                             p == "/v1/auth/password/reset/confirm";
  if (m == "POST" && anonymousPost) {
    if (!bodyOk) {
      return Error(400, "bad_request", "the body must be a JSON object");
    }
    if (p == "/v1/auth/login") return Login(body);
    if (p == "/v1/auth/refresh") return Refresh(body);
    if (p == "/v1/auth/register") return Register(body);
    if (p == "/v1/auth/password/reset/start") return ResetStart(body);
    return ResetConfirm(body);
  }

  std::string id;
  std::string what;
  const bool devicePath = DevicePath(p, id, what);
  // Lists each endpoint that needs a token, with its method. A new one must be added here as well
  // as to the dispatch below, or it gets a 404.
  const bool known =
      (m == "GET" && p == "/v1/servers/locations") ||
      (m == "POST" && (p == "/v1/devices" || p == "/v1/servers/select")) ||
      (devicePath && m == "PUT" && (what == "wg-key" || what == "wg-server" || what == "server")) ||
      (devicePath && m == "GET" && what == "wg-profile");
  if (!known) {
    return Error(404, "not_found", "no such endpoint: " + m + " " + p);
  }
  const std::string account = Authenticate(request.authorization);
  if (account.empty()) {
    return Error(401, "unauthorized", "missing, invalid or expired access token");
  }
  if (m == "GET" && p == "/v1/servers/locations") return Locations();
  // The only other GET that passes the known test is wg-profile.
  if (m == "GET") return Profile(account, id);
  if (!bodyOk) {
    return Error(400, "bad_request", "the body must be a JSON object");
  }
  if (p == "/v1/devices") return RegisterDevice(account, body);
  if (p == "/v1/servers/select")
    return Select(account, body.String("device_id"), body.String("server_id"));
  if (what == "wg-key") return UploadKey(account, id, body);
  // The three ways to choose a server end in Select and differ only in where the ids come from:
  // this one reads wg_server_id, the others server_id.
  if (what == "wg-server") return Select(account, id, body.String("wg_server_id"));
  return Select(account, id, body.String("server_id"));
}

ApiResponse ControlPlaneState::Login(const JsonValue& body) {
  const std::string email = body.String("email");
  const std::string password = body.String("password");
  if (email.empty() || password.empty()) {
    return Error(400, "bad_request", "email and password are required");
  }
  // An unknown account and a wrong password give the same answer.
  const auto it = accounts_.find(email);
  if (it == accounts_.end() || it->second.password != password) {
    return Error(401, "invalid_credentials", "wrong e-mail or password");
  }
  return Answer(200, IssueTokens(email, nullptr));
}

// Tells an unknown token (invalid_refresh_token) from one that was issued but is revoked or too
// old (refresh_expired).
ApiResponse ControlPlaneState::Refresh(const JsonValue& body) {
  const std::string token = body.String("refresh_token");
  const auto it = refresh_.find(token);
  if (token.empty() || it == refresh_.end()) {
    return Error(401, "invalid_refresh_token", "unknown refresh token");
  }
  if (it->second.revoked || it->second.expiresAt <= NowSeconds()) {
    return Answer(401, "{\"error\":\"refresh_expired\"}");
  }
  // token is a local copy, so its address stays good while IssueTokens adds to refresh_.
  return Answer(200, IssueTokens(it->second.email, &token));
}

ApiResponse ControlPlaneState::Registered(const std::string& query) {
  const std::string prefix = "email=";
  if (query.rfind(prefix, 0) != 0) {
    return Error(400, "bad_request", "email is required");
  }
  const std::string email = PercentDecode(query.substr(prefix.size()));
  const bool known = accounts_.count(email) != 0;
  return Answer(200, std::string("{\"registered\":") + (known ? "true" : "false") + "}");
}

// Creates the account but issues no tokens; the client has to log in afterwards.
ApiResponse ControlPlaneState::Register(const JsonValue& body) {
  const std::string email = body.String("email");
  const std::string password = body.String("password");
  if (email.empty() || password.empty()) {
    return Error(400, "bad_request", "email and password are required");
  }
  if (accounts_.count(email) != 0) {
    return Error(409, "user_exists", "an account with this e-mail exists");
  }
  accounts_[email] = Account{password, body.String("device_id")};
  return Answer(201, "{\"registered\":true}");
}

// Stores a reset for an existing account and returns its request id but not the code, which a test
// gets from "/_admin/reset-code".
ApiResponse ControlPlaneState::ResetStart(const JsonValue& body) {
  const std::string email = body.String("email");
  if (email.empty()) {
    return Error(400, "bad_request", "email is required");
  }
  if (accounts_.count(email) == 0) {
    return Error(404, "not_found", "no account with this e-mail");
  }
  // Three random bytes modulo 900000, plus 100000, give six digits with no leading zero: 0x0f4240
  // is 1000000, which leaves 100000 and gives the code 200000.
  Reset reset{"pr_" + RandomHex(12),
              std::to_string(100000 + (std::stoul(RandomHex(3), nullptr, 16) % 900000)),
              NowSeconds() + 900};
  // Replaces an earlier reset for this e-mail, so only the latest request id and code work.
  resets_[email] = reset;
  return Answer(200, "{\"request_id\":" + JsonQuote(reset.requestId) + ",\"masked_email\":" +
                         JsonQuote(MaskEmail(email)) + ",\"expires_in_seconds\":900}");
}

ApiResponse ControlPlaneState::ResetConfirm(const JsonValue& body) {
  const std::string email = body.String("email");
  const std::string newPassword = body.String("new_password");
  if (email.empty() || body.String("request_id").empty() || body.String("code").empty() ||
      newPassword.empty()) {
    return Error(400, "bad_request", "email, request_id, code and new_password are required");
  }
  const auto it = resets_.find(email);
  // Id, code and expiry fail with one common answer. The entry stays after a failure, so the
  // client may try again until it expires.
  if (it == resets_.end() || it->second.requestId != body.String("request_id") ||
      it->second.code != body.String("code") || it->second.expiresAt <= NowSeconds()) {
    return Error(400, "invalid_code", "the code is wrong or has expired");
  }
  // Makes the code good for one use.
  resets_.erase(it);
  accounts_[email].password = newPassword;
  return Ok();
}

// Works as create or update: the first call answers 201, a repeat by the same account 200. A
// device of another account gives 409.
ApiResponse ControlPlaneState::RegisterDevice(const std::string& account, const JsonValue& body) {
  const std::string id = body.String("device_id");
  if (id.empty()) {
    return Error(400, "bad_request", "device_id is required");
  }
  auto it = devices_.find(Lower(id));
  if (it != devices_.end() && it->second.account != account) {
    return Error(409, "device_taken", "the device belongs to another account");
  }
  const bool created = it == devices_.end();
  // A repeat keeps the public key and the selected server, because only the fields set below are
  // written.
  Device& d = devices_[Lower(id)];
  // The key is lowercased, but the answers show the id as last registered.
  d.deviceId = id;
  d.name = body.String("name");
  d.platform = body.String("platform");
  d.account = account;
  ++d.registrations;
  return Answer(created ? 201 : 200, "{\"device_id\":" + JsonQuote(id) + ",\"registered\":true}");
}

// Replaces the key the device had. A refused key changes neither the stored one nor the upload
// count.
ApiResponse ControlPlaneState::UploadKey(const std::string& account, const std::string& id,
                                         const JsonValue& body) {
  Device* d = FindDevice(account, id);
  if (d == nullptr) {
    return Error(404, "device_not_found", "register the device first");
  }
  const std::string key = body.String("wg_public_key");
  if (!IsWgKey(key)) {
    return Error(400, "invalid_key", "wg_public_key must be the Base64 text of 32 bytes");
  }
  d->publicKey = key;
  ++d->keyUploads;
  return Ok();
}

// Accepts a server that is offline, as only its presence in the catalog is checked.
ApiResponse ControlPlaneState::Select(const std::string& account, const std::string& id,
                                      const std::string& server) {
  Device* d = FindDevice(account, id);
  if (d == nullptr) {
    return Error(404, "device_not_found", "register the device first");
  }
  if (FindServer(server) == nullptr) {
    return Error(404, "server_not_found", "no server with this id");
  }
  // Stored as an id, not as a pointer into catalog_, which an admin request may replace at any
  // time.
  d->selected = server;
  return Answer(200, "{\"ok\":true,\"server_id\":" + JsonQuote(server) + "}");
}

// Returns a complete object. Profile removes its last character to add more fields, so it must end
// in the closing brace.
std::string ControlPlaneState::ServerJson(const Server& s) const {
  std::string out = "{\"server_id\":" + JsonQuote(s.serverId) + ",\"name\":" + JsonQuote(s.name) +
                    ",\"country\":" + JsonQuote(s.country) + ",\"city\":" + JsonQuote(s.city) +
                    ",\"latitude\":" + Number(s.latitude) +
                    ",\"longitude\":" + Number(s.longitude) +
                    ",\"public_egress_ip\":" + JsonQuote(s.publicEgressIp) +
                    ",\"online\":" + (s.online ? "true" : "false");
  // A fixed time wins over an age. An age is counted back from now at each answer, so with 60 the
  // server always seems to have been seen a minute ago.
  if (!s.lastSeenAt.empty()) {
    out += ",\"last_seen_at\":" + JsonQuote(s.lastSeenAt);
  } else if (s.lastSeenAge.has_value()) {
    out += ",\"last_seen_at\":" + JsonQuote(IsoUtc(NowSeconds() - *s.lastSeenAge));
  }
  return out + "}";
}

ApiResponse ControlPlaneState::Locations() {
  std::string out = "{\"servers\":[";
  for (std::size_t i = 0; i < catalog_.size(); ++i) {
    out += (i == 0 ? "" : ",") + ServerJson(catalog_[i]);
  }
  return Answer(200, out + "]}");
}

// Builds the WireGuard settings for one device. It needs an uploaded key, but a selected server is
// optional.
ApiResponse ControlPlaneState::Profile(const std::string& account, const std::string& id) {
  Device* d = FindDevice(account, id);
  if (d == nullptr) {
    return Error(404, "device_not_found", "register the device first");
  }
  if (d->publicKey.empty()) {
    return Error(409, "no_wg_key", "upload the device's public key first");
  }
  // Null when nothing was selected or when the selected id has left the catalog. A selected server
  // is kept even if it is offline.
  const Server* assigned = FindServer(d->selected);
  for (const Server& s : catalog_) {
    // Without a valid selection the first online server in catalog order is taken; the null test
    // keeps later ones from replacing it.
    if (assigned == nullptr && s.online) {
      assigned = &s;
    }
  }
  // With no server online the first one is used anyway; only an empty catalog leaves assigned
  // null.
  if (assigned == nullptr && !catalog_.empty()) {
    assigned = &catalog_.front();
  }
  // A server's own endpoint and key come first; an empty one falls back to the shared WireGuard
  // settings.
  const auto endpointOf = [this](const Server& s) {
    return s.endpoint.empty() ? wg_.endpoint : s.endpoint;
  };
  const auto keyOf = [this](const Server& s) {
    return s.publicKey.empty() ? wg_.publicKey : s.publicKey;
  };

  std::string out = "{\"device_id\":" + JsonQuote(d->deviceId) +
                    ",\"client_address\":" + JsonQuote(wg_.clientAddress) +
                    ",\"allowed_ips\":" + StringArray(wg_.allowedIps) +
                    ",\"dns\":" + StringArray(wg_.dns);
  if (wg_.keepalive.has_value()) {
    out += ",\"persistent_keepalive\":" + std::to_string(*wg_.keepalive);
  }
  // With an empty catalog the three assigned fields are left out rather than sent as null.
  if (assigned != nullptr) {
    std::string server = ServerJson(*assigned);
    // Drops the closing brace so that endpoint and server_public_key can join the object; the
    // brace is added back after them.
    server.pop_back();
    out += ",\"assigned_server_id\":" + JsonQuote(assigned->serverId) +
           ",\"assigned_server\":" + server + ",\"endpoint\":" + JsonQuote(endpointOf(*assigned)) +
           ",\"server_public_key\":" + JsonQuote(keyOf(*assigned)) + "}";
  }
  out += ",\"servers\":[";
  for (std::size_t i = 0; i < catalog_.size(); ++i) {
    const Server& s = catalog_[i];
    out += std::string(i == 0 ? "" : ",") + "{\"server_id\":" + JsonQuote(s.serverId) +
           ",\"endpoint\":" + JsonQuote(endpointOf(s)) +
           ",\"server_public_key\":" + JsonQuote(keyOf(s)) + "}";
  }
  return Answer(200, out + "]}");
}

// Dispatches on the path alone and does not look at the method. Impl::Handle has checked the admin
// token before this is reached.
ApiResponse ControlPlaneState::HandleAdmin(const ApiRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  JsonValue body;
  // An empty body counts as an empty object, so endpoints without parameters can be called with
  // none.
  if (!ParseJson(request.body.empty() ? "{}" : request.body, body) ||
      body.type != JsonValue::Type::kObject) {
    return Error(400, "bad_request", "the body must be a JSON object");
  }
  const std::string& p = request.path;
  const std::string email = body.String("email");
  if (p == "/_admin/accounts") {
    if (email.empty()) {
      return Error(400, "bad_request", "email is required");
    }
    // Creates the account or resets its password, without the user_exists answer of Register.
    accounts_[email].password = body.String("password");
    return Ok();
  }
  if (p == "/_admin/accounts/get") {
    const bool exists = accounts_.count(email) != 0;
    return Answer(200, std::string("{\"exists\":") + (exists ? "true" : "false") + "}");
  }
  // Gives a session without a password, in the same form as Login.
  if (p == "/_admin/sessions") {
    if (accounts_.count(email) == 0) {
      return Error(404, "not_found", "no such account");
    }
    return Answer(200, IssueTokens(email, nullptr));
  }
  if (p == "/_admin/token-lifetimes") {
    // A missing or non-numeric field keeps the current value. Expiry is stored with each token, so
    // only tokens issued from now on are affected.
    settings_.accessLifetime = IntOf(body.Find("access_seconds"), settings_.accessLifetime);
    settings_.refreshLifetime = IntOf(body.Find("refresh_seconds"), settings_.refreshLifetime);
    if (const JsonValue* r = body.Find("rotate_refresh"); r != nullptr) {
      settings_.rotateRefresh = r->boolean;
    }
    return Ok();
  }
  if (p == "/_admin/expire-access-tokens") {
    for (auto& entry : access_) {
      // Uses the revoked flag, which Authenticate treats like expiry. Tokens issued later are not
      // touched.
      entry.second.revoked = true;
    }
    return Ok();
  }
  if (p == "/_admin/expire-refresh-tokens") {
    for (auto& entry : refresh_) {
      // Zero lies before any current time, so the next Refresh with such a token answers
      // refresh_expired.
      entry.second.expiresAt = 0;
    }
    return Ok();
  }
  if (p == "/_admin/revoke-refresh-token") {
    const auto it = refresh_.find(body.String("refresh_token"));
    if (it == refresh_.end()) {
      return Error(404, "not_found", "no such refresh token");
    }
    it->second.revoked = true;
    return Ok();
  }
  if (p == "/_admin/reset-code") {
    const auto it = resets_.find(email);
    if (it == resets_.end()) {
      return Error(404, "not_found", "no reset started for this e-mail");
    }
    return Answer(200, "{\"request_id\":" + JsonQuote(it->second.requestId) +
                           ",\"code\":" + JsonQuote(it->second.code) + "}");
  }
  if (p == "/_admin/catalog") {
    // Filled apart from catalog_, so a bad request leaves the old catalog in place.
    std::vector<Server> servers;
    const JsonValue* list = body.Find("servers");
    if (list == nullptr || list->type != JsonValue::Type::kArray) {
      return Error(400, "bad_request", "servers[] is required");
    }
    for (const JsonValue& item : list->items) {
      Server s;
      s.serverId = item.String("server_id");
      s.name = item.String("name");
      s.country = item.String("country");
      s.city = item.String("city");
      s.publicEgressIp = item.String("public_egress_ip");
      s.endpoint = item.String("endpoint");
      s.publicKey = item.String("server_public_key");
      s.lastSeenAt = item.String("last_seen_at");
      const JsonValue* age = item.Find("last_seen_age_seconds");
      // Stays unset unless a number is given, so that an age of 0, seen just now, differs from no
      // age at all.
      s.lastSeenAge = age != nullptr && age->type == JsonValue::Type::kNumber
                          ? std::optional<std::int64_t>(static_cast<std::int64_t>(age->number))
                          : std::nullopt;
      const JsonValue* lat = item.Find("latitude");
      const JsonValue* lon = item.Find("longitude");
      s.latitude = lat != nullptr ? lat->number : 0;
      s.longitude = lon != nullptr ? lon->number : 0;
      const JsonValue* online = item.Find("online");
      // A server with no online field counts as offline.
      s.online = online != nullptr && online->boolean;
      servers.push_back(s);
    }
    // Replaces the whole list and does not merge. Devices keep their selected id, and Profile
    // falls back if it is gone.
    catalog_ = std::move(servers);
    return Ok();
  }
  if (p == "/_admin/wireguard") {
    // Starts from a fresh object, so fields the request leaves out do not keep their earlier
    // values.
    WireGuardServer wg;
    wg.publicKey = body.String("public_key");
    wg.endpoint = body.String("endpoint");
    wg.clientAddress = body.String("client_address");
    wg.allowedIps = StringsOf(body.Find("allowed_ips"));
    wg.dns = StringsOf(body.Find("dns"));
    const JsonValue* ka = body.Find("persistent_keepalive");
    wg.keepalive = ka != nullptr && ka->type == JsonValue::Type::kNumber
                       ? std::optional<std::int64_t>(static_cast<std::int64_t>(ka->number))
                       : std::nullopt;
    wg_ = std::move(wg);
    return Ok();
  }
  if (p == "/_admin/device") {
    // Looks the device up without an account, unlike FindDevice, so a test can see any device and
    // who owns it.
    const auto it = devices_.find(Lower(body.String("device_id")));
    if (it == devices_.end()) {
      return Error(404, "not_found", "no such device");
    }
    const Device& d = it->second;
    return Answer(
        200, "{\"device_id\":" + JsonQuote(d.deviceId) + ",\"name\":" + JsonQuote(d.name) +
                 ",\"platform\":" + JsonQuote(d.platform) + ",\"account\":" + JsonQuote(d.account) +
                 ",\"wg_public_key\":" + JsonQuote(d.publicKey) + ",\"selected_server_id\":" +
                 JsonQuote(d.selected) + ",\"registrations\":" + std::to_string(d.registrations) +
                 ",\"key_uploads\":" + std::to_string(d.keyUploads) + "}");
  }
  return Error(404, "not_found", "no such admin endpoint: " + p);
}

}  // namespace veltvpn::testcp
