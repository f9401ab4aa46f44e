// The platform's default limits: a peer that stops sending fails the call
// (about 30 s each, so only a few cases).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>

#include "controlplane/https_client.h"
#include "http_linux/https_client_fixture.h"
#include "http_linux/loopback_peer.h"

namespace veltvpn {
namespace {

using testing::CpFault;
using testing::CpFaultKind;
using ::testing::HasSubstr;
using testing::HttpsClientTest;
using testing::kToken16;
using testing::LoopbackPeer;
using ::testing::Not;
using testing::Widen;
using HttpsLimitsTest = HttpsClientTest;

struct Outcome {
  bool ok = false;
  std::uint32_t status = 0;
  std::string body;
};

TEST_F(HttpsLimitsTest, AnAnswerThatNeverComesFailsAsAReceiveTimeout) {
  Fault("GET", "/v1/servers/locations", CpFaultKind::kStall);
  std::uint32_t status = 9;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(Url("/v1/servers/locations"), kToken16, status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_THAT(LogText(), HasSubstr("WinHttpReceiveResponse failed GLE=12002\r\n"));
  EXPECT_EQ(cp_->Requests().size(), 1u);
}

TEST_F(HttpsLimitsTest, ABodyThatStopsHalfwayEndsTheRead) {
  const std::string part = "{\"servers\":[{\"server_id\":\"a\"}";
  Fault("GET", "/v1/servers/locations", CpFaultKind::kStallBody, 200, part);
  Fault("PUT", "/v1/devices/*/wg-key", CpFaultKind::kStallBody, 200, part);
  // Both wait out the same limit, so they run side by side.
  auto get = std::async(std::launch::async, [] {
    Outcome o;
    o.ok = HttpGetUtf8(Url("/v1/servers/locations"), kToken16, o.status, o.body);
    return o;
  });
  auto put = std::async(std::launch::async, [] {
    Outcome o;
    o.ok = HttpPutUtf8(Url("/v1/devices/d/wg-key"), kToken16, "{}", u"application/json", o.status,
                       o.body);
    return o;
  });
  const Outcome g = get.get();
  const Outcome p = put.get();
  EXPECT_FALSE(g.ok);
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.body, part);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.status, 200u);
  EXPECT_EQ(p.body, part);
  // A read that fails is not a completed exchange.
  EXPECT_THAT(LogText(), Not(HasSubstr("HTTP GET status=")));
  EXPECT_THAT(LogText(), Not(HasSubstr("WinHttpReceiveResponse failed")));
}

// A peer that takes the connection but never answers the TLS handshake.
TEST_F(HttpsLimitsTest, AStalledHandshakeFailsAsASendTimeout) {
  LoopbackPeer silent(LoopbackPeer::Role::kSilent);
  ASSERT_TRUE(silent.listening());
  const std::string port = std::to_string(silent.port());
  std::uint32_t status = 9;
  std::string body = "stale";
  EXPECT_FALSE(HttpGetUtf8(u"https://127.0.0.1:" + Widen(port) + u"/v1/servers/locations", kToken16,
                           status, body));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(body, "");
  EXPECT_EQ(silent.accepted(), 1);
  EXPECT_THAT(LogText(), HasSubstr("WinHttpSendRequest FAILED gle=12002 host=127.0.0.1 port=" +
                                   port + " path=/v1/servers/locations"));
}

}  // namespace
}  // namespace veltvpn
