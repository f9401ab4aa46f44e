/*
 * Answers the account calls of the control API: sign-in, registration, password reset, the account
 * page link and logout. Methods that take parameters look them up in the raw request text and pass
 * them to a Cp call as UTF-16, then turn the outcome into an envelope reply. A missing parameter
 * becomes an envelope error, while a refused sign-in or reset is a normal result with ok false and
 * a message. The dispatcher compares a sign-in's reply with kLoginSuccess to decide whether the
 * caller becomes the owner, so that text is part of the logic.
 */
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/secure_wipe.h"
#include "base/text.h"
#include "controlplane/account_endpoints.h"
#include "controlplane/auth_session.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/auth_session_logout.h"
#include "controlplane/cp_base_url.h"
#include "ipc/envelope.h"
#include "ipc/methods.h"
#include "ipc/state_text.h"
#include "netenforce/kill_switch.h"
#include "netenforce/split_tunnel_routes.h"

namespace veltvpn {
namespace {

// A request parameter that must not outlive the request: passwords and codes.
class SecretParam {
 public:
  SecretParam() = default;
  // Runs on every way out of a method, early returns and exceptions included, so callers need no
  // cleanup of their own. The wide text is wiped by bytes, two per character: 8 characters are 16
  // bytes.
  ~SecretParam() {
    SecureWipe(utf8_);
    if (!wide_.empty()) {
      SecureWipe(wide_.data(), wide_.size() * sizeof(char16_t));
    }
  }
  // Copying is off because a copy would be one more buffer holding the secret.
  SecretParam(const SecretParam&) = delete;
  SecretParam& operator=(const SecretParam&) = delete;

  // False only when JsonGetString finds no usable value; an empty string that it accepts is passed
  // on for the Cp call to judge.
  bool Read(const std::string& request, const std::string& key) {
    if (!JsonGetString(request, key, utf8_)) {
      return false;
    }
    wide_ = Utf8ToWide(utf8_);
    return true;
  }
  // The reference is valid only while this object lives, so the Cp calls must finish before the
  // method returns.
  const std::u16string& wide() const { return wide_; }

 private:
  std::string utf8_;
  std::u16string wide_;
};

// The call's error text when it has one, otherwise the method's own.
std::string FailureMessage(const std::u16string& error, const char* fallback) {
  return error.empty() ? std::string(fallback) : WideToUtf8(error);
}

std::string OkFalse(std::int32_t id, const std::string& message) {
  return ResultReply(id, "{\"ok\":false,\"message\":" + JsonQuote(message) + "}");
}

// IpcLogin, IpcRegister and IsSignedInReply all use this one constant. If one of the methods built
// its own text, its sign-ins would no longer be recognized and no owner would be recorded.
constexpr const char* kLoginSuccess =
    "{\"ok\":true,\"auth_state\":\"AUTH_OK\",\"message\":\"registered\"}";

// Overwrites both tokens in place. The strings keep their length, so empty() does not tell whether
// a session was wiped.
void WipeSession(AuthSession& session) {
  for (std::u16string* token : {&session.accessToken, &session.refreshToken}) {
    if (!token->empty()) {
      SecureWipe(token->data(), token->size() * sizeof(char16_t));
    }
  }
}

}  // namespace

std::string IpcLogin(const std::string& request, std::int32_t id) {
  std::string email;
  SecretParam password;
  if (!JsonGetString(request, "email", email) || !password.Read(request, "password")) {
    return ErrorReply(id, "missing email/password");
  }
  AuthSession session;
  std::u16string error;
  if (!CpLogin(Utf8ToWide(email), password.wide(), session, error)) {
    return OkFalse(id, FailureMessage(error, "login failed after registration"));
  }
  // Saving comes before StoreAccessToken: when it fails, the token in use by the service is left
  // as it was and the client is told that sign-in is still required.
  if (!SaveSession(session)) {
    WipeSession(session);
    return ResultReply(
        id, "{\"ok\":false,\"auth_state\":\"AUTH_REQUIRED\",\"message\":\"save session failed\"}");
  }
  StoreAccessToken(session.accessToken);
  // Has to follow SaveSession and StoreAccessToken, since both read the tokens that are
  // overwritten here.
  WipeSession(session);
  ClearLastError();
  return ResultReply(id, kLoginSuccess);
}

std::string IpcIsRegistered(const std::string& request, std::int32_t id) {
  std::string email;
  if (!JsonGetString(request, "email", email)) {
    return ErrorReply(id, "missing email");
  }
  bool registered = false;
  std::u16string error;
  // A failed lookup returns a result and an error together, so a client can tell "not registered"
  // from "could not find out" by looking at error.
  if (!CpIsRegistered(Utf8ToWide(email), registered, error)) {
    return ResultWithErrorReply(id, "{\"registered\":false}",
                                FailureMessage(error, "is-registered failed"));
  }
  return ResultReply(id, "{\"email\":" + JsonQuote(TrimAsciiWhitespace(email)) +
                             ",\"registered\":" + (registered ? "true" : "false") + "}");
}

// Makes two calls in a row, register and then login with the same credentials. If only the second
// fails, the account already exists, and the fallback message says so.
std::string IpcRegister(const std::string& request, std::int32_t id) {
  std::string email;
  SecretParam password;
  if (!JsonGetString(request, "email", email) || !password.Read(request, "password")) {
    return ErrorReply(id, "missing email/password");
  }
  const std::u16string wideEmail = Utf8ToWide(email);
  std::u16string error;
  if (!CpRegister(wideEmail, password.wide(), error)) {
    return OkFalse(id, FailureMessage(error, "register failed"));
  }
  AuthSession session;
  // Text left behind by CpRegister would otherwise be reported as the reason for a failed login.
  error.clear();
  if (!CpLogin(wideEmail, password.wide(), session, error)) {
    return OkFalse(id, FailureMessage(error, "login failed after registration"));
  }
  StoreAccessToken(session.accessToken);
  WipeSession(session);
  return ResultReply(id, kLoginSuccess);
}

std::string IpcPasswordResetStart(const std::string& request, std::int32_t id) {
  std::string email;
  if (!JsonGetString(request, "email", email)) {
    return ErrorReply(id, "missing email");
  }
  std::string requestId;
  std::string maskedEmail;
  std::uint32_t expiresIn = 0;
  std::u16string error;
  if (!CpPasswordResetStart(Utf8ToWide(email), requestId, maskedEmail, expiresIn, error)) {
    // Failure carries the same keys as success, with null and 0 in place of the values, so a
    // client can parse both with one shape.
    return ResultReply(id,
                       "{\"ok\":false,\"request_id\":null,\"masked_email\":null,"
                       "\"expires_in_seconds\":0,\"message\":" +
                           JsonQuote(FailureMessage(error, "password reset start failed")) + "}");
  }
  return ResultReply(id, "{\"ok\":true,\"request_id\":" + JsonQuote(requestId) +
                             ",\"masked_email\":" + JsonQuote(maskedEmail) +
                             ",\"expires_in_seconds\":" + std::to_string(expiresIn) +
                             ",\"message\":\"ok\"}");
}

// The request_id is the one handed out by IpcPasswordResetStart. The four parameters are read in
// order and the first missing one ends the call before anything is sent.
std::string IpcPasswordResetConfirm(const std::string& request, std::int32_t id) {
  std::string email;
  std::string requestId;
  SecretParam code;
  SecretParam newPassword;
  if (!JsonGetString(request, "email", email) || !JsonGetString(request, "request_id", requestId) ||
      !code.Read(request, "code") || !newPassword.Read(request, "new_password")) {
    return ErrorReply(id, "missing email/request_id/code/new_password");
  }
  std::u16string error;
  if (!CpPasswordResetConfirm(Utf8ToWide(email), Utf8ToWide(requestId), code.wide(),
                              newPassword.wide(), error)) {
    return OkFalse(id, FailureMessage(error, "password reset confirm failed"));
  }
  return ResultReply(id, "{\"ok\":true,\"message\":\"password reset complete\"}");
}

std::string IpcAccountPageUrl(const std::string& /*request*/, std::int32_t id) {
  std::u16string token;
  std::u16string error;
  // An empty token counts as a failure even when the call succeeds. This also means the token has
  // at least one character when it is wiped below.
  if (!GetValidAccessToken(GetCpBaseUrl(), token, error) || token.empty()) {
    return ResultReply(id, "{\"ok\":false,\"account_url\":null,\"message\":" +
                               JsonQuote(FailureMessage(error, "auth required")) + "}");
  }
  std::u16string baseWide = GetCpBaseUrl();
  if (baseWide.empty()) {
    baseWide = DefaultCpBaseUrl();
  }
  std::string base = TrimAsciiWhitespace(WideToUtf8(baseWide));
  // Strips every trailing slash so that the path is joined with exactly one: a base ending in
  // "host//" gives "host/account".
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  RefreshSplitTunnelRoutes();
  std::string url = base + "/account?access_token=" + WideToUtf8(token);
  // The reply has to carry the token for the client, but this working copy is no longer needed.
  // Nothing below may read token again.
  SecureWipe(token.data(), token.size() * sizeof(char16_t));
  std::string reply =
      ResultReply(id, "{\"ok\":true,\"account_url\":" + JsonQuote(url) + ",\"message\":\"ok\"}");
  // Only after ResultReply has built its own text from url.
  SecureWipe(url);
  return reply;
}

// Compares the whole reply, id included, so it must get the id the method was called with. A
// success for id 7 checked against id 8 gives false, as does any reply with ok false.
bool IsSignedInReply(const std::string& reply, std::int32_t id) {
  return reply == ResultReply(id, kLoginSuccess);
}

// The reply is fixed and does not depend on how much Logout had to undo. The dispatcher removes
// the recorded owner after this returns; an exception would skip that step.
std::string IpcLogout(const std::string& /*request*/, std::int32_t id) {
  Logout(RemoveAllWfpObjects);
  return ResultReply(id,
                     "{\"ok\":true,\"auth_state\":\"AUTH_REQUIRED\",\"message\":\"Logged out\"}");
}

}  // namespace veltvpn
