// What the transport refuses: clear-text URLs, redirects, a certificate for
// another name, a proxy's answer taken for the server's, header values that
// would add header lines, and bodies past the size limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/limits.h"
#include "controlplane/https_client.h"
#include "http_linux/https_client_fixture.h"
#include "http_linux/loopback_peer.h"

namespace veltvpn {
namespace {

using testing::CpFault;
using testing::CpFaultKind;
using testing::CpRequestRecord;
using ::testing::HasSubstr;
using testing::HttpsClientTest;
using testing::kToken;
using testing::kToken16;
using testing::LoopbackPeer;
using ::testing::Not;
using testing::TestControlPlane;
using testing::Widen;
using HttpsSafetyTest = HttpsClientTest;

// The proxy variables for one scope; the fixture's control plane clears them at start.
class ScopedHttpsProxy {
 public:
  explicit ScopedHttpsProxy(const std::string& proxyUrl) {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    setenv("https_proxy", proxyUrl.c_str(), 1);
  }
  ~ScopedHttpsProxy() { unsetenv("https_proxy"); }
  // A copy's destructor would unset https_proxy while the first object still counts on it.
  ScopedHttpsProxy(const ScopedHttpsProxy&) = delete;
  ScopedHttpsProxy& operator=(const ScopedHttpsProxy&) = delete;
};

TEST_F(HttpsSafetyTest, ACertificateForAnotherNameFailsBeforeAnyRequestIsSeen) {
  TestControlPlane::Options options;
  options.certNames = "DNS:cp.example.test";
  TestControlPlane other(options);
  ASSERT_TRUE(other.running()) << other.error();
  // With the issuing CA trusted, the name is the one thing left for the handshake to fail on;
  // without this line the test would pass for an unknown issuer as well.
  TrustCaFile(other.caFile16());
  const std::u16string base = other.baseUrl16();

  // Starting from 5 rather than 0 shows that the failed call itself writes the 0.
  std::uint32_t status = 5;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(base + u"/v1/servers/locations", kToken16, status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(
      HttpPostUtf8(base + u"/v1/auth/login", u"", "{}", u"application/json", status, body));
  EXPECT_FALSE(HttpPutUtf8(base + u"/v1/devices/d/wg-key", kToken16, "{}", u"application/json",
                           status, body));
  EXPECT_EQ(status, 0u);
  // The name is checked during the TLS handshake, before any HTTP bytes are sent, so the tokens
  // and bodies of all three calls must never show up at the server.
  EXPECT_TRUE(other.Requests().empty()) << other.error();

  const std::string log = LogText();
  // The GET's log line carries the target's host, port and path next to the error code; the POST's
  // line below is looked up by the helper's own name.
  EXPECT_THAT(log, HasSubstr("WinHttpSendRequest FAILED gle=12175 host=127.0.0.1 port=" +
                             std::to_string(other.port()) + " path=/v1/servers/locations"));
  EXPECT_THAT(log, HasSubstr("HttpPostUtf8 transport failure failed: 12175 ("));
}

// A proxy that grants the tunnel and then closes: no server ever answered.
TEST_F(HttpsSafetyTest, AProxysConnectAnswerIsNotTheServersAnswer) {
  LoopbackPeer proxy(LoopbackPeer::Role::kConnectOkThenClose);
  ASSERT_TRUE(proxy.listening());
  std::uint32_t getStatus = 9;
  std::uint32_t putStatus = 9;
  std::string getBody = "stale";
  std::string putBody = "stale";
  // Both results start as true, so a false below can only have come from the calls.
  bool get = true;
  bool put = true;
  {
    // The scope covers just the two calls, so the variable is gone again before the checks run.
    const ScopedHttpsProxy scope("http://127.0.0.1:" + std::to_string(proxy.port()));
    get = HttpGetUtf8(Url("/v1/servers/locations"), kToken16, getStatus, getBody);
    put = HttpPutUtf8(Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json", putStatus,
                      putBody);
  }
  EXPECT_FALSE(get);
  // The proxy did send a 200, but for CONNECT. A status of 200 here would mean the tunnel's answer
  // had been passed on as the server's.
  EXPECT_EQ(getStatus, 0u);
  EXPECT_EQ(getBody, "");
  EXPECT_FALSE(put);
  EXPECT_EQ(putStatus, 0u);
  // One connection for each call: neither helper tried again after the proxy closed, and neither
  // went around it.
  EXPECT_EQ(proxy.accepted(), 2);
  EXPECT_TRUE(cp_->Requests().empty());
  EXPECT_THAT(LogText(), HasSubstr("WinHttpSendRequest FAILED gle="));
  // The line has to name the control plane's port, not the proxy's, so that the log tells which
  // request failed.
  EXPECT_THAT(LogText(), HasSubstr(" host=127.0.0.1 port=" + std::to_string(cp_->port()) +
                                   " path=/v1/servers/locations headers="));
}

// Each verb through one helper with its own token and content type.
struct VerbCall {
  const char* name;  // the helper's name, as its log line starts
  const char* method;
  const char* path;
};
// Both table-driven tests below run over these rows. The method decides which helper Call picks,
// and the name has to match that helper's log prefix exactly.
const std::vector<VerbCall> kVerbs = {
    {"HttpGetUtf8", "GET", "/v1/servers/locations"},
    {"HttpPostUtf8", "POST", "/v1/servers/select"},
    {"HttpPutUtf8", "PUT", "/v1/devices/d/wg-key"},
};

// Gives the three helpers one signature. The content type is dropped for GET, the body is "{}" for
// the other two, and a method that is neither GET nor POST ends up as PUT, so a new verb in the
// table needs a branch here.
bool Call(const VerbCall& verb, const std::u16string& url, const std::u16string& token,
          const std::u16string& contentType, std::uint32_t& status, std::string& body) {
  const std::string method = verb.method;
  if (method == "GET") {
    return HttpGetUtf8(url, token, status, body);
  }
  if (method == "POST") {
    return HttpPostUtf8(url, token, "{}", contentType, status, body);
  }
  return HttpPutUtf8(url, token, "{}", contentType, status, body);
}

TEST_F(HttpsSafetyTest, HeaderValuesWithControlCharactersAreRefusedAndNothingIsSent) {
  struct Case {
    std::u16string token;
    std::u16string contentType;
    bool getUsesIt;  // GET sends no content type
  };
  // CR LF, a lone LF and DEL each appear in the token. The last row keeps the usual token, so only
  // its content type can cause the refusal.
  const std::vector<Case> cases = {
      {u"tok\r\nX-Injected: 1", u"application/json", true},
      {u"tok\nX-Injected: 1", u"application/json", true},
      {u"tok\x7f", u"application/json", true},
      {kToken16, u"application/json\r\nX-Injected: 1", false},
  };
  for (const VerbCall& verb : kVerbs) {
    for (const Case& c : cases) {
      // For GET the last row would be an ordinary request with a good token, which is not refused.
      if (std::string(verb.method) == "GET" && !c.getUsesIt) {
        continue;
      }
      // The pointer difference is the row's index, so a failure in the content type row under POST
      // is reported as "POST 3".
      SCOPED_TRACE(std::string(verb.method) + " " + std::to_string(&c - cases.data()));
      // Emptied for each row, so the check for no requests below speaks of this call alone.
      ASSERT_TRUE(cp_->ClearRequests());
      std::uint32_t status = 7;
      std::string body = "stale";
      EXPECT_FALSE(Call(verb, Url(verb.path), c.token, c.contentType, status, body));
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(body, "");
      EXPECT_TRUE(cp_->Requests().empty());
      EXPECT_THAT(LogText(), HasSubstr(std::string(verb.name) +
                                       ": refused a header value holding a control character; "
                                       "nothing sent\r\n"));
    }
  }
  // The refusal must not repeat the offending value, or its line break would forge a line in the
  // log instead.
  EXPECT_THAT(LogText(), Not(HasSubstr("X-Injected")));
  // The usual value still goes through.
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(
      HttpPostUtf8(Url("/v1/servers/select"), kToken16, "{}", u"application/json", status, body));
}

TEST_F(HttpsSafetyTest, ABodyPastTheLimitFailsAndIsNotKept) {
  for (const VerbCall& verb : kVerbs) {
    SCOPED_TRACE(verb.method);
    CpFault f;
    f.method = verb.method;
    f.path = verb.path;
    f.kind = CpFaultKind::kHuge;
    // A success status leaves the size as the only reason for the call to fail.
    f.status = 200;
    f.hugeBytes = config::kHttpMaxBodyBytes;  // the padding's frame makes it just too long
    ASSERT_TRUE(cp_->SetFault(f));
    std::uint32_t status = 0;
    std::string body = "stale";
    EXPECT_FALSE(Call(verb, Url(verb.path), u"", u"application/json", status, body));
    // Neither the old text nor the part received before the limit may be left for the caller to
    // take for an answer.
    EXPECT_EQ(body, "");
    EXPECT_THAT(LogText(),
                HasSubstr(std::string(verb.name) + ": response body longer than " +
                          std::to_string(config::kHttpMaxBodyBytes) + " bytes; refused\r\n"));
  }
}

}  // namespace
}  // namespace veltvpn
