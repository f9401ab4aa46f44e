#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "config/limits.h"
#include "controlplane/auth_session.h"
#include "controlplane/auth_session_client.h"
#include "controlplane/device_registration.h"
#include "controlplane_linux/cp_test_env.h"

namespace veltvpn {
namespace {

using testing::Answer;
using testing::CpFault;
using DeviceTest = testing::CpLinuxTest;

constexpr const char* kPublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

TEST_F(DeviceTest, RegistersAndUploadsWithTheCallersToken) {
  const testing::CpSessionTokens tokens = SignedIn("d@example.test", 3600);
  std::u16string token = Utf8ToWide(tokens.accessToken);

  // The token is accepted as it stands, so each of the two calls must cost one request and no
  // re-login.
  ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"laptop-1"));
  ASSERT_TRUE(EnsureWgKeyUploaded(cp_.baseUrl16(), token, u"laptop-1", kPublicKey));

  const auto posts = RequestsTo("POST", "/v1/devices");
  // ASSERT leaves the test on a wrong count, so posts[0] below is never read from an empty vector.
  ASSERT_EQ(posts.size(), 1u);
  // The one id the caller passes fills both device_id and name.
  EXPECT_EQ(posts[0].body, R"({"device_id":"laptop-1","name":"laptop-1","platform":"windows"})");
  EXPECT_EQ(posts[0].Header("Authorization").value_or(""), "Bearer " + tokens.accessToken);
  const auto puts = RequestsTo("PUT", "/v1/devices/laptop-1/wg-key");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, std::string(R"({"wg_public_key":")") + kPublicKey + "\"}");

  testing::CpDevice device;
  ASSERT_TRUE(cp_.GetDevice("laptop-1", device)) << cp_.error();
  EXPECT_EQ(device.wgPublicKey, kPublicKey);
  EXPECT_EQ(device.registrations, 1);
  // The opening bracket in the prefix keeps "ok after re-login (" out of this count.
  EXPECT_EQ(log_.CountStartingWith("EnsureDeviceRegistered: ok ("), 1u);
  EXPECT_TRUE(log_.Contains("EnsureDeviceRegistered: ok (201)"));
  EXPECT_TRUE(log_.Contains("EnsureWgKeyUploaded: ok (200)"));
}

TEST_F(DeviceTest, RejectedTokenIsReplacedOnceAndTheRequestRetried) {
  // SetUp emptied the published token and SignedIn does not fill it, so the replacement has to
  // come from the saved session, which has 3600 seconds left.
  const testing::CpSessionTokens tokens = SignedIn("r@example.test", 3600);
  // The worker's token went stale; the session on disk is still good.
  std::u16string token = u"stale-token-8812";
  ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"laptop-2"));
  // The call overwrites the caller's variable, so the caller's next request starts with the good
  // token.
  EXPECT_EQ(token, Utf8ToWide(tokens.accessToken));

  const auto posts = RequestsTo("POST", "/v1/devices");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Header("Authorization").value_or(""), "Bearer stale-token-8812");
  EXPECT_EQ(posts[1].Header("Authorization").value_or(""), "Bearer " + tokens.accessToken);
  // The retry repeats the same body; the Authorization header is what changes.
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_TRUE(log_.Contains(
      "EnsureDeviceRegistered: HTTP 401 (token invalid/expired); re-login and retry once"));
  EXPECT_EQ(log_.CountStartingWith("EnsureDeviceRegistered: ok after re-login ("), 1u);
  EXPECT_TRUE(log_.Contains("EnsureDeviceRegistered: ok after re-login (201)"));

  // Registration has just replaced the caller's token. Putting the stale text back and emptying
  // the published token gives the upload the same starting point as the registration had.
  token = u"stale-token-8812";
  StoreAccessToken(u"");
  ASSERT_TRUE(EnsureWgKeyUploaded(cp_.baseUrl16(), token, u"laptop-2", kPublicKey));
  // One refused PUT and one retry, as for the POST above.
  EXPECT_EQ(RequestsTo("PUT", "/v1/devices/laptop-2/wg-key").size(), 2u);
  EXPECT_TRUE(log_.Contains("EnsureWgKeyUploaded: ok after re-login (200)"));
}

// What the bootstrap holds: the refused token is also the published one. The CP
// revoked it, so its expiry says nothing: with time left or near the end, the
// refusal forces one refresh and the retry goes out with the new token.
TEST_F(DeviceTest, ARefusedTokenThatIsAlsoTheHeldOne) {
  struct Case {
    const char* email;
    const char16_t* device;
    std::int64_t secondsLeft;
  };
  // In the first row the clock stands an hour before the token's expiry, in the second 100 seconds
  // before it. Both must behave alike, since the time left does not decide the outcome after a
  // refusal.
  const Case cases[] = {
      {"h1@example.test", u"laptop-8", 3600},
      {"h2@example.test", u"laptop-9", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    ASSERT_TRUE(cp_.ClearRequests()) << cp_.error();
    const testing::CpSessionTokens tokens = SignedIn(c.email, c.secondsLeft);
    const std::u16string refused = Utf8ToWide(tokens.accessToken);
    StoreAccessToken(refused);
    // Has to follow SignedIn, which issues the token. The server now refuses it, while the expiry
    // in the client's saved session still lies ahead.
    ASSERT_TRUE(cp_.ExpireAccessTokens()) << cp_.error();

    // A separate copy, because the call overwrites it and the refused text is still needed for the
    // comparison below.
    std::u16string token = refused;
    EXPECT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, c.device));
    const auto posts = RequestsTo("POST", "/v1/devices");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].Header("Authorization").value_or(""), "Bearer " + tokens.accessToken);
    EXPECT_EQ(RequestsTo("POST", "/v1/auth/refresh").size(), 1u);
    EXPECT_NE(token, refused);
    // This token was issued by the refresh inside the call, so SignedIn could not register it.
    // Doing it here includes it in TearDown's search of the log.
    Secret(WideToUtf8(token));
    EXPECT_EQ(posts[1].Header("Authorization").value_or(""), "Bearer " + WideToUtf8(token));
    // The refreshed token is published too, not just handed to this caller.
    EXPECT_EQ(CopyAccessToken(), token);
  }
  // The log runs on through both rows, so 2 means one re-login for each.
  EXPECT_EQ(
      log_.CountStartingWith(
          "EnsureDeviceRegistered: HTTP 401 (token invalid/expired); re-login and retry once"),
      2u);
  EXPECT_EQ(log_.CountStartingWith("EnsureDeviceRegistered: ok after re-login ("), 2u);
  EXPECT_TRUE(log_.Contains("EnsureDeviceRegistered: ok after re-login (201)"));
}

// The forced refresh is refused: the caller learns why, and later calls keep
// trying the refresh instead of handing the revoked token out again.
TEST_F(DeviceTest, ARevokedTokenWhoseRefreshIsRefusedIsNotHandedOutAgain) {
  const testing::CpSessionTokens tokens = SignedIn("h3@example.test", 3600);
  const std::u16string refused = Utf8ToWide(tokens.accessToken);
  StoreAccessToken(refused);
  ASSERT_TRUE(cp_.ExpireAccessTokens()) << cp_.error();
  // With the refresh token expired as well, the refresh itself is refused and there is no good
  // token left to fall back on.
  ASSERT_TRUE(cp_.ExpireRefreshTokens()) << cp_.error();

  std::u16string token = refused;
  std::u16string fresh;
  std::u16string error;
  // Called directly, because EnsureDeviceRegistered returns only a bool and the reason in error
  // would not be visible.
  EXPECT_FALSE(GetAccessTokenAfterRejection(cp_.baseUrl16(), token, fresh, error));
  EXPECT_EQ(error, u"SESSION_EXPIRED");
  EXPECT_TRUE(fresh.empty());
  EXPECT_TRUE(CopyAccessToken().empty()) << "the status no longer reads as signed in";
  // By the clock the saved token still has an hour to run, so a check of its expiry alone would
  // hand it out again.
  EXPECT_FALSE(GetValidAccessToken(cp_.baseUrl16(), fresh, error));
  EXPECT_EQ(error, u"SESSION_EXPIRED");
  // One refresh for each of the two calls: the second asks the server again and does not rely on
  // the first refusal.
  EXPECT_EQ(RequestsTo("POST", "/v1/auth/refresh").size(), 2u);
}

TEST_F(DeviceTest, SecondRejectionFailsWithTheRetrysAnswer) {
  const testing::CpSessionTokens tokens = SignedIn("x@example.test", 3600);
  // The saved token is now refused too. It differs from the caller's, so it is handed over without
  // a refresh, and the retry meets the second 401.
  ASSERT_TRUE(cp_.ExpireAccessTokens()) << cp_.error();
  std::u16string token = u"stale-token-8813";
  EXPECT_FALSE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"laptop-3"));
  // The replacement stays in the caller's variable even though the call failed.
  EXPECT_EQ(token, Utf8ToWide(tokens.accessToken));
  EXPECT_EQ(RequestsTo("POST", "/v1/devices").size(), 2u);
  // The first 401 is logged with the re-login text, so the "head=" form appears once, for the
  // retry.
  EXPECT_EQ(log_.CountStartingWith("EnsureDeviceRegistered: HTTP 401 head="), 1u);
}

TEST_F(DeviceTest, RejectionWithoutASessionWaitsForTheGui) {
  std::u16string token = u"stale-token-8814";
  // No session was saved, so there is nothing to replace the token with. The call still returns
  // true: here that means "not a failure", not that the key has arrived.
  EXPECT_TRUE(EnsureWgKeyUploaded(cp_.baseUrl16(), token, u"laptop-4", kPublicKey));
  EXPECT_EQ(token, u"stale-token-8814");
  EXPECT_EQ(RequestsTo("PUT", "/v1/devices/laptop-4/wg-key").size(), 1u);
  EXPECT_TRUE(log_.Contains("Auth: no session; waiting for GUI login"));
}

// A 401 whose answer then fails to read (here: a body past the size limit) is still
// a refusal of the token: the re-login and the retry follow.
TEST_F(DeviceTest, ARefusalWhoseBodyFailsToReadStillTriggersTheRelogin) {
  const testing::CpSessionTokens tokens = SignedIn("b@example.test", 3600);
  testing::CpFault huge = Answer("POST", "/v1/devices", 401, "", 1);
  huge.kind = testing::CpFaultKind::kHuge;
  huge.hugeBytes = config::kHttpMaxBodyBytes;
  ASSERT_TRUE(cp_.SetFault(huge)) << cp_.error();
  std::u16string token = u"stale-token-8813";
  ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"laptop-9"));
  EXPECT_EQ(token, Utf8ToWide(tokens.accessToken));
  EXPECT_EQ(RequestsTo("POST", "/v1/devices").size(), 2u);
  // Order matters here: the refusal has to be logged before the success that follows it.
  EXPECT_TRUE(log_.ContainsInOrder(
      {"EnsureDeviceRegistered: HTTP 401 (token invalid/expired); re-login and retry once",
       "EnsureDeviceRegistered: ok after re-login (201)"}))
      << log_.Raw();
}

TEST_F(DeviceTest, SuccessStatusesDifferPerCall) {
  const testing::CpSessionTokens tokens = SignedIn("s@example.test", 3600);
  std::u16string token = Utf8ToWide(tokens.accessToken);
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool ok;
    const char* line;
  };
  // Registration accepts 201 but not 204, and the upload, which accepts 200 in the first test,
  // refuses 201. Treating every 2xx alike would break the second and third rows. The * stands for
  // the device id in the path.
  const Case cases[] = {
      {"POST", "/v1/devices", 201, true, "EnsureDeviceRegistered: ok (201)"},
      {"POST", "/v1/devices", 204, false, "EnsureDeviceRegistered: HTTP 204 head="},
      {"PUT", "/v1/devices/*/wg-key", 201, false, "EnsureWgKeyUploaded: HTTP 201 head="},
      {"PUT", "/v1/devices/*/wg-key", 500, false,
       R"(EnsureWgKeyUploaded: HTTP 500 head={"error":"boom"})"},
  };
  for (const Case& c : cases) {
    const char* body = c.status == 500 ? R"({"error":"boom"})" : "";
    // Each fault is spent by its own row's request, so none is left over for the next row.
    ASSERT_TRUE(cp_.SetFault(Answer(c.method, c.path, c.status, body, 1))) << cp_.error();
    const bool ok = std::string(c.method) == "POST"
                        ? EnsureDeviceRegistered(cp_.baseUrl16(), token, u"laptop-5")
                        : EnsureWgKeyUploaded(cp_.baseUrl16(), token, u"laptop-5", kPublicKey);
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
}

TEST_F(DeviceTest, DroppedConnectionIsATransportFailure) {
  const testing::CpSessionTokens tokens = SignedIn("t@example.test", 3600);
  std::u16string token = Utf8ToWide(tokens.accessToken);
  // The 500 never reaches the client, because the connection is dropped. The log therefore names a
  // transport failure and no HTTP status.
  CpFault fault = Answer("POST", "/v1/devices", 500, "", 0);
  fault.kind = testing::CpFaultKind::kDrop;
  ASSERT_TRUE(cp_.SetFault(fault)) << cp_.error();
  EXPECT_FALSE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"laptop-6"));
  EXPECT_TRUE(log_.Contains("EnsureDeviceRegistered: failed (transport)"));
}

TEST_F(DeviceTest, DeviceIdIsEscapedInTheBodyOnly) {
  const testing::CpSessionTokens tokens = SignedIn("q@example.test", 3600);
  std::u16string token = Utf8ToWide(tokens.accessToken);
  // The id is pc"7. In the JSON body the quote gets a backslash, for both device_id and name.
  ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"pc\"7"));
  const auto posts = RequestsTo("POST", "/v1/devices");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"device_id":"pc\"7","name":"pc\"7","platform":"windows"})");

  ASSERT_TRUE(EnsureWgKeyUploaded(cp_.baseUrl16(), token, u"pc\"7", kPublicKey));
  const auto puts = RequestsTo("PUT", "/v1/devices/pc\"7/wg-key");
  ASSERT_EQ(puts.size(), 1u);
  // In the path the quote stays bare, with neither a backslash nor %22.
  EXPECT_EQ(puts[0].target, "/v1/devices/pc\"7/wg-key");
}

}  // namespace
}  // namespace veltvpn
