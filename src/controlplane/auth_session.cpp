#include "controlplane/auth_session.h"

#include "base/json.h"
#include "base/protected_file.h"
#include "base/text.h"
#include "config/paths.h"

namespace veltvpn {

std::u16string gAccessToken;
std::mutex gAuthMutex;

namespace {

// Guarded by gAuthMutex.
std::uint64_t gSessionGeneration = 0;
// An access token the CP answered 401 to while its expiry said it was good; the
// session holding it is refreshed before use. Guarded by gAuthMutex.
std::u16string gRejectedAccessToken;
// Serialises writes and deletions of the session file, so a generation test and the
// write it allows cannot be split by a sign-out. Taken before gAuthMutex, never after.
std::mutex gSessionFileMutex;

// The file holds JsonEscape'd tokens, so they are read back unescaped; a file in
// a looser shape (white space before a colon) still reads through the raw lookup.
bool ReadSessionString(const std::string& text, const std::string& key, std::string& out) {
  out.clear();
  if (JsonGetString(text, key, out)) {
    return true;
  }
  return JsonFindString(text, key, out);
}

}  // namespace

bool IsUsableSession(const AuthSession& session) {
  return !session.accessToken.empty() && !session.refreshToken.empty() && session.expiresAt >= 1;
}

std::string SerializeSession(const AuthSession& session) {
  std::string text = "{";
  text += "\"access_token\":\"";
  text += JsonEscape(WideToUtf8(session.accessToken));
  text += "\",";
  text += "\"refresh_token\":\"";
  text += JsonEscape(WideToUtf8(session.refreshToken));
  text += "\",";
  text += "\"expires_at\":";
  text += std::to_string(session.expiresAt);
  text += "}";
  return text;
}

bool ParseSessionText(const std::string& text, AuthSession& session) {
  session = AuthSession{};
  std::string access;
  if (!ReadSessionString(text, "access_token", access) &&
      !ReadSessionString(text, "token", access)) {
    return false;
  }
  std::string refresh;
  if (!ReadSessionString(text, "refresh_token", refresh)) {
    return false;
  }
  std::int64_t expiresAt = 0;
  if (!JsonFindInt64(text, "expires_at", expiresAt)) {
    return false;
  }
  // Trimming comes before the usability test, so a token of white space alone fails it. On that
  // path session keeps the parsed values, while the earlier failures leave it empty, so callers
  // must go by the result.
  session.accessToken = Utf8ToWide(TrimAsciiWhitespace(access));
  session.refreshToken = Utf8ToWide(TrimAsciiWhitespace(refresh));
  session.expiresAt = expiresAt;
  return IsUsableSession(session);
}

bool LoadSession(AuthSession& session) {
  session = AuthSession{};
  std::string text;
  if (!UnprotectFromFile(config::ActivePaths().sessionFile, text)) {
    return false;
  }
  return ParseSessionText(text, session);
}

bool SaveSession(const AuthSession& session) {
  // Saves whatever the generation is, which suits a fresh sign-in; a refresh uses
  // SaveSessionOfGeneration instead.
  const std::lock_guard<std::mutex> fileLock(gSessionFileMutex);
  return ProtectToFile(config::ActivePaths().sessionFile, SerializeSession(session));
}

std::uint64_t CurrentSessionGeneration() {
  const std::lock_guard<std::mutex> lock(gAuthMutex);
  return gSessionGeneration;
}

bool SaveSessionOfGeneration(const AuthSession& session, std::uint64_t generation) {
  const std::lock_guard<std::mutex> fileLock(gSessionFileMutex);
  // If a refresh noted 4 and a sign-out has since made it 5, nothing is written. False can also
  // mean a failed write, so a caller that must tell the two apart compares the generation itself.
  if (CurrentSessionGeneration() != generation) {
    return false;
  }
  return ProtectToFile(config::ActivePaths().sessionFile, SerializeSession(session));
}

bool StoreAccessTokenOfGeneration(const std::u16string& token, std::uint64_t generation) {
  const std::lock_guard<std::mutex> lock(gAuthMutex);
  // Reads the counter directly, because CurrentSessionGeneration would lock the non-recursive
  // gAuthMutex a second time.
  if (gSessionGeneration != generation) {
    return false;
  }
  gAccessToken = token;
  return true;
}

void EndSession(const std::function<void()>& deleteFiles) {
  const std::lock_guard<std::mutex> fileLock(gSessionFileMutex);
  {
    const std::lock_guard<std::mutex> lock(gAuthMutex);
    gAccessToken.clear();
    gRejectedAccessToken.clear();
    ++gSessionGeneration;
  }
  deleteFiles();
}

void NoteAccessTokenRejected(const std::u16string& token) {
  if (token.empty()) {
    return;
  }
  const std::lock_guard<std::mutex> lock(gAuthMutex);
  gRejectedAccessToken = token;
  if (gAccessToken == token) {
    gAccessToken.clear();
  }
}

bool IsAccessTokenRejected(const std::u16string& token) {
  const std::lock_guard<std::mutex> lock(gAuthMutex);
  return !token.empty() && gRejectedAccessToken == token;
}

std::u16string CopyAccessToken() {
  const std::lock_guard<std::mutex> lock(gAuthMutex);
  return gAccessToken;
}

void StoreAccessToken(const std::u16string& token) {
  const std::lock_guard<std::mutex> lock(gAuthMutex);
  gAccessToken = token;
}

}  // namespace veltvpn
