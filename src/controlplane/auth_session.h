#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace veltvpn {

struct AuthSession {
  std::u16string accessToken;
  std::u16string refreshToken;
  // Expiry of the access token, seconds since 1970-01-01 UTC, as the CP sent it.
  std::int64_t expiresAt = 0;
};

// Auth states reported to the GUI and held in gLastError.
inline constexpr const char16_t* kAuthOk = u"AUTH_OK";
inline constexpr const char16_t* kAuthRequired = u"AUTH_REQUIRED";
inline constexpr const char16_t* kSessionExpired = u"SESSION_EXPIRED";

// A token with less than this many seconds left is refreshed before use.
inline constexpr std::int64_t kRefreshMarginSeconds = 300;

// The access token last handed out or stored after a sign-in; empty when signed out.
extern std::u16string gAccessToken;
// Guards gAccessToken only; held for a copy or a test, never across other work.
extern std::mutex gAuthMutex;

// Both tokens present and an expiry of at least 1.
bool IsUsableSession(const AuthSession& session);

// The session file's plain text: compact JSON, no line end.
std::string SerializeSession(const AuthSession& session);
// Reads the text SerializeSession writes ("token" is accepted for "access_token").
// True only for a usable session.
bool ParseSessionText(const std::string& text, AuthSession& session);

// The session file, protected for this machine. False reads as signed out.
bool LoadSession(AuthSession& session);
bool SaveSession(const AuthSession& session);

// The copy of gAccessToken taken under gAuthMutex.
std::u16string CopyAccessToken();
void StoreAccessToken(const std::u16string& token);

// Moves on at every sign-out. A refresh notes it before it reads the session and
// saves or stores nothing once it has moved, so a sign-out wins over every
// refresh that began before it.
std::uint64_t CurrentSessionGeneration();
// SaveSession while `generation` is still current; false (and nothing written) once a
// sign-out moved it. The test and the write share one lock with the sign-out's deletion.
bool SaveSessionOfGeneration(const AuthSession& session, std::uint64_t generation);
// StoreAccessToken while `generation` is still current; false otherwise.
bool StoreAccessTokenOfGeneration(const std::u16string& token, std::uint64_t generation);
// A 401 answered to `token`: until the session holds another access token,
// GetValidAccessToken refreshes it whatever its expiry says, so a token revoked on
// the CP's side is replaced instead of being sent again.
void NoteAccessTokenRejected(const std::u16string& token);
bool IsAccessTokenRejected(const std::u16string& token);
// The sign-out's first steps: gAccessToken cleared and the generation moved under
// gAuthMutex, then deleteFiles run, all under the session-file lock.
void EndSession(const std::function<void()>& deleteFiles);

}  // namespace veltvpn
