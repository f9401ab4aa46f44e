// The account methods through the dispatcher, against the stand-in control plane.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane_linux/cp_test_env.h"
#include "ipc/dispatch.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

std::string Result(const std::string& result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + result + ",\"error\":null}";
}
// Gives a null result beside the message. The transport failure of is-registered carries both a
// result and an error, so that reply is spelled out in its test.
std::string Error(const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null,\"error\":{\"message\":" +
         JsonQuote(message) + "}}";
}
// The params text is pasted between the braces as JSON members, so values must already be quoted
// and escaped. Passing no text gives an empty object.
std::string Request(const std::string& method, const std::string& params) {
  return "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":{" + params + "}}";
}

// Registration is expected to give this same text, because it signs the new account in as well.
const std::string kLoginOk = R"({"ok":true,"auth_state":"AUTH_OK","message":"registered"})";

class AccountMethodsTest : public CpLinuxTest {
 protected:
  // The base set-up runs first, since the default URL is taken from cp_. The override is held by
  // pointer so that it can begin here rather than at construction and end at a chosen point in
  // TearDown.
  void SetUp() override {
    CpLinuxTest::SetUp();
    ResetIpcSharedState();
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
  }
  void TearDown() override {
    // Undone in reverse order: the override goes before the base class tears down what it points
    // to.
    defaultUrl_.reset();
    CpLinuxTest::TearDown();
    ResetIpcSharedState();
  }
  static void SetLastError(const std::u16string& text) {
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError = text;
  }
  // Returns a member's raw JSON text, so strings keep their quotes. The + 3 skips two quotes and
  // the colon: auth_state has 10 characters, so its value starts 13 after the match. The value
  // ends at the next comma followed by a quote, so it must not contain that pair itself. A missing
  // key gives an empty string.
  static std::string StatusMember(const std::string& key) {
    const std::string reply = DispatchIpcRequest(Request("GET /ui/status", ""));
    const std::size_t at = reply.find("\"" + key + "\":");
    if (at == std::string::npos) {
      return {};
    }
    const std::size_t start = at + key.size() + 3;
    return reply.substr(start, reply.find(",\"", start) - start);
  }

  IpcSimPorts ports_;
  std::unique_ptr<ScopedDefaultCpBaseUrlForTesting> defaultUrl_;
};

TEST_F(AccountMethodsTest, LoginPaths) {
  ASSERT_TRUE(cp_.AddAccount("ann@example.test", "Right-Pw-1"));
  Secret("Right-Pw-1");
  Secret("Wrong-Pw-1");

  // A missing password is an error of the request, refused before the control plane is called. A
  // rejected password is a result with ok false instead, so a client has to look at both places.
  EXPECT_EQ(DispatchIpcRequest(Request("POST /ui/login", R"("email":"ann@example.test")")),
            Error("missing email/password"));
  EXPECT_TRUE(RequestsTo("POST", "/v1/auth/login").empty()) << "no call without a password";

  EXPECT_EQ(DispatchIpcRequest(
                Request("POST /ui/login", R"("email":"ann@example.test","password":"Wrong-Pw-1")")),
            Result(R"({"ok":false,"message":"login non-2xx: 401"})"));

  const std::string empty =
      DispatchIpcRequest(Request("POST /ui/login", R"("email":"ann@example.test","password":"")"));
  EXPECT_EQ(
      empty.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"ok":false,"message":"login non-2xx: )", 0),
      0u)
      << empty;
  // The wrong and the empty password make two; the request without a password added none.
  EXPECT_EQ(RequestsTo("POST", "/v1/auth/login").size(), 2u) << "an empty password is sent";

  SetLastError(u"AUTH_REQUIRED");
  EXPECT_EQ(DispatchIpcRequest(
                Request("POST /ui/login", R"("email":"ann@example.test","password":"Right-Pw-1")")),
            Result(kLoginOk));
  EXPECT_FALSE(CopyAccessToken().empty());
  Secret(WideToUtf8(CopyAccessToken()));
  EXPECT_TRUE(std::filesystem::exists(root_.paths().sessionFile));
  EXPECT_EQ(StatusMember("last_error"), "null") << "a sign-in clears the status text";
  EXPECT_EQ(StatusMember("auth_state"), "\"AUTH_OK\"");
}

TEST_F(AccountMethodsTest, RegisterThenLoginAndAnExistingAccount) {
  Secret("New-Pw-2");
  SetLastError(u"AUTH_REQUIRED");
  const std::string params = R"("email":"bob@example.test","password":"New-Pw-2")";
  EXPECT_EQ(DispatchIpcRequest(Request("POST /ui/register", params)), Result(kLoginOk));
  Secret(WideToUtf8(CopyAccessToken()));
  const std::vector<CpRequestRecord> requests = cp_.Requests();
  // Guards the two indexed reads below. Further requests are allowed, but the registration has to
  // come first and the login right after it.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/auth/register");
  EXPECT_EQ(requests[1].path, "/v1/auth/login");
  EXPECT_TRUE(cp_.AccountExists("bob@example.test"));
  EXPECT_EQ(StatusMember("auth_state"), "\"AUTH_OK\"");
  EXPECT_EQ(StatusMember("last_error"), "\"AUTH_REQUIRED\"")
      << "registration leaves the status text alone";

  EXPECT_EQ(
      DispatchIpcRequest(Request("POST /ui/register", params)),
      Result(
          R"({"ok":false,"message":"User already exists. Please log in or reset your password."})"));
  EXPECT_EQ(DispatchIpcRequest(Request("POST /ui/register", R"("email":"bob@example.test")")),
            Error("missing email/password"));
}

TEST_F(AccountMethodsTest, IsRegistered) {
  ASSERT_TRUE(cp_.AddAccount("cy@example.test", "Pw-cy"));
  Secret("Pw-cy");
  // With its blanks the address matches no account, hence registered is false although the address
  // echoed back has one.
  EXPECT_EQ(DispatchIpcRequest(Request("GET /ui/is-registered", R"("email":" cy@example.test ")")),
            Result(R"({"email":"cy@example.test","registered":false})"))
      << "the untrimmed e-mail goes to the control plane, the trimmed one comes back";
  EXPECT_EQ(DispatchIpcRequest(Request("GET /ui/is-registered", R"("email":"cy@example.test")")),
            Result(R"({"email":"cy@example.test","registered":true})"));
  EXPECT_EQ(DispatchIpcRequest(Request("GET /ui/is-registered", "")), Error("missing email"));

  // Makes this one route fail without an HTTP answer. The reply then holds registered false and an
  // error together, so false alone must not be read as "no such account".
  CpFault drop;
  drop.method = "GET";
  drop.path = "/v1/auth/registered";
  drop.kind = CpFaultKind::kDrop;
  ASSERT_TRUE(cp_.SetFault(drop));
  EXPECT_EQ(
      DispatchIpcRequest(Request("GET /ui/is-registered", R"("email":"cy@example.test")")),
      R"({"jsonrpc":"2.0","id":1,"result":{"registered":false},"error":{"message":"is-registered transport failure"}})");
}

TEST_F(AccountMethodsTest, PasswordResetStartAndConfirm) {
  ASSERT_TRUE(cp_.AddAccount("dee@example.test", "Old-Pw-3"));
  Secret("Old-Pw-3");
  Secret("Fresh-Pw-3");

  const std::string started =
      DispatchIpcRequest(Request("POST /ui/password-reset/start", R"("email":"dee@example.test")"));
  std::string requestId;
  std::string code;
  ASSERT_TRUE(cp_.LastResetCode("dee@example.test", requestId, code));
  Secret(code);
  std::string masked;
  // The masked address is read from the reply itself, so the comparison below shows where it
  // stands, not how it is masked. The request id is checked against the control plane's own
  // record.
  ASSERT_TRUE(JsonGetString(started, "masked_email", masked)) << started;
  EXPECT_EQ(started, Result("{\"ok\":true,\"request_id\":" + JsonQuote(requestId) +
                            ",\"masked_email\":" + JsonQuote(masked) +
                            ",\"expires_in_seconds\":900,\"message\":\"ok\"}"));

  const std::string unknown = DispatchIpcRequest(
      Request("POST /ui/password-reset/start", R"("email":"nobody@example.test")"));
  // The message text is left open, but the other members must be present as null or 0.
  EXPECT_EQ(
      unknown.rfind(
          R"({"jsonrpc":"2.0","id":1,"result":{"ok":false,"request_id":null,"masked_email":null,"expires_in_seconds":0,"message":")",
          0),
      0u)
      << unknown;

  const std::string base = "\"email\":\"dee@example.test\",\"request_id\":" + JsonQuote(requestId);
  EXPECT_EQ(DispatchIpcRequest(Request("POST /ui/password-reset/confirm",
                                       base + R"(,"new_password":"Fresh-Pw-3")")),
            Error("missing email/request_id/code/new_password"));
  EXPECT_TRUE(RequestsTo("POST", "/v1/auth/password/reset/confirm").empty());

  // A wrong code must not use up the reset: the right code is accepted afterwards with the same
  // request id.
  const std::string wrong =
      DispatchIpcRequest(Request("POST /ui/password-reset/confirm",
                                 base + R"(,"code":"000000x","new_password":"Fresh-Pw-3")"));
  EXPECT_EQ(wrong.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"ok":false,"message":")", 0), 0u)
      << wrong;

  EXPECT_EQ(DispatchIpcRequest(
                Request("POST /ui/password-reset/confirm",
                        base + ",\"code\":" + JsonQuote(code) + R"(,"new_password":"Fresh-Pw-3")")),
            Result(R"({"ok":true,"message":"password reset complete"})"));
  EXPECT_TRUE(CopyAccessToken().empty()) << "a reset does not sign in";
  // Signing in with the new password proves that the reset reached the account.
  EXPECT_EQ(DispatchIpcRequest(
                Request("POST /ui/login", R"("email":"dee@example.test","password":"Fresh-Pw-3")")),
            Result(kLoginOk));
  Secret(WideToUtf8(CopyAccessToken()));
}

TEST_F(AccountMethodsTest, AccountPageUrl) {
  EXPECT_EQ(DispatchIpcRequest(Request("GET /ui/account-page-url", "")),
            Result("{\"ok\":false,\"account_url\":null,\"message\":" +
                   JsonQuote("no session: " + WideToUtf8(root_.paths().sessionFile)) + "}"));

  const CpSessionTokens tokens = SignedIn("eve@example.test", 3600);
  // Built from the address without a trailing slash, so it also serves for the second call, where
  // the base ends in two of them.
  const std::string expected =
      Result("{\"ok\":true,\"account_url\":" +
             JsonQuote(cp_.baseUrl() + "/account?access_token=" + tokens.accessToken) +
             ",\"message\":\"ok\"}");
  EXPECT_EQ(DispatchIpcRequest(Request("GET /ui/account-page-url", "")), expected);
  SetCpBaseUrl(cp_.baseUrl16() + u"//");
  EXPECT_EQ(DispatchIpcRequest(Request("GET /ui/account-page-url", "")), expected)
      << "every trailing slash is removed";
}

TEST_F(AccountMethodsTest, LogoutWhileConnected) {
  const CpSessionTokens tokens = SignedIn("fay@example.test", 3600);
  // While a token is held the status reports AUTH_OK, so the auth_state check after the logout
  // shows that the token has left memory, not just the session file.
  StoreAccessToken(Utf8ToWide(tokens.accessToken));
  gTunnelDesired.store(TunnelDesired::Connected);
  gTunnelState.store(TunnelState::Connected);
  // The 5 must become 6: logging out while connected counts as one change of state.
  gConnectionEpoch.store(5);
  EXPECT_EQ(DispatchIpcRequest(Request("POST /ui/logout", "")),
            Result(R"({"ok":true,"auth_state":"AUTH_REQUIRED","message":"Logged out"})"));
  EXPECT_EQ(gTunnelDesired.load(), TunnelDesired::Disconnected);
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
  EXPECT_EQ(gConnectionEpoch.load(), 6u);
  EXPECT_FALSE(std::filesystem::exists(root_.paths().sessionFile));
  EXPECT_EQ(StatusMember("auth_state"), "\"AUTH_REQUIRED\"");
  EXPECT_EQ(StatusMember("last_error"), "\"AUTH_REQUIRED\"");
}

}  // namespace
}  // namespace veltvpn::testing
