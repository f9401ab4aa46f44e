/*
 * Obtains, renews and hands out access tokens. A sign-in posts the credentials, saves the returned
 * session and rotates the WireGuard keys. Later requests go through GetValidAccessToken, which
 * reads the session file, refreshes the session if its token is near expiry or was rejected, and
 * keeps the result in gAccessToken. The session generation ties these steps together: it is noted
 * before the file is read and checked again at each save or store, so a sign-out in between
 * discards the result.
 */
#include "controlplane/auth_session_client.h"

#include <cstdint>

#include "base/cp_base_url_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/https_client.h"
#include "platform/clock.h"
#include "provisioning/wg_keys.h"

namespace veltvpn {
namespace {

constexpr const char16_t* kContentTypeJson = u"application/json";

bool IsSuccessStatus(std::uint32_t status) { return status >= 200 && status <= 299; }

// The access token is sent as "access_token" or, by older CPs, as "token".
bool FindAccessToken(const std::string& body, std::string& out) {
  return JsonFindString(body, "access_token", out) || JsonFindString(body, "token", out);
}

// True while the access token has at least the refresh margin left. Written
// without forming expiresAt - now, which could overflow for a hostile value.
bool HasRefreshMarginLeft(std::int64_t expiresAt, std::int64_t now) {
  // Keeps the sum below from overflowing; a clock this close to the maximum is treated as no
  // margin, which leads to a refresh.
  if (now > INT64_MAX - kRefreshMarginSeconds) {
    return false;
  }
  // The bound is inclusive: with now at 1000, an expiry of 1300 still passes and 1299 does not.
  return expiresAt >= now + kRefreshMarginSeconds;
}

}  // namespace

// Both values are escaped, so a quote or backslash in a password stays inside its JSON string: a"b
// is sent as a\"b.
std::string BuildLoginBody(const std::u16string& email, const std::u16string& password) {
  std::string body = "{";
  body += "\"email\":\"";
  body += JsonEscape(WideToUtf8(email));
  body += "\",";
  body += "\"password\":\"";
  body += JsonEscape(WideToUtf8(password));
  body += "\"";
  body += "}";
  return body;
}

std::string BuildRefreshBody(const std::u16string& refreshToken) {
  std::string body = "{";
  body += "\"refresh_token\":\"";
  body += JsonEscape(WideToUtf8(refreshToken));
  body += "\"";
  body += "}";
  return body;
}

bool CpLogin(const std::u16string& email, const std::u16string& password, AuthSession& session,
             std::u16string& error) {
  error.clear();
  session = AuthSession{};

  const std::u16string url = CpEndpointUrl(GetCpBaseUrl(), u"/v1/auth/login");
  std::uint32_t status = 0;
  std::string response;
  if (!HttpPostUtf8(url, u"", BuildLoginBody(email, password), kContentTypeJson, status,
                    response)) {
    error = u"login transport failure";
    return false;
  }
  if (!IsSuccessStatus(status)) {
    error = u"login non-2xx: " + DecimalText(status);
    return false;
  }

  std::string access;
  if (!FindAccessToken(response, access)) {
    error = u"login response missing access_token";
    return false;
  }
  std::string refresh;
  if (!JsonFindString(response, "refresh_token", refresh)) {
    error = u"login response missing refresh_token";
    return false;
  }
  std::int64_t expiresAt = 0;
  if (!JsonFindInt64(response, "expires_at", expiresAt)) {
    error = u"login response missing expires_at";
    return false;
  }

  // The session is filled only after all three fields were found, so an incomplete reply leaves it
  // empty, as it was reset above.
  session.accessToken = Utf8ToWide(TrimAsciiWhitespace(access));
  session.refreshToken = Utf8ToWide(TrimAsciiWhitespace(refresh));
  session.expiresAt = expiresAt;

  if (!SaveSession(session)) {
    error = u"login ok but SaveSession failed";
    Log(u"Auth: SaveSession failed after /v1/auth/login");
    return false;
  }

  // A new sign-in gets a fresh WireGuard identity; the next bootstrap uploads it.
  std::string privateKey;
  // These receive the new pair but are not used further here.
  std::string publicKey;
  if (!RotateActiveBootstrapWgKeypair(privateKey, publicKey)) {
    error = u"login ok but active WG key rotation failed";
    Log(u"Auth: RotateActiveBootstrapWgKeypair failed after /v1/auth/login");
    return false;
  }
  Log(u"Auth: rotated active WG keypair after /v1/auth/login");
  return true;
}

namespace {

// The refresh of a session read under `generation`: a sign-out since then makes the
// save (and so the refresh) fail with an empty error text.
bool RefreshSession(const std::u16string& baseUrl, AuthSession& session, std::u16string& error,
                    std::uint64_t generation) {
  error.clear();
  const std::u16string url = CpEndpointUrl(baseUrl, u"/v1/auth/refresh");
  std::uint32_t status = 0;
  std::string response;
  if (!HttpPostUtf8(url, u"", BuildRefreshBody(session.refreshToken), kContentTypeJson, status,
                    response)) {
    error = u"refresh transport failure";
    return false;
  }

  if (IsSuccessStatus(status)) {
    std::string access;
    if (!FindAccessToken(response, access)) {
      error = u"refresh response missing access_token";
      return false;
    }
    // A reply may leave out the refresh token. If it is missing or blank, the session keeps the
    // one it already has, which the next refresh will need.
    std::string refresh;
    const bool hasRefresh = JsonFindString(response, "refresh_token", refresh);
    refresh = TrimAsciiWhitespace(refresh);
    std::int64_t expiresAt = 0;
    if (!JsonFindInt64(response, "expires_at", expiresAt)) {
      error = u"refresh response missing expires_at";
      return false;
    }
    session.accessToken = Utf8ToWide(TrimAsciiWhitespace(access));
    if (hasRefresh && !refresh.empty()) {
      session.refreshToken = Utf8ToWide(refresh);
    }
    session.expiresAt = expiresAt;
    // When a sign-out has moved the generation, nothing is written and this returns false with
    // error still empty. GetValidAccessToken relies on that and supplies its own text.
    return SaveSessionOfGeneration(session, generation);
  }

  std::string cpError;
  JsonFindString(response, "error", cpError);
  cpError = TrimAsciiWhitespace(cpError);
  // This one code is turned into the state the GUI knows, kSessionExpired. Other codes pass
  // through as sent, and a reply without one gives, for a 500, "refresh non-2xx: 500".
  if (cpError == "refresh_expired") {
    error = kSessionExpired;
  } else if (!cpError.empty()) {
    error = Utf8ToWide(cpError);
  } else {
    error = u"refresh non-2xx: " + DecimalText(status);
  }
  return false;
}

}  // namespace

bool CpRefresh(const std::u16string& baseUrl, AuthSession& session, std::u16string& error) {
  // The generation is noted here, so a sign-out during the request makes the save fail.
  // GetValidAccessToken instead passes the one it noted before reading the file.
  return RefreshSession(baseUrl, session, error, CurrentSessionGeneration());
}

bool GetValidAccessToken(const std::u16string& baseUrl, std::u16string& token,
                         std::u16string& error) {
  token.clear();
  error.clear();
  // Also the error for a sign-out that happens midway, so the caller sees the same text as if it
  // had been signed out from the start.
  const std::u16string noSession = u"no session: " + config::ActivePaths().sessionFile;
  // Noted before the read: a sign-out from here on wins over this call.
  const std::uint64_t generation = CurrentSessionGeneration();
  AuthSession session;
  if (!LoadSession(session)) {
    error = noSession;
    return false;
  }

  const std::int64_t now = platform::Clock().UtcNowEpochSeconds();
  // A rejected token counts as having no margin, even with an hour left on its expiry, and so
  // takes the refresh path below.
  const bool marginLeft =
      HasRefreshMarginLeft(session.expiresAt, now) && !IsAccessTokenRejected(session.accessToken);
  {
    // The block ends the lock early. The generation calls below lock gAuthMutex again, which would
    // deadlock, and the session-file lock must be taken before it, never after.
    const std::lock_guard<std::mutex> lock(gAuthMutex);
    // The token in memory is used only after the file has yielded a usable session with margin
    // left; it is never handed out on its own.
    if (!gAccessToken.empty() && marginLeft) {
      token = gAccessToken;
      return true;
    }
  }

  if (!marginLeft) {
    std::u16string refreshError;
    if (!RefreshSession(baseUrl, session, refreshError, generation)) {
      // The generation is tested first, because a refresh undone by a sign-out leaves no text and
      // would otherwise read as "refresh failed".
      error = CurrentSessionGeneration() != generation ? noSession
              : refreshError.empty()                   ? std::u16string(u"refresh failed")
                                                       : refreshError;
      return false;
    }
    if (!SaveSessionOfGeneration(session, generation)) {
      error = CurrentSessionGeneration() != generation
                  ? noSession
                  : std::u16string(u"refresh ok but failed to save session");
      return false;
    }
  }

  token = session.accessToken;
  if (token.empty()) {
    error = u"session access token empty";
    return false;
  }
  // A sign-out can still come after the save, so the store tests the generation once more under
  // gAuthMutex. On failure the token is cleared as well, and the caller gets none.
  if (!StoreAccessTokenOfGeneration(token, generation)) {
    token.clear();
    error = noSession;
    return false;
  }
  return true;
}

bool GetAccessTokenAfterRejection(const std::u16string& baseUrl, const std::u16string& rejected,
                                  std::u16string& token, std::u16string& error) {
  // Must come first: it empties gAccessToken if that holds the rejected token, and makes the next
  // call refresh a session that still contains it. A session already holding a different token is
  // not affected by the mark.
  NoteAccessTokenRejected(rejected);
  return GetValidAccessToken(baseUrl, token, error);
}

}  // namespace veltvpn
