#pragma once

// The HTTPS helpers' contract, written once and held by each backend: libcurl
// on Linux (tests/http_linux) and WinHTTP under Wine (tests/backends_win32).
// A program instantiates it with its fixture, a HttpsClientTest that knows
// how its backend reaches the stand-in control plane. Cases one backend alone
// can show (its own error codes, proxies, the Windows trust store) stay in
// that backend's file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/https_client.h"
#include "http_linux/https_client_fixture.h"

namespace veltvpn::testing {

template <class Fixture>
class HttpsContract : public Fixture {};

TYPED_TEST_SUITE_P(HttpsContract);

TYPED_TEST_P(HttpsContract, GetIsTrueOnlyForStatus200AndKeepsStatusAndBody) {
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
    this->Fault("GET", "/v1/servers/locations", CpFaultKind::kStatus, c.status, c.body);
    std::uint32_t status = 77;
    std::string body = "stale";
    EXPECT_EQ(HttpGetUtf8(this->Url("/v1/servers/locations"), u"", status, body), c.expected);
    EXPECT_EQ(status, static_cast<std::uint32_t>(c.status));
    EXPECT_EQ(body, c.body);
    EXPECT_THAT(this->LogText(),
                ::testing::HasSubstr("HTTP GET status=" + std::to_string(c.status) +
                                     " body-head=" + c.body + "\r\n"));
  }
}

TYPED_TEST_P(HttpsContract, PostAndPutReturnTrueWhateverTheStatus) {
  this->Fault("POST", "/v1/auth/login", CpFaultKind::kStatus, 500, "{\"error\":\"boom\"}");
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(
      HttpPostUtf8(this->Url("/v1/auth/login"), u"", "{}", u"application/json", status, body));
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(body, "{\"error\":\"boom\"}");

  this->Fault("PUT", "/v1/devices/*/wg-key", CpFaultKind::kStatus, 409, "{\"error\":\"conflict\"}");
  EXPECT_TRUE(HttpPutUtf8(this->Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json",
                          status, body));
  EXPECT_EQ(status, 409u);
  EXPECT_EQ(body, "{\"error\":\"conflict\"}");
}

TYPED_TEST_P(HttpsContract, HeaderLinesUserAgentAndTheirOrderPerVerb) {
  std::uint32_t status = 0;
  std::string body;
  HttpGetUtf8(this->Url("/v1/servers/locations"), kToken16, status, body);
  HttpPostUtf8(this->Url("/v1/devices"), kToken16, "{}", u"application/json", status, body);
  HttpPostUtf8(this->Url("/v1/auth/login"), u"", "{}", u"", status, body);
  HttpPutUtf8(this->Url("/v1/devices/d1/wg-key"), kToken16, "{}", u"application/json", status,
              body);

  const std::vector<CpRequestRecord> all = this->cp_->Requests();
  ASSERT_EQ(all.size(), 4u);
  for (const CpRequestRecord& r : all) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.Header("User-Agent"), "VELTVPN/1.0");
    EXPECT_EQ(r.Header("Expect"), std::nullopt);
  }
  const CpRequestRecord& get = all[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.Header("Accept"), "application/json");
  EXPECT_EQ(get.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(get.Header("Content-Type"), std::nullopt);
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
  EXPECT_EQ(put.Header("Accept"), std::nullopt);
  EXPECT_EQ(put.Header("Content-Type"), "application/json");
  EXPECT_LT(HeaderIndex(put, "Content-Type"), HeaderIndex(put, "Authorization"));
}

TYPED_TEST_P(HttpsContract, BodiesArriveByteForByteAndTheQueryIsSent) {
  constexpr char kBinary[] = "{\"k\":\"\x00\xff\xfe\r\n\"}";
  const std::string binary(kBinary, sizeof kBinary - 1);
  std::uint32_t status = 0;
  std::string body;
  HttpPostUtf8(this->Url("/v1/auth/refresh"), u"", binary, u"application/json", status, body);
  HttpPutUtf8(this->Url("/v1/devices/d1/server"), kToken16, binary, u"application/json", status,
              body);
  HttpPutUtf8(this->Url("/v1/devices/d1/wg-server"), kToken16, "", u"application/json", status,
              body);
  HttpGetUtf8(this->Url("/v1/auth/registered?email=a%2Bb%40example.test"), u"", status, body);

  const std::vector<CpRequestRecord> all = this->cp_->Requests();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].body, binary);
  EXPECT_EQ(all[0].Header("Content-Length"), std::to_string(binary.size()));
  EXPECT_EQ(all[1].body, binary);
  EXPECT_EQ(all[2].body, "");
  EXPECT_EQ(all[2].Header("Content-Length"), "0");
  EXPECT_EQ(all[3].target, "/v1/auth/registered?email=a%2Bb%40example.test");
  EXPECT_EQ(body, "{\"registered\":false}");
}

TYPED_TEST_P(HttpsContract, AHugeBodyIsReadWhole) {
  CpFault f;
  f.method = "GET";
  f.path = "/v1/servers/locations";
  f.kind = CpFaultKind::kHuge;
  f.status = 200;
  f.hugeBytes = 6u * 1024u * 1024u;
  ASSERT_TRUE(this->cp_->SetFault(f));
  std::uint32_t status = 0;
  std::string body;
  EXPECT_TRUE(HttpGetUtf8(this->Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(body.size(), f.hugeBytes + 10);
}

TYPED_TEST_P(HttpsContract, LoginThenAuthenticatedGetAgainstTheRealEndpoints) {
  ASSERT_TRUE(this->cp_->AddAccount("user@example.test", "pw-SECRET-1"));
  std::uint32_t status = 0;
  std::string body;
  ASSERT_TRUE(HttpPostUtf8(this->Url("/v1/auth/login"), u"",
                           "{\"email\":\"user@example.test\",\"password\":\"pw-SECRET-1\"}",
                           u"application/json", status, body));
  ASSERT_EQ(status, 200u) << body;
  const std::size_t at = body.find("\"access_token\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::size_t start = at + 16;
  const std::string token = body.substr(start, body.find('"', start) - start);

  EXPECT_FALSE(HttpGetUtf8(this->Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(status, 401u);
  EXPECT_TRUE(HttpGetUtf8(this->Url("/v1/servers/locations"), Widen(token), status, body));
  EXPECT_THAT(body, ::testing::HasSubstr("\"server_id\":\"test-1\""));

  const std::string log = this->LogText();
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(token)));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("pw-SECRET-1")));
}

TYPED_TEST_P(HttpsContract, RedirectsAreAnsweredNotFollowed) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* location;
  };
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
    f.headers = {{"Location", this->cp_->baseUrl() + c.location}};
    ASSERT_TRUE(this->cp_->SetFault(f)) << this->cp_->error();
  }
  std::uint32_t status = 0;
  std::string body;
  EXPECT_FALSE(HttpGetUtf8(this->Url("/v1/servers/locations"), kToken16, status, body));
  EXPECT_EQ(status, 302u);
  EXPECT_THAT(this->LogText(),
              ::testing::HasSubstr("HTTP GET status=302 body-head={\"moved\":true}\r\n"));
  EXPECT_TRUE(HttpPostUtf8(this->Url("/v1/auth/login"), u"",
                           "{\"email\":\"a@example.test\",\"password\":\"pw-SECRET-8\"}",
                           u"application/json", status, body));
  EXPECT_EQ(status, 307u);
  EXPECT_TRUE(HttpPutUtf8(this->Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json",
                          status, body));
  EXPECT_EQ(status, 308u);
  EXPECT_EQ(body, "{\"moved\":true}");

  const std::vector<CpRequestRecord> all = this->cp_->Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].target, "/v1/servers/locations");
  EXPECT_EQ(all[1].target, "/v1/auth/login");
  EXPECT_EQ(all[2].target, "/v1/devices/d/wg-key");
}

TYPED_TEST_P(HttpsContract, PlainHttpUrlsFailToCrackAndSendNothing) {
  // The control plane's own address, as each backend reaches it, but plain http.
  const std::u16string url = u"http" + this->Url("/v1/servers/locations").substr(5);
  std::uint32_t status = 7;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(url, kToken16, status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_FALSE(HttpPostUtf8(url, kToken16, "{\"password\":\"pw-SECRET-9\"}", u"application/json",
                            status, body));
  EXPECT_FALSE(HttpPutUtf8(url, kToken16, "{}", u"application/json", status, body));
  EXPECT_EQ(status, 0u);

  EXPECT_TRUE(this->cp_->Requests().empty());
  const std::string log = this->LogText();
  EXPECT_THAT(log,
              ::testing::HasSubstr("CrackUrl: " + std::string(url.begin(), url.end()) + "\r\n"));
  // Refused before the steps that log (the PUT's token line, the POST's send line).
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("[CP REQUEST]")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("HttpPostUtf8")));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(kToken)));
}

TYPED_TEST_P(HttpsContract, ADroppedConnectionFailsWithNoStatusAndNoBody) {
  this->Fault("GET", "/v1/servers/locations", CpFaultKind::kDrop);
  this->Fault("POST", "/v1/auth/login", CpFaultKind::kDrop);
  this->Fault("PUT", "/v1/devices/*/wg-key", CpFaultKind::kDrop);
  std::uint32_t status = 9;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(this->Url("/v1/servers/locations"), u"", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_THAT(this->LogText(), ::testing::HasSubstr("WinHttpReceiveResponse failed GLE="));

  status = 9;
  body = "stale";
  EXPECT_FALSE(HttpPostUtf8(this->Url("/v1/auth/login"), u"", "{\"password\":\"pw-SECRET\"}",
                            u"application/json", status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_THAT(this->LogText(), ::testing::HasSubstr("HttpPostUtf8 transport failure failed: "));

  status = 9;
  body = "stale";
  EXPECT_FALSE(HttpPutUtf8(this->Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json",
                           status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_EQ(this->cp_->Requests().size(), 3u);
  EXPECT_THAT(this->LogText(), ::testing::Not(::testing::HasSubstr("pw-SECRET")));
}

REGISTER_TYPED_TEST_SUITE_P(HttpsContract, GetIsTrueOnlyForStatus200AndKeepsStatusAndBody,
                            PostAndPutReturnTrueWhateverTheStatus,
                            HeaderLinesUserAgentAndTheirOrderPerVerb,
                            BodiesArriveByteForByteAndTheQueryIsSent, AHugeBodyIsReadWhole,
                            LoginThenAuthenticatedGetAgainstTheRealEndpoints,
                            RedirectsAreAnsweredNotFollowed, PlainHttpUrlsFailToCrackAndSendNothing,
                            ADroppedConnectionFailsWithNoStatusAndNoBody);

}  // namespace veltvpn::testing
