// The HTTPS helpers over libcurl against the stand-in control plane: the
// shared contract (https_contract.h) and what only this backend shows.

#include "controlplane/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_linux/https_client_fixture.h"
#include "http_linux/https_contract.h"

namespace veltvpn {
namespace testing {

INSTANTIATE_TYPED_TEST_SUITE_P(HttpsContractOnCurl, HttpsContract, HttpsClientTest);

}  // namespace testing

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
