/*
 * Drives the account calls (registered check, registration, password reset) against a test control
 * plane and checks both ends: the requests it received, read back with RequestsTo, and the results
 * and error texts the caller gets. Normal paths use real accounts on that server and confirm the
 * outcome by signing in. Refusals come from SetFault, which sets the answer for one method and
 * path, so a table can pair a status and body with the exact error expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "controlplane/account_endpoints.h"
#include "controlplane/auth_session.h"
#include "controlplane/auth_session_client.h"
#include "controlplane_linux/cp_test_env.h"

namespace veltvpn {
namespace {

using testing::Answer;
using testing::CpFault;
using AccountTest = testing::CpLinuxTest;

// The address holds the characters that matter in a query: "+" has to become %2B, because a bare
// plus is often decoded as a space, the space becomes %20 and "@" becomes %40. The first lookup
// succeeds only if the server decodes the same address that was added.
TEST_F(AccountTest, IsRegisteredEncodesTheAddress) {
  ASSERT_TRUE(cp_.AddAccount("a+b c@example.test", "Pw-enc-3321")) << cp_.error();
  Secret("Pw-enc-3321");
  bool registered = false;
  // Starts non-empty to show that a successful call clears an earlier error.
  std::u16string error = u"stale";
  ASSERT_TRUE(CpIsRegistered(u"a+b c@example.test", registered, error)) << WideToUtf8(error);
  EXPECT_TRUE(registered);
  EXPECT_TRUE(error.empty());
  ASSERT_TRUE(CpIsRegistered(u"nobody@example.test", registered, error));
  EXPECT_FALSE(registered);

  const auto gets = RequestsTo("GET", "/v1/auth/registered");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].target, "/v1/auth/registered?email=a%2Bb%20c%40example.test");
  // The question is asked without credentials, so it works while nobody is signed in.
  EXPECT_FALSE(gets[0].Header("Authorization").has_value());
}

TEST_F(AccountTest, IsRegisteredFailures) {
  struct Case {
    int status;
    const char* body;
    const char16_t* error;
  };
  // The first body is a 200 without the expected field, which counts as a failure and not as "not
  // registered". In the second the status decides: a 404 is refused even though its body says
  // true.
  const Case cases[] = {
      {200, R"({"exists":true})", u"is-registered response missing registered"},
      {404, R"({"registered":true})", u"is-registered non-2xx: 404"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/auth/registered", c.status, c.body)));
    // Starts true, so the check below proves that a failure resets it and a caller can't act on an
    // old value.
    bool registered = true;
    std::u16string error;
    EXPECT_FALSE(CpIsRegistered(u"x@example.test", registered, error));
    EXPECT_FALSE(registered);
    EXPECT_EQ(error, c.error);
  }
  CpFault drop = Answer("GET", "/v1/auth/registered", 500, "");
  // A dropped exchange gives the client no HTTP answer, so the error speaks of transport and the
  // 500 set above doesn't appear in it.
  drop.kind = testing::CpFaultKind::kDrop;
  ASSERT_TRUE(cp_.SetFault(drop));
  bool registered = false;
  std::u16string error;
  EXPECT_FALSE(CpIsRegistered(u"x@example.test", registered, error));
  EXPECT_EQ(error, u"is-registered transport failure");
}

TEST_F(AccountTest, RegisterThenSignIn) {
  // The quote and the backslash must be escaped in the JSON body. The sign-in further down with
  // the same password shows that the server got the original characters back.
  const std::u16string password = u"New\"Pass\\word-6610";
  Secret(WideToUtf8(password));
  std::u16string error;
  ASSERT_TRUE(CpRegister(u"new@example.test", password, error)) << WideToUtf8(error);
  EXPECT_TRUE(cp_.AccountExists("new@example.test"));

  const auto posts = RequestsTo("POST", "/v1/auth/register");
  ASSERT_EQ(posts.size(), 1u);
  std::u16string deviceId;
  const std::string& body = posts[0].body;
  const std::string prefix = R"({"email":"new@example.test","password":"New\"Pass\\word-6610",)"
                             R"("device_id":")";
  // The device id isn't known in advance, so only the start of the body is compared; rfind with
  // position 0 tests just that. It must be an ASSERT: with a shorter body the substr and the
  // unsigned subtraction below would go out of range.
  ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
  // Cuts off the known start and the two closing characters, a quote and a brace, which leaves the
  // device id alone.
  const std::string id = body.substr(prefix.size(), body.size() - prefix.size() - 2);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(body.substr(body.size() - 2), "\"}");
  EXPECT_TRUE(log_.Contains("/v1/auth/register: User:new@example.test, device_id=" + id));

  AuthSession session;
  ASSERT_TRUE(CpLogin(u"new@example.test", password, session, error)) << WideToUtf8(error);
  Secret(WideToUtf8(session.accessToken));
  Secret(WideToUtf8(session.refreshToken));

  // A second registration is answered with 409, which gets a sentence fit for the user instead of
  // the usual "register non-2xx" text.
  EXPECT_FALSE(CpRegister(u"new@example.test", password, error));
  EXPECT_EQ(error, u"User already exists. Please log in or reset your password.");
  EXPECT_TRUE(log_.Contains("/v1/auth/register: already registered (409)"));
}

TEST_F(AccountTest, RegisterRefusedLogsTheAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string logged;  // the whole message after "resp="
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"weak"})", R"({"error":"weak"})"},
      // An answer that echoes the request keeps the line but not the password.
      {422, R"({"detail":"invalid","input":{"email":"w@example.test","password":"Pw-weak-1"}})",
       R"({"detail":"invalid","input":{"email":"w@example.test","password":"***"}})"},
      // Line breaks in the answer cannot start a forged log line.
      {422, "{\"detail\":\"no\r\n[2026-01-01 00:00:00] IPC: Connect requested\"}",
       R"({"detail":"no\r\n[2026-01-01 00:00:00] IPC: Connect requested"})"},
  };
  Secret("Pw-weak-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(cp_.SetFault(Answer("POST", "/v1/auth/register", c.status, c.body)));
    std::u16string error;
    EXPECT_FALSE(CpRegister(u"w@example.test", u"Pw-weak-1", error));
    // The caller gets only the status; the body of the answer goes to the log alone, after masking
    // and escaping.
    EXPECT_EQ(error, u"register non-2xx: " + Utf8ToWide(std::to_string(c.status)));
    EXPECT_TRUE(
        log_.Contains("/v1/auth/register: HTTP " + std::to_string(c.status) + ", resp=" + c.logged))
        << log_.Raw();
  }
  // Had the raw line break reached the log, the rest of the answer would stand there as a message
  // of its own, starting with this text.
  EXPECT_FALSE(log_.ContainsPrefix("IPC: Connect requested"));
}

TEST_F(AccountTest, PasswordResetRoundTrip) {
  ASSERT_TRUE(cp_.AddAccount("p@example.test", "Pw-old-7781")) << cp_.error();
  Secret("Pw-old-7781");
  std::string requestId;
  std::string masked;
  std::uint32_t expires = 1;
  std::u16string error;
  ASSERT_TRUE(CpPasswordResetStart(u"p@example.test", requestId, masked, expires, error))
      << WideToUtf8(error);
  EXPECT_FALSE(requestId.empty());
  // The same range the client accepts from an answer: 1 second to 86400, one day.
  EXPECT_GE(expires, 1u);
  EXPECT_LE(expires, 86400u);

  std::string serverRequestId;
  std::string code;
  // The code isn't part of the start answer, so the test takes it from the server. The matching
  // request id shows that this code belongs to the reset just started.
  ASSERT_TRUE(cp_.LastResetCode("p@example.test", serverRequestId, code)) << cp_.error();
  EXPECT_EQ(serverRequestId, requestId);
  Secret("Pw-new-7782");
  ASSERT_TRUE(CpPasswordResetConfirm(u"p@example.test", Utf8ToWide(requestId), Utf8ToWide(code),
                                     u"Pw-new-7782", error))
      << WideToUtf8(error);
  const auto confirms = RequestsTo("POST", "/v1/auth/password/reset/confirm");
  ASSERT_EQ(confirms.size(), 1u);
  // The code travels as a JSON string, not as a number, so leading zeros would survive.
  EXPECT_EQ(confirms[0].body, R"({"email":"p@example.test","request_id":")" + requestId +
                                  R"(","code":")" + code + R"(","new_password":"Pw-new-7782"})");

  AuthSession session;
  // The old password has to fail: the reset replaces it and doesn't merely add a second one.
  EXPECT_FALSE(CpLogin(u"p@example.test", u"Pw-old-7781", session, error));
  ASSERT_TRUE(CpLogin(u"p@example.test", u"Pw-new-7782", session, error)) << WideToUtf8(error);
  Secret(WideToUtf8(session.accessToken));
  Secret(WideToUtf8(session.refreshToken));
}

TEST_F(AccountTest, PasswordResetStartAnswers) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, not data
    int status;
    const char* body;
    bool ok;
    const char* requestId;
    const char* masked;
    std::uint32_t expires;
    const char16_t* error;
  };
  // A lifetime that is absent or outside 1 to 86400 becomes 900: 0, 86401 and -5 all do, while
  // 86400 is kept. For refusals the message is "error: detail" with the spaces around the values
  // trimmed, then the detail alone, and the bare status when the body offers neither.
  const Case cases[] = {
      {200, R"({"request_id":"r1"})", true, "r1", "", 900, u""},
      {201, R"({"request_id":"r2","masked_email":"p***@e.test","expires_in_seconds":86400})", true,
       "r2", "p***@e.test", 86400, u""},
      {200, R"({"request_id":"r3","expires_in_seconds":0})", true, "r3", "", 900, u""},
      {200, R"({"request_id":"r4","expires_in_seconds":86401})", true, "r4", "", 900, u""},
      {200, R"({"request_id":"r5","expires_in_seconds":-5})", true, "r5", "", 900, u""},
      {200, R"({"masked_email":"x"})", false, "", "", 0,
       u"password reset start response missing request_id"},
      {429, R"({"error":" too_many ","detail":"wait a minute"})", false, "", "", 0,
       u"too_many: wait a minute"},
      {400, R"({"detail":"bad address"})", false, "", "", 0, u"bad address"},
      {500, "", false, "", "", 0, u"password reset start non-2xx: 500"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cp_.SetFault(Answer("POST", "/v1/auth/password/reset/start", c.status, c.body)));
    // Old values in all the outputs show that they are overwritten on failure too: the strings
    // become empty and the lifetime 0, not 7 and not the default 900.
    std::string requestId = "stale";
    std::string masked = "stale";
    std::uint32_t expires = 7;
    std::u16string error;
    EXPECT_EQ(CpPasswordResetStart(u"p@example.test", requestId, masked, expires, error), c.ok)
        << c.body;
    EXPECT_EQ(requestId, c.requestId) << c.body;
    EXPECT_EQ(masked, c.masked) << c.body;
    EXPECT_EQ(expires, c.expires) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
}

TEST_F(AccountTest, PasswordResetConfirmRefusals) {
  struct Case {
    int status;
    const char* body;
    const char16_t* error;
  };
  // The message is built as for the start call: error and detail joined, the error alone, or the
  // status when the body is empty.
  const Case cases[] = {
      {400, R"({"error":"invalid_code","detail":"try again"})", u"invalid_code: try again"},
      {400, R"({"error":"invalid_code"})", u"invalid_code"},
      {410, "", u"password reset confirm non-2xx: 410"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(cp_.SetFault(Answer("POST", "/v1/auth/password/reset/confirm", c.status, c.body)));
    std::u16string error;
    EXPECT_FALSE(CpPasswordResetConfirm(u"p@example.test", u"r1", u"123456", u"Pw-x-1", error));
    EXPECT_EQ(error, c.error);
  }
  Secret("Pw-x-1");
}

}  // namespace
}  // namespace veltvpn
