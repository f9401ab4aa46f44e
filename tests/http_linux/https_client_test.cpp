// The HTTPS helpers over real TLS against the stand-in control plane.

#include "controlplane/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_linux/https_client_fixture.h"

namespace veltvpn {
namespace {

using testing::CpFault;
using testing::CpFaultKind;
using testing::CpRequestRecord;
using ::testing::HasSubstr;
using testing::HeaderIndex;
using testing::HttpsClientTest;
using testing::kToken;
using testing::kToken16;
using ::testing::Not;
using testing::Widen;

// Even 201 and 204, which HTTP counts as success, give false. The caller still gets the status and
// body of such an answer.
TEST_F(HttpsClientTest, GetIsTrueOnlyForStatus200AndKeepsStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    bool expected;
  };
  const std::vector<Case> cases = {
      {200, "{\"servers\":[]}", true},
      {204, "", false},
      {201, "{\"created\":true}", false},
      {404, "{\"error\":\"nope\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Fault("GET", "/v1/servers/locations", CpFaultKind::kStatus, c.status, c.body);
    // Start values that no case returns, so an output left unwritten would be noticed.
    std::uint32_t status = 77;
    std::string body = "stale";
    EXPECT_EQ(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body), c.expected);
    EXPECT_EQ(status, static_cast<std::uint32_t>(c.status));
    EXPECT_EQ(body, c.body);
    // The log grows over the whole loop. Each case has its own status, so a line from an earlier
    // round cannot match.
    EXPECT_THAT(LogText(), HasSubstr("HTTP GET status=" + std::to_string(c.status) +
                                     " body-head=" + c.body + "\r\n"));
  }
}

TEST_F(HttpsClientTest, GetLogsAtMost400BytesOfTheBodyAndNothingWhenTheCutSplitsACharacter) {
  // 399 + 5 = 404 bytes, so the logged head must end with the 'b' at offset 399 while the caller
  // gets all of them.
  const std::string ascii = std::string(399, 'a') + "bcdef";
  Fault("GET", "/v1/servers/locations", CpFaultKind::kStatus, 200, ascii);
  std::uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(body, ascii);
  EXPECT_THAT(LogText(), HasSubstr("body-head=" + ascii.substr(0, 400) + "\r\n"));

  // U+00E9 as two bytes at offsets 399 and 400: the head ends inside it.
  const std::string cut = std::string(399, 'a') + "\xC3\xA9tail";
  Fault("GET", "/v1/servers/locations", CpFaultKind::kStatus, 200, cut);
  ASSERT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(body, cut);
  // The head is dropped as a whole, not shortened to the 399 bytes before the split character. The
  // body handed to the caller is not affected.
  EXPECT_THAT(LogText(), HasSubstr("HTTP GET status=200 body-head=\r\n"));
}

// For these two verbs true means only that an answer arrived, so a caller has to look at the
// status itself.
TEST_F(HttpsClientTest, PostAndPutReturnTrueWhateverTheStatus) {
  Fault("POST", "/v1/auth/login", CpFaultKind::kStatus, 500, "{\"error\":\"boom\"}");
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(HttpPostUtf8(Url("/v1/auth/login"), u"", "{}", u"application/json", status, body));
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(body, "{\"error\":\"boom\"}");

  // The star stands for the device's part of the path, here "d1".
  Fault("PUT", "/v1/devices/*/wg-key", CpFaultKind::kStatus, 409, "{\"error\":\"conflict\"}");
  EXPECT_TRUE(
      HttpPutUtf8(Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 409u);
  EXPECT_EQ(body, "{\"error\":\"conflict\"}");
}

// The records are picked by index below, so the order of these four calls matters.
TEST_F(HttpsClientTest, HeaderLinesUserAgentAndTheirOrderPerVerb) {
  std::uint32_t status = 0;
  std::string body;
  HttpGetUtf8(Url("/v1/servers/locations"), kToken16, status, body);
  HttpPostUtf8(Url("/v1/devices"), kToken16, "{}", u"application/json", status, body);
  HttpPostUtf8(Url("/v1/auth/login"), u"", "{}", u"", status, body);
  HttpPutUtf8(Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json", status, body);

  const std::vector<CpRequestRecord> all = cp_->Requests();
  ASSERT_EQ(all.size(), 4u);
  for (const CpRequestRecord& r : all) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.Header("User-Agent"), "VELTVPN/1.0");
    // With an Expect header the client could hold back the body until the server sends an interim
    // answer.
    EXPECT_EQ(r.Header("Expect"), std::nullopt);
  }
  const CpRequestRecord& get = all[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.Header("Accept"), "application/json");
  EXPECT_EQ(get.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(get.Header("Content-Type"), std::nullopt);
  // Both headers were matched above, so neither index is -1.
  EXPECT_LT(HeaderIndex(get, "Accept"), HeaderIndex(get, "Authorization"));

  const CpRequestRecord& post = all[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_LT(HeaderIndex(post, "Accept"), HeaderIndex(post, "Content-Type"));
  EXPECT_LT(HeaderIndex(post, "Content-Type"), HeaderIndex(post, "Authorization"));

  // An empty token and an empty content type leave their header out; they do not send it with an
  // empty value.
  const CpRequestRecord& anonymous = all[2];
  EXPECT_EQ(anonymous.Header("Accept"), "application/json");
  EXPECT_EQ(anonymous.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(anonymous.Header("Authorization"), std::nullopt);

  const CpRequestRecord& put = all[3];
  EXPECT_EQ(put.method, "PUT");
  // PUT sends no Accept header, unlike GET and POST.
  EXPECT_EQ(put.Header("Accept"), std::nullopt);
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  EXPECT_LT(HeaderIndex(put, "Content-Type"), HeaderIndex(put, "Authorization"));
}

TEST_F(HttpsClientTest, BodiesArriveByteForByteAndTheQueryIsSent) {
  constexpr char kBinary[] = "{\"k\":\"\x00\xff\xfe\r\n\"}";
  // The length is given so that the NUL inside is kept; the minus one drops the literal's own
  // terminator. That makes 13 bytes, which the Content-Length must match.
  const std::string binary(kBinary, sizeof kBinary - 1);
  std::uint32_t status = 0;
  std::string body;
  HttpPostUtf8(Url("/v1/auth/refresh"), u"", binary, u"application/json", status, body);
  HttpPutUtf8(Url("/v1/devices/d1/server"), kToken16, binary, u"application/json", status, body);
  HttpPutUtf8(Url("/v1/devices/d1/wg-server"), kToken16, "", u"application/json", status, body);
  // The escapes have to reach the server as written: decoding %2B or escaping its percent sign
  // again would name another address.
  HttpGetUtf8(Url("/v1/auth/registered?email=a%2Bb%40example.test"), u"", status, body);

  const std::vector<CpRequestRecord> all = cp_->Requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].body, binary);
  EXPECT_EQ(all[0].Header("Content-Length"), std::to_string(binary.size()));
  EXPECT_EQ(all[1].body, binary);
  EXPECT_EQ(all[2].body, "");
  // An empty body is still announced with a length.
  EXPECT_EQ(all[2].Header("Content-Length"), "0");
  EXPECT_EQ(all[3].target, "/v1/auth/registered?email=a%2Bb%40example.test");
  // The last call was the GET, so this is its answer. No fault is planned, so it comes from the
  // server's own endpoint.
  EXPECT_EQ(body, "{\"registered\":false}");
}

TEST_F(HttpsClientTest, PutLogsTheTokenLengthAndSendsNoAuthorizationWithoutAToken) {
  std::uint32_t status = 0;
  std::string body;
  HttpPutUtf8(Url("/v1/devices/d1/wg-key"), u"", "{}", u"application/json", status, body);
  // Has to run before the second PUT, because it accepts exactly one recorded request.
  std::optional<CpRequestRecord> r = OnlyRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header("Authorization"), std::nullopt);
  EXPECT_EQ(status, 401u);
  EXPECT_THAT(LogText(), HasSubstr("[CP REQUEST] access_len=0\r\n"));

  HttpPutUtf8(Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json", status, body);
  // The log gets the number of characters in the token, 15, and never the token.
  EXPECT_THAT(LogText(), HasSubstr("[CP REQUEST] access_len=15\r\n"));
  EXPECT_THAT(LogText(), Not(HasSubstr(kToken)));
}

TEST_F(HttpsClientTest, AnUntrustedCertificateFailsBeforeAnyRequestIsSeen) {
  // Undoes the trust that SetUp gave, before the first connection is made.
  TrustTestCa(false);
  std::uint32_t status = 5;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), kToken16, status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_FALSE(HttpPostUtf8(Url("/v1/auth/login"), u"", "{}", u"application/json", status, body));
  EXPECT_FALSE(
      HttpPutUtf8(Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 0u);
  // The handshake fails first, so neither the token nor a body has been sent to the server.
  EXPECT_TRUE(cp_->Requests().empty());

  const std::string log = LogText();
  // Read from the running server, as the log line must name the port really used.
  const std::string port = std::to_string(cp_->port());
  // The header block's own line ends are part of the message.
  EXPECT_THAT(log, HasSubstr("WinHttpSendRequest FAILED gle=12175 host=127.0.0.1 port=" + port +
                             " path=/v1/servers/locations headers=Accept: application/json\r"));
  // The failure message includes the request headers, so the token in them has to be masked.
  EXPECT_THAT(log, HasSubstr("Authorization: Bearer <redacted>\r"));
  EXPECT_THAT(log, HasSubstr("HttpPostUtf8 transport failure failed: 12175 ("));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

// Each verb has its own fault, and each must report the broken connection as false with status 0
// and an empty body.
TEST_F(HttpsClientTest, ADroppedConnectionFailsWithNoStatusAndNoBody) {
  Fault("GET", "/v1/servers/locations", CpFaultKind::kDrop);
  Fault("POST", "/v1/auth/login", CpFaultKind::kDrop);
  Fault("PUT", "/v1/devices/*/wg-key", CpFaultKind::kDrop);
  std::uint32_t status = 9;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_THAT(LogText(), HasSubstr("WinHttpReceiveResponse failed GLE="));

  // Set again before each call, so every verb is shown to clear the outputs itself and does not
  // profit from the call before.
  status = 9;
  body = "stale";
  EXPECT_FALSE(HttpPostUtf8(Url("/v1/auth/login"), u"", "{\"password\":\"pw-SECRET\"}",
                            u"application/json", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_THAT(LogText(), HasSubstr("HttpPostUtf8 transport failure failed: "));

  status = 9;
  body = "stale";
  EXPECT_FALSE(
      HttpPutUtf8(Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  // One record per verb: the requests did arrive before the connection was dropped, and the client
  // did not send any of them again.
  EXPECT_EQ(cp_->Requests().size(), 3u);
  // The failed POST carried this password in its body, and the error message must not quote it.
  EXPECT_THAT(LogText(), Not(HasSubstr("pw-SECRET")));
}

TEST_F(HttpsClientTest, ASlowAnswerWithinTheLimitsStillSucceeds) {
  // This fault only delays the answer by 1.5 seconds; the body still comes from the real endpoint.
  // That is why the test needs an account and a valid session.
  Fault("GET", "/v1/servers/locations", CpFaultKind::kSlow, 200, "", 1500);
  ASSERT_TRUE(cp_->AddAccount("slow@example.test", "pw"));
  testing::CpSessionTokens session;
  ASSERT_TRUE(cp_->IssueSession("slow@example.test", session)) << cp_->error();
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), Widen(session.accessToken), status, body));
  EXPECT_EQ(status, 200u);
  EXPECT_THAT(body, HasSubstr("\"servers\":["));
  EXPECT_THAT(LogText(), Not(HasSubstr(session.accessToken)));
}

TEST_F(HttpsClientTest, AHugeBodyIsReadWhole) {
  // Filled in by hand because the Fault helper has no parameter for the size.
  CpFault f;
  f.method = "GET";
  f.path = "/v1/servers/locations";
  f.kind = CpFaultKind::kHuge;
  f.status = 200;
  f.hugeBytes = 6u * 1024u * 1024u;
  ASSERT_TRUE(cp_->SetFault(f));
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  // The answer is ten bytes longer than the size asked for: 6291456 + 10 = 6291466.
  EXPECT_EQ(body.size(), f.hugeBytes + 10);
}

// No faults are planned here, so the server itself checks the password and the token.
TEST_F(HttpsClientTest, LoginThenAuthenticatedGetAgainstTheRealEndpoints) {
  ASSERT_TRUE(cp_->AddAccount("user@example.test", "pw-SECRET-1"));
  std::uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(HttpPostUtf8(Url("/v1/auth/login"), u"",
                           "{\"email\":\"user@example.test\",\"password\":\"pw-SECRET-1\"}",
                           u"application/json", status, body));
  ASSERT_EQ(status, 200u) << body;
  const std::size_t at = body.find("\"access_token\":\"");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of the searched text with its quotes and colon, so `start` is the token's
  // first character. The token then runs to the next quote, which works as long as it holds no
  // escaped one.
  const std::size_t start = at + 16;
  const std::string token = body.substr(start, body.find('"', start) - start);

  // The same address is refused without a token, so the success after it is owed to the token from
  // the login.
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(status, 401u);
  EXPECT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), Widen(token), status, body));
  EXPECT_THAT(body, HasSubstr("\"server_id\":\"test-1\""));

  const std::string log = LogText();
  // The token appears in the login answer and in the later request, and neither may bring it into
  // the log.
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr("pw-SECRET-1")));
}

// GET and PUT take the machine's proxy settings, POST never does. The proxy
// named here is a closed loopback port, so nothing leaves the machine.
TEST_F(HttpsClientTest, OnlyPostIgnoresTheProxySettings) {
  // Either variable could exempt the loopback host from the proxy, and GET and PUT would then
  // succeed.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  std::uint32_t status = 0;
  std::string body;
  // The results are kept and checked only after the variable is removed, so the proxy setting is
  // gone before the first check.
  const bool get = HttpGetUtf8(Url("/v1/auth/registered?email=x"), u"", status, body);
  const bool put =
      HttpPutUtf8(Url("/v1/devices/d/wg-key"), u"", "{}", u"application/json", status, body);
  const bool post =
      HttpPostUtf8(Url("/v1/auth/login"), u"", "{}", u"application/json", status, body);
  unsetenv("https_proxy");
  EXPECT_FALSE(get);
  EXPECT_FALSE(put);
  EXPECT_TRUE(post);
  // POST was the last call, so this is the login endpoint's answer to an empty object. It shows
  // that the request reached the server and did not just return true.
  EXPECT_EQ(status, 400u);
  // GET and PUT went to the closed proxy port, so the server has seen the POST alone.
  std::optional<CpRequestRecord> r = OnlyRequest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->method, "POST");
}

}  // namespace
}  // namespace veltvpn
