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
#include "http_linux/https_contract.h"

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

}  // namespace
}  // namespace veltvpn

namespace veltvpn::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(HttpsContractOnWinHttp, HttpsContract, ::veltvpn::WinHttpClientTest);
}  // namespace veltvpn::testing

namespace veltvpn {
namespace {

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

}  // namespace
}  // namespace veltvpn
