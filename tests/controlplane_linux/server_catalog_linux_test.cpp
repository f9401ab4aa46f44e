#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "config/limits.h"
#include "controlplane/auth_session.h"
#include "controlplane/device_registration.h"
#include "controlplane/server_catalog.h"
#include "controlplane_linux/cp_test_env.h"

namespace veltvpn {
namespace {

using testing::Answer;
using CatalogTest = testing::CpLinuxTest;

TEST_F(CatalogTest, FetchesTheCatalogWithTheHeldToken) {
  const testing::CpSessionTokens tokens = SignedIn("c@example.test", 3600);
  // CpGetServerLocations has no token parameter and SignedIn does not publish one, so without this
  // line nothing would be sent.
  StoreAccessToken(Utf8ToWide(tokens.accessToken));
  testing::CpServer de;
  de.serverId = "de-1";
  de.name = "Berlin 1";
  de.country = "DE";
  de.city = "Berlin";
  de.latitude = 52.52;
  de.longitude = 13.405;
  de.publicEgressIp = "203.0.113.7";
  de.online = true;
  de.lastSeenAt = "2024-01-02T03:04:00Z";
  testing::CpServer nl;
  nl.serverId = "nl-1";
  nl.city = "Amsterdam";
  nl.online = false;
  // Without an age the server has no last-seen time, which must arrive as an empty string.
  nl.lastSeenAgeSeconds.reset();
  ASSERT_TRUE(cp_.SetCatalog({de, nl})) << cp_.error();

  std::vector<UiServer> servers;
  // The extra slash must not end up doubled in the request: the recorded path below has to match
  // exactly.
  ASSERT_TRUE(CpGetServerLocations(cp_.baseUrl16() + u"/", servers));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].id, "de-1");
  EXPECT_EQ(servers[0].name, "Berlin 1");
  EXPECT_EQ(servers[0].country, "DE");
  // Coordinates travel as JSON text, so they are compared with the small tolerance for doubles.
  EXPECT_DOUBLE_EQ(servers[0].latitude, 52.52);
  EXPECT_DOUBLE_EQ(servers[0].longitude, 13.405);
  EXPECT_EQ(servers[0].publicEgressIp, "203.0.113.7");
  EXPECT_TRUE(servers[0].online);
  EXPECT_EQ(servers[0].lastSeenAt, "2024-01-02T03:04:00Z");
  EXPECT_EQ(servers[1].id, "nl-1");
  EXPECT_FALSE(servers[1].online);
  EXPECT_TRUE(servers[1].lastSeenAt.empty());

  const auto gets = RequestsTo("GET", "/v1/servers/locations");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("Authorization").value_or(""), "Bearer " + tokens.accessToken);
  EXPECT_TRUE(log_.Contains("[CP] server_id=de-1 city=Berlin public_egress_ip=203.0.113.7"));
  EXPECT_TRUE(log_.Contains("[CP] /v1/servers/locations parsed servers=2"));
}

TEST_F(CatalogTest, ObjectsWithoutServerIdAreSkipped) {
  // The token's text does not matter, because the canned answer is given whatever token is sent.
  StoreAccessToken(u"any-token-1");
  // Three objects go in and the middle one has no server_id, so "a" and "b" must come out, in that
  // order.
  ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/servers/locations", 200,
                                  R"({"servers":[{"server_id":"a","city":"X"},)"
                                  R"({"city":"NoId","public_egress_ip":"198.51.100.1"},)"
                                  R"({"server_id":"b","city":"Y","online":true}]})")))
      << cp_.error();
  std::vector<UiServer> servers;
  ASSERT_TRUE(CpGetServerLocations(cp_.baseUrl16(), servers));
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].id, "a");
  EXPECT_EQ(servers[1].id, "b");
  EXPECT_TRUE(servers[1].online);
  // Three lines but two parsed servers: the skipped object is logged too, with an empty id, while
  // the closing line counts those kept.
  EXPECT_EQ(log_.CountStartingWith("[CP] server_id="), 3u);
  EXPECT_TRUE(log_.Contains("[CP] server_id= city=NoId public_egress_ip=198.51.100.1"));
  EXPECT_TRUE(log_.Contains("[CP] /v1/servers/locations parsed servers=2"));
}

TEST_F(CatalogTest, ManyEntriesLogTheFirstOnesAndCountTheRest) {
  StoreAccessToken(u"any-token-3");
  // Built from the limit, so 8 entries go beyond it whatever its value is.
  const std::size_t total = config::kMaxLoggedEntriesPerAnswer + 8;
  // Raw line breaks inside the text, as a hostile CP may send them.
  std::string body =
      "{\"servers\":[{\"server_id\":\"s0\",\"city\":\"Bad\r\n[2026-01-01 00:00:00] forged\"}";
  // Starts at 1 because s0 is already in the body. Each further object brings its own leading
  // comma.
  for (std::size_t i = 1; i < total; ++i) {
    body += R"(,{"server_id":"s)" + std::to_string(i) + R"("})";
  }
  body += "]}";
  ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/servers/locations", 200, body))) << cp_.error();
  std::vector<UiServer> servers;
  ASSERT_TRUE(CpGetServerLocations(cp_.baseUrl16(), servers));
  // The limit applies to the log alone; every entry still reaches the caller.
  EXPECT_EQ(servers.size(), total);
  EXPECT_EQ(log_.CountStartingWith("[CP] server_id="), config::kMaxLoggedEntriesPerAnswer);
  // The line break has to appear as the visible characters \r\n, which keeps the forged text
  // inside the line for s0. The city is followed by an empty address, as s0 sends none.
  EXPECT_TRUE(log_.Contains(R"([CP] server_id=s0 city=Bad\r\n[2026-01-01 00:00:00] forged )"
                            "public_egress_ip="));
  // Had the break been written raw, a log line would now begin with the forged time stamp.
  EXPECT_FALSE(log_.ContainsPrefix("[2026-01-01 00:00:00] forged"));
  EXPECT_TRUE(log_.Contains("[CP] 8 more server entries not logged"));
  EXPECT_TRUE(log_.Contains("[CP] /v1/servers/locations parsed servers=" + std::to_string(total)));
}

TEST_F(CatalogTest, EmptyAndUnusableAnswers) {
  StoreAccessToken(u"any-token-2");
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table, not data
    int status;
    const char* body;
    bool ok;
    const char* line;
  };
  // An empty list is a success with zero servers. A missing servers key and an array that is cut
  // off before its end both fail with the same message, and a 503 fails with the start of its body
  // in the log.
  const Case cases[] = {
      {200, R"({"servers":[]})", true, "[CP] /v1/servers/locations parsed servers=0"},
      {200, R"({"items":[]})", false, "CpGetServerLocations: missing/invalid servers[]"},
      {200, R"({"servers":[{"server_id":"a"})", false,
       "CpGetServerLocations: missing/invalid servers[]"},
      {503, R"({"error":"maintenance"})", false,
       R"(CpGetServerLocations: HTTP 503 head={"error":"maintenance"})"},
  };
  for (const Case& c : cases) {
    // These faults stay in force, so every pass relies on the newest one for the same method and
    // path taking precedence over the earlier ones.
    ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/servers/locations", c.status, c.body)));
    // Starts with one element, so finding it empty afterwards shows that the call clears the
    // caller's list, also when it fails.
    std::vector<UiServer> servers(1);
    EXPECT_EQ(CpGetServerLocations(cp_.baseUrl16(), servers), c.ok) << c.body;
    EXPECT_TRUE(servers.empty()) << c.body;
    EXPECT_TRUE(log_.Contains(c.line)) << c.line;
  }
}

TEST_F(CatalogTest, NothingIsSentWithoutAToken) {
  std::vector<UiServer> servers;
  // SetUp emptied the published token and no test account is signed in, so the call has to give up
  // before it opens a request.
  EXPECT_FALSE(CpGetServerLocations(cp_.baseUrl16(), servers));
  EXPECT_TRUE(cp_.Requests().empty());
  EXPECT_TRUE(log_.Contains("[BOOTSTRAP] AUTH_REQUIRED (no token) \u2014 waiting for GUI login."));
}

TEST_F(CatalogTest, SelectionTriesTheThreeFormsInOrder) {
  const testing::CpSessionTokens tokens = SignedIn("s@example.test", 3600);
  std::u16string token = Utf8ToWide(tokens.accessToken);
  testing::CpServer de;
  de.serverId = "de-1";
  ASSERT_TRUE(cp_.SetCatalog({de}));
  ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"pc-1"));
  // Drops the registration's POST from the record, so that requests[0] below is the first
  // selection request.
  ASSERT_TRUE(cp_.ClearRequests());
  // Two different refusals, 404 and 500, to show that either one moves on to the next form.
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/wg-server", 404, R"({"detail":"no"})")));
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/server", 500, "")));

  ASSERT_TRUE(CpSelectServer(cp_.baseUrl16() + u"/", token, u"pc-1", "de-1"));

  const auto requests = cp_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/v1/devices/pc-1/wg-server");
  // The field name changes with the form: wg_server_id here, server_id in the next. The POST also
  // carries device_id, as its path does not name the device.
  EXPECT_EQ(requests[0].body, R"({"wg_server_id":"de-1"})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, "/v1/devices/pc-1/server");
  EXPECT_EQ(requests[1].body, R"({"server_id":"de-1"})");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "/v1/servers/select");
  EXPECT_EQ(requests[2].body, R"({"device_id":"pc-1","server_id":"de-1"})");
  testing::CpDevice device;
  ASSERT_TRUE(cp_.GetDevice("pc-1", device)) << cp_.error();
  // Shows that the POST took effect on the server, beyond having been answered with a success.
  EXPECT_EQ(device.selectedServerId, "de-1");
  // All three forms have to carry the caller's token and the JSON content type, not just the one
  // that succeeds.
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization").value_or(""), "Bearer " + tokens.accessToken);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  }
  EXPECT_TRUE(log_.Contains(
      R"(CpSelectServer: PUT non-2xx HTTP 404 path=/v1/devices/pc-1/wg-server head={"detail":"no"})"));
  EXPECT_TRUE(
      log_.Contains("CpSelectServer: PUT non-2xx HTTP 500 path=/v1/devices/pc-1/server head="));
}

TEST_F(CatalogTest, SelectionStopsAtTheFirstAcceptedForm) {
  const testing::CpSessionTokens tokens = SignedIn("t@example.test", 3600);
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/wg-server", 404, "")));
  // A 204 counts as accepted here, although registration treats the same status as a failure.
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/server", 204, "")));
  // The quote in the server id must be escaped in the JSON body, as checked below.
  ASSERT_TRUE(CpSelectServer(cp_.baseUrl16(), Utf8ToWide(tokens.accessToken), u"pc-2", "nl\"1"));
  const auto requests = cp_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"server_id":"nl\"1"})");
  // The one line is the first PUT's refusal; an accepted form writes none with this prefix.
  EXPECT_EQ(log_.CountStartingWith("CpSelectServer: "), 1u);
}

TEST_F(CatalogTest, SelectionFailsOnlyWhenThePostFails) {
  const testing::CpSessionTokens tokens = SignedIn("u@example.test", 3600);
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/wg-server", 404, "")));
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/server", 404, "")));
  // With both PUTs refused, the POST is the last form left, and its refusal becomes the result of
  // the whole call.
  ASSERT_TRUE(cp_.SetFault(Answer("POST", "/v1/servers/select", 409, R"({"error":"busy"})")));
  EXPECT_FALSE(CpSelectServer(cp_.baseUrl16(), Utf8ToWide(tokens.accessToken), u"pc-3", "de-1"));
  EXPECT_TRUE(log_.Contains(
      R"(CpSelectServer: POST /v1/servers/select non-2xx HTTP 409 head={"error":"busy"})"));
}

TEST_F(CatalogTest, SelectionTransportFailuresMoveOnAndOnlyThePostsFailureCounts) {
  const testing::CpSessionTokens tokens = SignedIn("w@example.test", 3600);
  for (const char* path : {"/v1/devices/*/wg-server", "/v1/devices/*/server"}) {
    testing::CpFault drop = Answer("PUT", path, 500, "");
    // A dropped connection delivers no status, so the 500 above is not seen and the log shows HTTP
    // 0.
    drop.kind = testing::CpFaultKind::kDrop;
    ASSERT_TRUE(cp_.SetFault(drop)) << cp_.error();
  }
  testing::CpFault dropPost = Answer("POST", "/v1/servers/select", 500, "");
  dropPost.kind = testing::CpFaultKind::kDrop;
  ASSERT_TRUE(cp_.SetFault(dropPost)) << cp_.error();

  EXPECT_FALSE(CpSelectServer(cp_.baseUrl16(), Utf8ToWide(tokens.accessToken), u"pc-5", "de-1"));
  // Comparing the whole list fixes the order of the three attempts and rules out further lines. A
  // transport failure reads "failed HTTP 0", where an answered refusal reads "non-2xx" with its
  // status.
  EXPECT_EQ(log_.StartingWith("CpSelectServer: "),
            (std::vector<std::string>{
                "CpSelectServer: PUT failed HTTP 0 path=/v1/devices/pc-5/wg-server head=",
                "CpSelectServer: PUT failed HTTP 0 path=/v1/devices/pc-5/server head=",
                "CpSelectServer: POST /v1/servers/select failed HTTP 0 head="}));

  // A PUT that fails in transport is followed by the next form, which may succeed.
  ASSERT_TRUE(cp_.ClearFaults()) << cp_.error();
  testing::CpFault drop = Answer("PUT", "/v1/devices/*/wg-server", 500, "");
  drop.kind = testing::CpFaultKind::kDrop;
  ASSERT_TRUE(cp_.SetFault(drop)) << cp_.error();
  ASSERT_TRUE(cp_.SetFault(Answer("PUT", "/v1/devices/*/server", 204, ""))) << cp_.error();
  EXPECT_TRUE(CpSelectServer(cp_.baseUrl16(), Utf8ToWide(tokens.accessToken), u"pc-5", "de-1"));
  // Three lines from the first call and one from the PUT dropped just now; the accepted PUT adds
  // none.
  EXPECT_EQ(log_.CountStartingWith("CpSelectServer: "), 4u);
}

TEST_F(CatalogTest, AcceptedSelectionReachesTheDevice) {
  const testing::CpSessionTokens tokens = SignedIn("v@example.test", 3600);
  std::u16string token = Utf8ToWide(tokens.accessToken);
  testing::CpServer de;
  de.serverId = "de-1";
  ASSERT_TRUE(cp_.SetCatalog({de}));
  ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token, u"pc-4"));
  ASSERT_TRUE(CpSelectServer(cp_.baseUrl16(), token, u"pc-4", "de-1"));
  testing::CpDevice device;
  ASSERT_TRUE(cp_.GetDevice("pc-4", device)) << cp_.error();
  EXPECT_EQ(device.selectedServerId, "de-1");
}

}  // namespace
}  // namespace veltvpn
