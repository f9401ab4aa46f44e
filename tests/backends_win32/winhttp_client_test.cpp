// The HTTPS helpers over WinHTTP against the stand-in control plane, with the
// cases the libcurl client is held to where WinHTTP can meet them. The control
// plane runs beside the program (scripts/wine-isolated-run.sh); WinHTTP trusts
// its CA through the system store and connects by the name "localhost", the
// name its certificate carries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends_win32/isolated_host.h"
#include "controlplane/https_client.h"
// Header-only and portable: the Windows client meets the same fixture.
#include "http_linux/https_client_fixture.h"

namespace veltvpn {
namespace {

using ::testing::AnyOf;
using testing::CpFault;
using testing::CpFaultKind;
using testing::CpRequestRecord;
using ::testing::HasSubstr;
using testing::HeaderIndex;
using testing::kToken;
using testing::kToken16;
using ::testing::Not;
using testing::Widen;

// Each test sets up an answer on the control plane, calls the HTTP helpers, and then compares
// three things: what the helper returned, what the control plane recorded in Requests(), and what
// was written to the log. The base fixture supplies cp_, Url, Fault and LogText. The isolation
// check has to pass before the base is set up, since the expected results hold only on that
// machine.
class WinHttpClientTest : public testing::HttpsClientTest {
 protected:
  void SetUp() override {
    testing::RequireIsolatedHost();
    // An ASSERT inside a called function returns from that function only. Without this test SetUp
    // would go on to start the base fixture on a host that was just refused.
    if (HasFatalFailure()) {
      return;
    }
    HttpsClientTest::SetUp();
  }
};

TEST_F(WinHttpClientTest, GetIsTrueOnlyForStatus200AndKeepsStatusAndBody) {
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
    // Status and body start with values no case expects, so a helper that leaves an output
    // untouched fails the comparison, the empty body of the 204 case included.
    std::uint32_t status = 77;
    std::string body = "stale";
    EXPECT_EQ(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body), c.expected);
    EXPECT_EQ(status, static_cast<std::uint32_t>(c.status));
    EXPECT_EQ(body, c.body);
    // The trailing line break pins the end of the logged body: for 204 the line must end right
    // after "body-head=".
    EXPECT_THAT(LogText(), HasSubstr("HTTP GET status=" + std::to_string(c.status) +
                                     " body-head=" + c.body + "\r\n"));
  }
}

// For POST and PUT, true means that an answer arrived, not that it was a good one. Callers have to
// look at status themselves, unlike with GET, where 201 and 204 already give false.
TEST_F(WinHttpClientTest, PostAndPutReturnTrueWhateverTheStatus) {
  Fault("POST", "/v1/auth/login", CpFaultKind::kStatus, 500, "{\"error\":\"boom\"}");
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(HttpPostUtf8(Url("/v1/auth/login"), u"", "{}", u"application/json", status, body));
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(body, "{\"error\":\"boom\"}");

  // The star in the fault's path stands for the device id, so the request for d1 below meets it.
  Fault("PUT", "/v1/devices/*/wg-key", CpFaultKind::kStatus, 409, "{\"error\":\"conflict\"}");
  EXPECT_TRUE(
      HttpPutUtf8(Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 409u);
  EXPECT_EQ(body, "{\"error\":\"conflict\"}");
}

// The return values are ignored on purpose of the check: only the recorded requests matter. The
// order of the four calls fixes the indices used below: 0 is GET, 1 the POST with a token, 2 the
// POST without one, 3 PUT.
TEST_F(WinHttpClientTest, HeaderLinesUserAgentAndTheirOrderPerVerb) {
  std::uint32_t status = 0;
  std::string body;
  HttpGetUtf8(Url("/v1/servers/locations"), kToken16, status, body);
  HttpPostUtf8(Url("/v1/devices"), kToken16, "{}", u"application/json", status, body);
  // An empty token and an empty content type must leave out their header lines altogether, not
  // send them with empty values.
  HttpPostUtf8(Url("/v1/auth/login"), u"", "{}", u"", status, body);
  HttpPutUtf8(Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json", status, body);

  const std::vector<CpRequestRecord> all = cp_->Requests();
  // Fatal, because the lines below index up to all[3].
  ASSERT_EQ(all.size(), 4u);
  for (const CpRequestRecord& r : all) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.Header("User-Agent"), "VELTVPN/1.0");
    // nullopt means the header was not sent at all.
    EXPECT_EQ(r.Header("Expect"), std::nullopt);
  }
  const CpRequestRecord& get = all[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.Header("Accept"), "application/json");
  EXPECT_EQ(get.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(get.Header("Content-Type"), std::nullopt);
  // HeaderIndex gives a header's position in the request, so a smaller index means it was sent
  // earlier. The order is part of what the client is held to: Accept, then Content-Type, then
  // Authorization, with the absent ones left out.
  EXPECT_LT(HeaderIndex(get, "Accept"), HeaderIndex(get, "Authorization"));

  const CpRequestRecord& post = all[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_LT(HeaderIndex(post, "Accept"), HeaderIndex(post, "Content-Type"));
  EXPECT_LT(HeaderIndex(post, "Content-Type"), HeaderIndex(post, "Authorization"));

  const CpRequestRecord& anonymous = all[2];
  EXPECT_EQ(anonymous.Header("Accept"), "application/json");
  EXPECT_EQ(anonymous.Header("Content-Type"), std::nullopt);
  EXPECT_EQ(anonymous.Header("Authorization"), std::nullopt);

  const CpRequestRecord& put = all[3];
  EXPECT_EQ(put.method, "PUT");
  // PUT differs from GET and POST here: it sends no Accept header.
  EXPECT_EQ(put.Header("Accept"), std::nullopt);
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  EXPECT_LT(HeaderIndex(put, "Content-Type"), HeaderIndex(put, "Authorization"));
}

TEST_F(WinHttpClientTest, BodiesArriveByteForByteAndTheQueryIsSent) {
  constexpr char kBinary[] = "{\"k\":\"\x00\xff\xfe\r\n\"}";
  // The length is given explicitly because the text holds a zero byte, at which a plain conversion
  // from char* would stop. sizeof counts 14 with the closing terminator, so 13 bytes go out and
  // Content-Length must say 13.
  const std::string binary(kBinary, sizeof kBinary - 1);
  std::uint32_t status = 0;
  std::string body;
  HttpPostUtf8(Url("/v1/auth/refresh"), u"", binary, u"application/json", status, body);
  HttpPutUtf8(Url("/v1/devices/d1/server"), kToken16, binary, u"application/json", status, body);
  // An empty body must still be announced with Content-Length 0, which is checked on all[2].
  HttpPutUtf8(Url("/v1/devices/d1/wg-server"), kToken16, "", u"application/json", status, body);
  HttpGetUtf8(Url("/v1/auth/registered?email=a%2Bb%40example.test"), u"", status, body);

  const std::vector<CpRequestRecord> all = cp_->Requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].body, binary);
  EXPECT_EQ(all[0].Header("Content-Length"), std::to_string(binary.size()));
  EXPECT_EQ(all[1].body, binary);
  EXPECT_EQ(all[2].body, "");
  EXPECT_EQ(all[2].Header("Content-Length"), "0");
  // The query has to arrive as written. Decoding %2B on the way would turn it into a plus sign,
  // which form decoding reads as a space.
  EXPECT_EQ(all[3].target, "/v1/auth/registered?email=a%2Bb%40example.test");
  // All four calls share body, so it now holds the answer to the last one, the GET.
  EXPECT_EQ(body, "{\"registered\":false}");
}

TEST_F(WinHttpClientTest, AnUntrustedCertificateFailsBeforeAnyRequestIsSent) {
  // A second control plane whose CA the system store does not hold.
  const std::string untrusted = testing::IsolatedEnv("VELTVPN_ISOLATED_UNTRUSTED_CP_URL");
  // IsolatedEnv gives an empty string for an unset variable; stopping here keeps the test from
  // running against a URL without a host.
  ASSERT_FALSE(untrusted.empty());
  const std::u16string url = Widen(untrusted) + u"/v1/servers/locations";
  std::uint32_t status = 5;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(url, kToken16, status, body));
  // The 5 and "stale" set above must be overwritten: a transport failure leaves status 0 and an
  // empty body, which is how a caller tells it from an HTTP error.
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_FALSE(HttpPostUtf8(Widen(untrusted) + u"/v1/auth/login", u"",
                            "{\"password\":\"pw-SECRET-7\"}", u"application/json", status, body));
  EXPECT_FALSE(HttpPutUtf8(Widen(untrusted) + u"/v1/devices/d/wg-key", kToken16, "{}",
                           u"application/json", status, body));
  EXPECT_EQ(status, 0u);

  const std::string log = LogText();
  const std::string port = untrusted.substr(untrusted.rfind(':') + 1);
  // The TLS handshake failed, so no request line was ever written: Windows says
  // 12175 (secure failure), Wine 12157 (secure channel error).
  const auto sendFailed = [&](const char* code) {
    // The expected text stops at the carriage return after the Accept line, so it matches the
    // start of the logged headers. The Authorization line that follows is checked on its own, in
    // its redacted form.
    return HasSubstr(std::string("WinHttpSendRequest FAILED gle=") + code +
                     " host=localhost port=" + port +
                     " path=/v1/servers/locations headers=Accept: application/json\r");
  };
  EXPECT_THAT(log, AnyOf(sendFailed("12175"), sendFailed("12157")));
  EXPECT_THAT(log, HasSubstr("Authorization: Bearer <redacted>\r"));
  EXPECT_THAT(log, AnyOf(HasSubstr("HttpPostUtf8 transport failure failed: 12175 ("),
                         HasSubstr("HttpPostUtf8 transport failure failed: 12157 (")));
  // The log covers all three calls, so neither the token of the GET and PUT nor the password in
  // the POST body may have been written by any of them.
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  EXPECT_THAT(log, Not(HasSubstr("pw-SECRET-7")));
}

TEST_F(WinHttpClientTest, RedirectsAreAnsweredNotFollowed) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
  // Every Location names another path on the same control plane. A client that followed one would
  // leave a further request in the record, and the count of three below would fail.
  const std::vector<Case> cases = {
      {"GET", "/v1/servers/locations", 302, "/v1/auth/registered?email=x"},
      {"POST", "/v1/auth/login", 307, "/v1/auth/register"},
      {"PUT", "/v1/devices/*/wg-key", 308, "/v1/devices/d/server"},
  };
  for (const Case& c : cases) {
    CpFault f;
    f.method = c.method;
    f.path = c.path;
    f.kind = CpFaultKind::kStatus;
    f.status = c.status;
    f.body = "{\"moved\":true}";
    // The target is an absolute URL, built from the base URL of the running control plane.
    f.headers = {{"Location", cp_->baseUrl() + c.location}};
    ASSERT_TRUE(cp_->SetFault(f)) << cp_->error();
  }
  std::uint32_t status = 0;
  std::string body;
  // GET gives false because 302 is not 200, while POST and PUT give true for 307 and 308 since an
  // answer arrived. For 307 and 308 a following client would repeat the method and body, here with
  // the password in it.
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), kToken16, status, body));
  EXPECT_EQ(status, 302u);
  EXPECT_TRUE(HttpPostUtf8(Url("/v1/auth/login"), u"",
                           "{\"email\":\"a@example.test\",\"password\":\"pw-SECRET-8\"}",
                           u"application/json", status, body));
  EXPECT_EQ(status, 307u);
  EXPECT_TRUE(
      HttpPutUtf8(Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 308u);
  EXPECT_EQ(body, "{\"moved\":true}");

  const std::vector<CpRequestRecord> all = cp_->Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, "/v1/servers/locations");
  EXPECT_EQ(all[1].target, "/v1/auth/login");
  EXPECT_EQ(all[2].target, "/v1/devices/d/wg-key");
}

TEST_F(WinHttpClientTest, PlainHttpUrlsFailToCrackAndSendNothing) {
  const std::u16string url =
      u"http://localhost:" + Widen(std::to_string(cp_->port())) + u"/v1/servers/locations";
  std::uint32_t status = 7;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(url, kToken16, status, body));
  // The outputs are cleared although the call ends before any connection is made.
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_FALSE(HttpPostUtf8(url, kToken16, "{\"password\":\"pw-SECRET-9\"}", u"application/json",
                            status, body));
  EXPECT_FALSE(HttpPutUtf8(url, kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 0u);

  EXPECT_TRUE(cp_->Requests().empty());
  const std::string log = LogText();
  // The URL is logged before it is refused, so this line shows that the call got as far as
  // cracking it.
  EXPECT_THAT(log, HasSubstr("CrackUrl: http://localhost:" + std::to_string(cp_->port()) +
                             "/v1/servers/locations\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("[CP REQUEST]")));
  // Unlike the certificate failure, which logs a transport failure under the helper's name, a URL
  // that cannot be cracked leaves no such line.
  EXPECT_THAT(log, Not(HasSubstr("HttpPostUtf8")));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
}

TEST_F(WinHttpClientTest, ADroppedConnectionFailsWithNoStatusAndNoBody) {
  Fault("GET", "/v1/servers/locations", CpFaultKind::kDrop);
  Fault("POST", "/v1/auth/login", CpFaultKind::kDrop);
  std::uint32_t status = 9;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  // The request was sent and the failure shows up while waiting for the answer. The error number
  // is left open, as only the step that failed is checked.
  EXPECT_THAT(LogText(), HasSubstr("WinHttpReceiveResponse failed GLE="));

  // Both outputs are made stale again, since the GET has already cleared them and the POST could
  // otherwise pass without touching them.
  status = 9;
  body = "stale";
  EXPECT_FALSE(HttpPostUtf8(Url("/v1/auth/login"), u"", "{\"password\":\"pw-SECRET\"}",
                            u"application/json", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  // Exactly one request per call: a dropped connection must not be retried silently, which for a
  // POST could carry out the action twice.
  EXPECT_EQ(cp_->Requests().size(), 2u);
  EXPECT_THAT(LogText(), Not(HasSubstr("pw-SECRET")));
}

// Many reads of whatever is available, joined in order.
TEST_F(WinHttpClientTest, AHugeBodyIsReadWhole) {
  CpFault f;
  f.method = "GET";
  f.path = "/v1/servers/locations";
  f.kind = CpFaultKind::kHuge;
  f.status = 200;
  f.hugeBytes = 6u * 1024u * 1024u;
  ASSERT_TRUE(cp_->SetFault(f)) << cp_->error();
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  // The answer is ten bytes longer than hugeBytes: 6 * 1024 * 1024 is 6291456, so 6291466 bytes
  // must come back. A lost or repeated chunk would change the size.
  EXPECT_EQ(body.size(), f.hugeBytes + 10);
}

// No fault is set here, so the control plane's own endpoints answer: the login yields a token, and
// that token opens a resource that is closed without it.
TEST_F(WinHttpClientTest, LoginThenAuthenticatedGetAgainstTheRealEndpoints) {
  ASSERT_TRUE(cp_->AddAccount("user@example.test", "pw-SECRET-1")) << cp_->error();
  std::uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(HttpPostUtf8(Url("/v1/auth/login"), u"",
                           "{\"email\":\"user@example.test\",\"password\":\"pw-SECRET-1\"}",
                           u"application/json", status, body));
  // Checked apart from the return value, because POST gives true for a refused login as well.
  ASSERT_EQ(status, 200u) << body;
  const std::size_t at = body.find("\"access_token\":\"");
  ASSERT_NE(at, std::string::npos);
  // Skips the 16 characters of the search text, the opening quote of the value included; the token
  // then runs up to the next quote.
  const std::size_t start = at + 16;
  const std::string token = body.substr(start, body.find('"', start) - start);

  // The same GET without a token comes first, so the success that follows can only be due to the
  // token.
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(status, 401u);
  EXPECT_TRUE(HttpGetUtf8(Url("/v1/servers/locations"), Widen(token), status, body));
  EXPECT_THAT(body, HasSubstr("\"server_id\":\"test-1\""));

  const std::string log = LogText();
  // The token came in the body of the login answer and the password went out in the body of the
  // request, so the log must keep both kinds of body clear of secrets.
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr("pw-SECRET-1")));
}

}  // namespace
}  // namespace veltvpn
