#pragma once

#include <string>

#include "controlplane/auth_session.h"

namespace veltvpn {

// Signs in against gCpBaseUrl, saves the session and rotates the WireGuard key
// pair. Leaves gAccessToken to the caller.
bool CpLogin(const std::u16string& email, const std::u16string& password, AuthSession& session,
             std::u16string& error);

// Exchanges the refresh token; the session is updated and saved on success and
// unchanged otherwise. A refresh token the CP calls expired gives "SESSION_EXPIRED".
bool CpRefresh(const std::u16string& baseUrl, AuthSession& session, std::u16string& error);

// The token every authenticated request goes through: the session is re-read
// from disk on each call and refreshed when it expires within 300 seconds.
bool GetValidAccessToken(const std::u16string& baseUrl, std::u16string& token,
                         std::u16string& error);

// After a 401 to a request made with `rejected`: the next token, refreshed even
// when the local expiry still calls `rejected` good (the CP may have revoked it).
// A token another caller has put in the session meanwhile is taken as it is.
bool GetAccessTokenAfterRejection(const std::u16string& baseUrl, const std::u16string& rejected,
                                  std::u16string& token, std::u16string& error);

// The login and refresh request bodies, exactly as sent.
std::string BuildLoginBody(const std::u16string& email, const std::u16string& password);
std::string BuildRefreshBody(const std::u16string& refreshToken);

}  // namespace veltvpn
