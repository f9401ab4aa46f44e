/*
 * Covers the session from sign-in to refresh against a test control plane: CpLogin and CpRefresh
 * talk to the server and save the session, and GetValidAccessToken decides whether to use the
 * cached token, the saved one or a refresh, then publishes the result. The simulated clock sets
 * how much lifetime is left, SetFault sets the server's answers, and FailingProtection makes a
 * chosen save fail. The tests compare three places that can disagree after a failure: the caller's
 * variables, the session file and the published token.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/text.h"
#include "controlplane/auth_session.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/cp_base_url.h"
#include "controlplane_linux/cp_test_env.h"
#include "platform/port.h"
#include "platform/protect.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

using testing::Answer;
using testing::CpFault;
using testing::CpFaultKind;
using AuthTest = testing::CpLinuxTest;

// The machine's protection, refusing the protections numbered failFrom and later
// (1 is the first after the override is in place).
class FailingProtection final : public platform::ProtectionPort {
 public:
  // With 1 the first Protect call is already refused; with 2 the first one passes and the second
  // is refused, as are those after it. Only Protect calls are counted, so reading a file doesn't
  // shift the numbering.
  explicit FailingProtection(int failFrom) : failFrom_(failFrom) {}
  bool Protect(const std::string& plain, const std::u16string& description,
               std::string& blob) override {
    ++calls_;
    // The count goes up first, so calls_ is the number of the current call. A refused call stops
    // at the comparison: the native protection isn't reached and blob stays as it was.
    return calls_ < failFrom_ && platform::NativeProtection().Protect(plain, description, blob);
  }
  bool Unprotect(const std::string& blob, std::string& plain) override {
    // Reading is passed through, so the tests can still load a session that was saved before the
    // refusals began.
    return platform::NativeProtection().Unprotect(blob, plain);
  }
  bool BlobDescription(const std::string& blob, std::u16string& description) override {
    return platform::NativeProtection().BlobDescription(blob, description);
  }

 private:
  int failFrom_;
  int calls_ = 0;
};

TEST_F(AuthTest, LoginSendsTheExactBodyAndSavesTheSession) {
  const std::string email = "a+b@example.test";
  const std::string password = "Sec\"ret\\pass-7731";
  Secret(password);
  ASSERT_TRUE(cp_.AddAccount(email, password)) << cp_.error();

  AuthSession session;
  std::u16string error = u"stale";
  ASSERT_TRUE(CpLogin(Utf8ToWide(email), Utf8ToWide(password), session, error))
      << WideToUtf8(error);
  EXPECT_TRUE(error.empty());
  Secret(WideToUtf8(session.accessToken));
  Secret(WideToUtf8(session.refreshToken));

  const auto logins = RequestsTo("POST", "/v1/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  // The quote and the backslash in the password arrive escaped; inside this raw string the
  // backslashes are literal characters.
  EXPECT_EQ(logins[0].body, R"({"email":"a+b@example.test","password":"Sec\"ret\\pass-7731"})");
  EXPECT_EQ(logins[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_FALSE(logins[0].Header("Authorization").has_value());

  AuthSession stored;
  // Reads the file back, to show that what the caller received is also what a later start would
  // find.
  ASSERT_TRUE(LoadSession(stored));
  EXPECT_EQ(stored.accessToken, session.accessToken);
  EXPECT_EQ(stored.refreshToken, session.refreshToken);
  EXPECT_GE(stored.expiresAt, 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root_.paths().wgPublicKeyFile)));
  EXPECT_TRUE(log_.Contains("Auth: rotated active WG keypair after /v1/auth/login"));
  // The caller, not the login, publishes the token.
  EXPECT_TRUE(CopyAccessToken().empty());
}

// A failed sign-in must leave nothing behind, neither on disk nor in the caller's session, even
// when the answer was a 200 with some of the fields present.
TEST_F(AuthTest, LoginFailuresWriteNoSession) {
  struct Case {
    int status;
    const char* body;
    const char16_t* error;
  };
  // Each of the 200 bodies lacks just one required field, and the error names it. The 401 is
  // reported by status only: unlike a refresh, a login doesn't pass on the server's error word.
  const Case cases[] = {
      {401, R"({"error":"invalid_credentials"})", u"login non-2xx: 401"},
      {500, "", u"login non-2xx: 500"},
      {200, R"({"refresh_token":"r","expires_at":99})", u"login response missing access_token"},
      {200, R"({"access_token":"a","expires_at":99})", u"login response missing refresh_token"},
      {200, R"({"access_token":"a","refresh_token":"r"})", u"login response missing expires_at"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cp_.SetFault(Answer("POST", "/v1/auth/login", c.status, c.body))) << cp_.error();
    AuthSession session;
    std::u16string error;
    EXPECT_FALSE(CpLogin(u"x@example.test", u"Pw-unused-5521", session, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(session.accessToken.empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_.paths().sessionFile)));
  }
  Secret("Pw-unused-5521");
}

TEST_F(AuthTest, LoginAcceptsTokenForAccessToken) {
  // With no access_token in the answer the value of "token" is taken instead, and the spaces
  // around it are trimmed before it is stored.
  ASSERT_TRUE(cp_.SetFault(Answer(
      "POST", "/v1/auth/login", 200,
      R"({"token":" legacy-tok-991 ","refresh_token":"ref-tok-992","expires_at":4102444800})")))
      << cp_.error();
  Secret("legacy-tok-991");
  Secret("ref-tok-992");
  AuthSession session;
  std::u16string error;
  ASSERT_TRUE(CpLogin(u"x@example.test", u"pw", session, error)) << WideToUtf8(error);
  EXPECT_EQ(session.accessToken, u"legacy-tok-991");
  EXPECT_EQ(session.expiresAt, 4102444800);
}

TEST_F(AuthTest, LoginTransportFailure) {
  CpFault fault;
  fault.method = "POST";
  fault.path = "/v1/auth/login";
  fault.kind = CpFaultKind::kDrop;
  ASSERT_TRUE(cp_.SetFault(fault)) << cp_.error();
  AuthSession session;
  std::u16string error;
  EXPECT_FALSE(CpLogin(u"x@example.test", u"pw", session, error));
  EXPECT_EQ(error, u"login transport failure");
}

TEST_F(AuthTest, RefreshesAt299SecondsLeftButNotAt300) {
  const testing::CpSessionTokens tokens = SignedIn("r@example.test", 300);
  // The trailing slash is deliberate: the request must still arrive at /v1/auth/refresh, without a
  // doubled slash.
  const std::u16string base = cp_.baseUrl16() + u"/";

  std::u16string token;
  std::u16string error;
  ASSERT_TRUE(GetValidAccessToken(base, token, error)) << WideToUtf8(error);
  // At exactly 300 s left the saved token is still good enough. It is returned, published for
  // CopyAccessToken, and no request is sent.
  EXPECT_EQ(token, Utf8ToWide(tokens.accessToken));
  EXPECT_EQ(CopyAccessToken(), token);
  EXPECT_TRUE(RequestsTo("POST", "/v1/auth/refresh").empty());

  // A longer lifetime tells the refreshed expiry apart from the first one.
  ASSERT_TRUE(cp_.SetTokenLifetimes(7200, 86400)) << cp_.error();
  // One second further on, 299 s are left, which is below the margin, so the next call has to
  // refresh.
  clock_.SetUtcNowEpochSeconds(tokens.expiresAt - 299);
  ASSERT_TRUE(GetValidAccessToken(base, token, error)) << WideToUtf8(error);
  Secret(WideToUtf8(token));
  const auto refreshes = RequestsTo("POST", "/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh token in the body is the only credential; the access token about to expire isn't
  // sent along.
  EXPECT_EQ(refreshes[0].body, "{\"refresh_token\":\"" + tokens.refreshToken + "\"}");
  EXPECT_FALSE(refreshes[0].Header("Authorization").has_value());
  EXPECT_NE(token, Utf8ToWide(tokens.accessToken));
  EXPECT_EQ(CopyAccessToken(), token);

  AuthSession stored;
  // The refreshed session must also be on disk, or a restart would go back to the old tokens.
  ASSERT_TRUE(LoadSession(stored));
  Secret(WideToUtf8(stored.refreshToken));
  EXPECT_EQ(stored.accessToken, token);
  EXPECT_GT(stored.expiresAt, tokens.expiresAt);
}

TEST_F(AuthTest, CachedTokenIsUsedWhileTheMarginLasts) {
  SignedIn("c@example.test", 300);
  // Differs from the token in the session file, so the result shows which of the two was used: the
  // cached one wins while 300 s are left.
  StoreAccessToken(u"cached-token-4411");
  std::u16string token;
  std::u16string error;
  ASSERT_TRUE(GetValidAccessToken(cp_.baseUrl16(), token, error));
  EXPECT_EQ(token, u"cached-token-4411");
  EXPECT_TRUE(cp_.Requests().empty());
}

TEST_F(AuthTest, ExpiredRefreshTokenIsSessionExpiredAndTheFileStays) {
  // 10 s left is under the margin, so the call can't avoid the refresh, which the server then
  // refuses.
  SignedIn("e@example.test", 10);
  ASSERT_TRUE(cp_.ExpireRefreshTokens()) << cp_.error();
  std::u16string token = u"stale";
  std::u16string error;
  EXPECT_FALSE(GetValidAccessToken(cp_.baseUrl16(), token, error));
  EXPECT_EQ(error, u"SESSION_EXPIRED");
  // The old text in token is cleared on failure, so a caller that ignores the return value doesn't
  // send a stale token.
  EXPECT_TRUE(token.empty());
  AuthSession stored;
  EXPECT_TRUE(LoadSession(stored));
  // Every later call tries again.
  EXPECT_FALSE(GetValidAccessToken(cp_.baseUrl16(), token, error));
  EXPECT_EQ(RequestsTo("POST", "/v1/auth/refresh").size(), 2u);
}

TEST_F(AuthTest, RefreshAnswers) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, not data
    int status;
    const char* body;
    bool ok;
    const char16_t* error;
    const char16_t* refreshAfter;  // nullptr: the original one
  };
  // "refresh_expired" is turned into SESSION_EXPIRED; other error words are passed on trimmed, and
  // an empty body falls back to the status. In good answers a refresh token that is absent or
  // blank means the old one stays in use, while "rot-3" replaces it. As in the login, "token" can
  // stand in for access_token.
  const Case cases[] = {
      {401, R"({"error":"refresh_expired"})", false, u"SESSION_EXPIRED", nullptr},
      {401, R"({"error":" invalid "})", false, u"invalid", nullptr},
      {401, "", false, u"refresh non-2xx: 401", nullptr},
      {200, R"({"access_token":"n1","expires_at":4102444800})", true, u"", nullptr},
      {200, R"({"access_token":"n2","refresh_token":"  ","expires_at":4102444800})", true, u"",
       nullptr},
      {200, R"({"token":"n3","refresh_token":"rot-3","expires_at":4102444800})", true, u"",
       u"rot-3"},
      {200, R"({"refresh_token":"rot-4","expires_at":4102444800})", false,
       u"refresh response missing access_token", nullptr},
      {200, R"({"access_token":"n5"})", false, u"refresh response missing expires_at", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cp_.SetFault(Answer("POST", "/v1/auth/refresh", c.status, c.body))) << cp_.error();
    AuthSession session{u"old-access", u"old-refresh", 1000};
    std::u16string error;
    EXPECT_EQ(CpRefresh(cp_.baseUrl16(), session, error), c.ok) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
    // Also covers the failure with "rot-4": although that answer carried a new refresh token, the
    // session keeps the old one.
    EXPECT_EQ(session.refreshToken, c.refreshAfter != nullptr ? c.refreshAfter : u"old-refresh")
        << c.body;
    if (c.ok) {
      EXPECT_EQ(session.expiresAt, 4102444800);
      AuthSession stored;
      ASSERT_TRUE(LoadSession(stored));
      EXPECT_EQ(stored.accessToken, session.accessToken);
    } else {
      // A refused or incomplete answer changes no part of the session, so the caller never holds a
      // mix of old and new values.
      EXPECT_EQ(session.accessToken, u"old-access");
      EXPECT_EQ(session.expiresAt, 1000);
    }
  }
}

TEST_F(AuthTest, LoginFailuresAfterAGoodAnswer) {
  struct Case {
    int failFrom;  // 1: the session save, 2: the private key of the rotation
    const char16_t* error;
    const char* line;
    bool sessionSaved;
  };
  // The login protects the session first and the new private key second, so 1 breaks the save and
  // 2 the rotation. In the second case the login returns false although the session is already on
  // disk.
  const Case cases[] = {
      {1, u"login ok but SaveSession failed", "Auth: SaveSession failed after /v1/auth/login",
       false},
      {2, u"login ok but active WG key rotation failed",
       "Auth: RotateActiveBootstrapWgKeypair failed after /v1/auth/login", true},
  };
  Secret("Pw-login-6610");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failFrom);
    const std::string email = "l" + std::to_string(c.failFrom) + "@example.test";
    ASSERT_TRUE(cp_.AddAccount(email, "Pw-login-6610")) << cp_.error();
    // Removes what an earlier case may have left, so that LoadSession below answers for this login
    // only.
    std::filesystem::remove(std::filesystem::path(root_.paths().sessionFile));
    // Made anew for each case, which starts its count at zero, and put in place just before the
    // login so that the session save is call number 1.
    FailingProtection protection(c.failFrom);
    const platform::ScopedPortOverride<platform::ProtectionPort> o(protection);
    AuthSession session;
    std::u16string error;
    EXPECT_FALSE(CpLogin(Utf8ToWide(email), u"Pw-login-6610", session, error));
    Secret(WideToUtf8(session.accessToken));
    Secret(WideToUtf8(session.refreshToken));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(log_.Contains(c.line));
    EXPECT_FALSE(log_.Contains("Auth: rotated active WG keypair after /v1/auth/login"));
    AuthSession stored;
    EXPECT_EQ(LoadSession(stored), c.sessionSaved);
    if (c.sessionSaved) {
      EXPECT_EQ(stored.accessToken, session.accessToken);
    }
    // Neither half of the key pair may be left: a public key without its private key would be of
    // no use. In the first case the rotation isn't reached at all.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_.paths().wgPrivateKeyFile)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_.paths().wgPublicKeyFile)));
    EXPECT_TRUE(CopyAccessToken().empty());
  }
}

TEST_F(AuthTest, FailedRefreshesHandOutNoToken) {
  // What the session file holds after the failed call: the tokens from sign-in, the tokens from
  // the refresh, or something LoadSession rejects.
  enum class After { kOriginal, kRefreshed, kUnusable };
  struct Case {
    const char* name = "";
    CpFault fault;  // method empty: the normal answer
    const char16_t* error = u"";
    int failFrom = 0;  // protection failing from this save on; 0: none
    After file = After::kOriginal;
  };
  CpFault drop = Answer("POST", "/v1/auth/refresh", 500, "");
  drop.kind = CpFaultKind::kDrop;
  // This path saves the session twice, once in the refresh itself and once more afterwards. If the
  // first save fails the old file survives; if the second fails the file already has the new
  // tokens. In the last case the blank token is trimmed to nothing but the session is still
  // written, so the file no longer loads.
  const Case cases[] = {
      {"transport", drop, u"refresh transport failure", 0, After::kOriginal},
      {"refused", Answer("POST", "/v1/auth/refresh", 401, R"({"error":"revoked"})"), u"revoked", 0,
       After::kOriginal},
      {"server error", Answer("POST", "/v1/auth/refresh", 500, ""), u"refresh non-2xx: 500", 0,
       After::kOriginal},
      {"first save fails", CpFault{}, u"refresh failed", 1, After::kOriginal},
      {"second save fails", CpFault{}, u"refresh ok but failed to save session", 2,
       After::kRefreshed},
      {"empty token",
       Answer("POST", "/v1/auth/refresh", 200, R"({"access_token":" ","expires_at":4102444800})"),
       u"session access token empty", 0, After::kUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come first: a refresh fault from the case before would otherwise also answer the
    // cases that want the server's normal reply.
    ASSERT_TRUE(cp_.ClearFaults()) << cp_.error();
    // The index in the table makes each address unique, f-0, f-1 and so on. The sign-in comes
    // before the failing protection is installed, so that its own save is neither counted nor
    // refused; 10 s of lifetime force the refresh.
    const testing::CpSessionTokens tokens =
        SignedIn(std::string("f-") + std::to_string(&c - cases) + "@example.test", 10);
    if (!c.fault.method.empty()) {
      ASSERT_TRUE(cp_.SetFault(c.fault)) << cp_.error();
    }
    // 0 can't be passed on as it is: the first call would compare 1 < 0 and be refused. 1000 is
    // far more saves than a case makes, so nothing fails.
    FailingProtection protection(c.failFrom == 0 ? 1000 : c.failFrom);
    const platform::ScopedPortOverride<platform::ProtectionPort> o(protection);
    std::u16string token = u"stale";
    std::u16string error;
    EXPECT_FALSE(GetValidAccessToken(cp_.baseUrl16(), token, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(token.empty());
    // Holds for the refreshed case too: the new token is on disk, but since the call failed it
    // isn't published.
    EXPECT_TRUE(CopyAccessToken().empty());
    AuthSession stored;
    const bool usable = LoadSession(stored);
    if (usable) {
      Secret(WideToUtf8(stored.accessToken));
      Secret(WideToUtf8(stored.refreshToken));
    }
    switch (c.file) {
      case After::kOriginal:
        ASSERT_TRUE(usable);
        EXPECT_EQ(WideToUtf8(stored.accessToken), tokens.accessToken);
        EXPECT_EQ(WideToUtf8(stored.refreshToken), tokens.refreshToken);
        // With the expiry unchanged as well, the file is still due for a refresh, so a later call
        // can try again with the same refresh token.
        EXPECT_EQ(stored.expiresAt, tokens.expiresAt);
        break;
      case After::kRefreshed:
        ASSERT_TRUE(usable);
        // The server picks the new token, so the test can only check that it isn't the old one.
        EXPECT_NE(WideToUtf8(stored.accessToken), tokens.accessToken);
        break;
      case After::kUnusable:
        EXPECT_FALSE(usable);
        break;
    }
  }
}

TEST_F(AuthTest, NoSessionNamesTheFile) {
  std::u16string token;
  std::u16string error;
  // Without a session file there is no refresh token to send, so the call gives up before it
  // contacts the server, and the error tells which file was looked for.
  EXPECT_FALSE(GetValidAccessToken(cp_.baseUrl16(), token, error));
  EXPECT_EQ(error, u"no session: " + root_.paths().sessionFile);
  EXPECT_TRUE(cp_.Requests().empty());
}

}  // namespace
}  // namespace veltvpn
