/*
 * Asks the control plane whether an address is registered, creates accounts and runs the two-step
 * password reset, all without a session. The calls with a body build it as a flat JSON object of
 * strings and post it through one shared helper, while the registration query is a GET with the
 * address in the URL. A reset is started first, and the request id it returns goes back with the
 * user's code and new password in the confirm call. Transport failures, refused statuses and
 * replies lacking a required field each get their own error text.
 */
#include "controlplane/account_endpoints.h"

#include <initializer_list>

#include "base/cp_base_url_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/log_redact.h"
#include "base/text.h"
#include "config/paths.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/https_client.h"
#include "provisioning/device_id.h"

namespace veltvpn {
namespace {

constexpr const char16_t* kContentTypeJson = u"application/json";
constexpr std::uint32_t kDefaultResetExpirySeconds = 900;
constexpr std::int64_t kMaxResetExpirySeconds = 86400;

bool IsSuccessStatus(std::uint32_t status) { return status >= 200 && status <= 299; }

// Holds a reference, not a copy, so the text must outlive the call that takes the list. The key is
// written without escaping and must be a plain literal.
struct StringField {
  const char* key;
  const std::u16string& value;
};

// {"key":"value",...} in the order given, every value JsonEscape'd UTF-8.
std::string StringFieldsObject(std::initializer_list<StringField> fields) {
  std::string body = "{";
  for (const StringField& field : fields) {
    // The opening brace alone makes the size 1, so a larger size means that a field is already
    // there and a comma is due.
    if (body.size() > 1) {
      body += ',';
    }
    body += '"';
    body += field.key;
    body += "\":\"";
    body += JsonEscape(WideToUtf8(field.value));
    body += '"';
  }
  body += '}';
  return body;
}

// "error: detail", whichever of them the CP sent, else the prefix and the status.
std::u16string ResetRefusalText(const std::string& response, const std::u16string& prefix,
                                std::uint32_t status) {
  std::string cpError;
  std::string detail;
  JsonFindString(response, "error", cpError);
  JsonFindString(response, "detail", detail);
  // Trimming comes before the tests, so a field of nothing but white space counts as missing. With
  // neither field usable, a 503 to the start call gives "password reset start non-2xx: 503".
  cpError = TrimAsciiWhitespace(cpError);
  detail = TrimAsciiWhitespace(detail);
  if (!cpError.empty() && !detail.empty()) {
    return Utf8ToWide(cpError + ": " + detail);
  }
  if (!cpError.empty()) {
    return Utf8ToWide(cpError);
  }
  if (!detail.empty()) {
    return Utf8ToWide(detail);
  }
  return prefix + DecimalText(status);
}

bool PostAnonymous(const std::u16string& path, const std::string& body, std::uint32_t& status,
                   std::string& response) {
  return HttpPostUtf8(CpEndpointUrl(GetCpBaseUrl(), path), u"", body, kContentTypeJson, status,
                      response);
}

}  // namespace

bool CpIsRegistered(const std::u16string& email, bool& registered, std::u16string& error) {
  registered = false;
  error.clear();
  const std::string query = PercentEncodeQueryValue(WideToUtf8(email));
  const std::u16string url = CpEndpointUrl(
      GetCpBaseUrl(), u"/v1/auth/registered?email=" + std::u16string(query.begin(), query.end()));

  std::uint32_t status = 0;
  std::string response;
  const bool ok = HttpGetUtf8(url, u"", status, response);
  // Only a failure without a status counts as a transport failure; one that did bring a status is
  // judged by that status below.
  if (!ok && status == 0) {
    error = u"is-registered transport failure";
    return false;
  }
  if (status != 200) {
    error = u"is-registered non-2xx: " + DecimalText(status);
    return false;
  }
  // A reply without the field is an error, so that a missing answer is not taken for "not
  // registered".
  if (!JsonFindBool(response, "registered", registered)) {
    error = u"is-registered response missing registered";
    return false;
  }
  return true;
}

bool CpRegister(const std::u16string& email, const std::u16string& password,
                std::u16string& error) {
  error.clear();
  std::u16string deviceId;
  // The account is tied to this device, so without an id the call stops before anything is sent.
  if (!LoadOrCreateDeviceId(config::ActivePaths().deviceIdFile, deviceId)) {
    error = u"failed to load/create device id";
    Log(u"/v1/auth/register: failed to load/create device_id");
    return false;
  }
  // White space around the stored id, such as a line end, must not reach the CP; an id of white
  // space alone ends up empty and is refused.
  deviceId = TrimAsciiWhitespace(deviceId);
  if (deviceId.empty()) {
    error = u"device id is empty";
    Log(u"/v1/auth/register: device_id empty");
    return false;
  }

  const std::string body =
      StringFieldsObject({{"email", email}, {"password", password}, {"device_id", deviceId}});
  Log(u"/v1/auth/register: User:" + LogSafeRemoteText(email) + u", device_id=" + deviceId);

  std::uint32_t status = 0;
  std::string response;
  if (!PostAnonymous(u"/v1/auth/register", body, status, response)) {
    error = u"register transport failure";
    return false;
  }
  // A conflict gets its own text because the user can act on it. It has to be tested before the
  // generic refusal at the end, which would report just the number.
  if (status == 409) {
    error = u"User already exists. Please log in or reset your password.";
    Log(u"/v1/auth/register: already registered (409)");
    return false;
  }
  if (IsSuccessStatus(status)) {
    return true;
  }
  // The user sees the status alone; the CP's reply goes to the log, passed through
  // LogSafeRemoteText first.
  error = u"register non-2xx: " + DecimalText(status);
  Log(u"/v1/auth/register: HTTP " + DecimalText(status) + u", resp=" +
      LogSafeRemoteText(Utf8ToWide(response)));
  return false;
}

bool CpPasswordResetStart(const std::u16string& email, std::string& requestId,
                          std::string& maskedEmail, std::uint32_t& expiresInSeconds,
                          std::u16string& error) {
  requestId.clear();
  maskedEmail.clear();
  expiresInSeconds = 0;
  error.clear();

  const std::string body = StringFieldsObject({{"email", email}});
  std::uint32_t status = 0;
  std::string response;
  if (!PostAnonymous(u"/v1/auth/password/reset/start", body, status, response)) {
    error = u"password reset start transport failure";
    return false;
  }
  if (!IsSuccessStatus(status)) {
    error = ResetRefusalText(response, u"password reset start non-2xx: ", status);
    return false;
  }

  // Parsed into a local, so requestId is assigned only once the field has been found.
  std::string id;
  if (!JsonFindString(response, "request_id", id)) {
    error = u"password reset start response missing request_id";
    return false;
  }
  requestId = id;
  // The masked address is optional: the result is ignored and a reply without it still succeeds.
  JsonFindString(response, "masked_email", maskedEmail);
  std::int64_t expiry = 0;
  // The range is tested on the 64-bit value before it is narrowed, since 4294967297 would
  // otherwise become 1. A value of 600 is kept, while 0, -5, 86401 or a missing field gives 900.
  if (JsonFindInt64(response, "expires_in_seconds", expiry) && expiry >= 1 &&
      expiry <= kMaxResetExpirySeconds) {
    expiresInSeconds = static_cast<std::uint32_t>(expiry);
  } else {
    expiresInSeconds = kDefaultResetExpirySeconds;
  }
  return true;
}

bool CpPasswordResetConfirm(const std::u16string& email, const std::u16string& requestId,
                            const std::u16string& code, const std::u16string& newPassword,
                            std::u16string& error) {
  error.clear();
  // requestId is the id from CpPasswordResetStart, which returns it as UTF-8, so the caller widens
  // it before passing it here.
  const std::string body = StringFieldsObject(
      {{"email", email}, {"request_id", requestId}, {"code", code}, {"new_password", newPassword}});
  std::uint32_t status = 0;
  std::string response;
  if (!PostAnonymous(u"/v1/auth/password/reset/confirm", body, status, response)) {
    error = u"password reset confirm transport failure";
    return false;
  }
  if (IsSuccessStatus(status)) {
    return true;
  }
  error = ResetRefusalText(response, u"password reset confirm non-2xx: ", status);
  return false;
}

}  // namespace veltvpn
