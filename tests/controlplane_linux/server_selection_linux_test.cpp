// The catalog as the GUI sees it and the profile's assigned server, with
// answers produced by the stand-in control plane.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "controlplane/auth_session.h"
#include "controlplane/device_registration.h"
#include "controlplane/https_client.h"
#include "controlplane/server_catalog.h"
#include "controlplane_linux/cp_test_env.h"

namespace veltvpn {
namespace {

using testing::Answer;
using SelectionTest = testing::CpLinuxTest;

constexpr const char* kPublicKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Reads the machine's real clock, whereas clock_ is virtual and was placed by SignedIn relative to
// the token's expiry.
std::int64_t WallNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Name and city are built from the id, so a test can work out the expected text from the id alone.
// The last-seen fields keep their defaults for the caller to change.
testing::CpServer Server(const std::string& id, bool online) {
  testing::CpServer s;
  s.serverId = id;
  s.name = "Name " + id;
  s.country = "XX";
  s.city = "City " + id;
  s.latitude = 52.52;
  s.longitude = -0.127;
  s.publicEgressIp = "192.0.2.9";
  s.online = online;
  return s;
}

TEST_F(SelectionTest, TheOnlineWindowOverridesTheCatalogsFlagOnlyForAReadableLastSeen) {
  const testing::CpSessionTokens tokens = SignedIn("w@example.test", 3600);
  StoreAccessToken(Utf8ToWide(tokens.accessToken));
  // The flags contradict the ages on purpose: "recent" is marked offline but was seen 10 seconds
  // ago and must read as online, while "stale" is marked online but is 26 seconds old and must
  // read as offline.
  testing::CpServer recent = Server("recent", false);
  recent.lastSeenAgeSeconds = 10;
  testing::CpServer stale = Server("stale", true);
  stale.lastSeenAgeSeconds = 26;
  testing::CpServer unreadable = Server("unreadable", true);
  // Not a readable time, so the catalog's flag stands and the text is passed on unchanged.
  unreadable.lastSeenAt = "last tuesday";
  testing::CpServer never = Server("never", false);
  never.lastSeenAgeSeconds.reset();
  ASSERT_TRUE(cp_.SetCatalog({recent, stale, unreadable, never})) << cp_.error();

  std::vector<UiServer> servers;
  ASSERT_TRUE(CpGetServerLocations(cp_.baseUrl16(), servers));
  ASSERT_EQ(servers.size(), 4u);
  // The ages were rendered against the wall clock; let the service's clock agree.
  clock_.SetUtcNowEpochSeconds(WallNowSeconds());

  struct Case {
    const char* id;
    const char* online;
  };
  const Case cases[] = {
      {"recent", "true"}, {"stale", "false"}, {"unreadable", "true"}, {"never", "false"}};
  // Pairs servers and cases by index, which relies on the catalog's order being kept; the id check
  // stops the test if they drift apart.
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const UiServer& s = servers[i];
    SCOPED_TRACE(s.id);
    ASSERT_EQ(s.id, cases[i].id);
    // A missing time is written as a bare null, not as an empty string in quotes.
    const std::string lastSeen = s.lastSeenAt.empty() ? "null" : "\"" + s.lastSeenAt + "\"";
    EXPECT_EQ(ServerJson(s), "{\"id\":\"" + s.id + "\",\"name\":\"Name " + s.id +
                                 "\",\"country\":\"XX\",\"city\":\"City " + s.id +
                                 "\",\"lat\":52.520000,\"lon\":-0.127000,\"online\":" +
                                 cases[i].online + ",\"last_seen_at\":" + lastSeen + "}");
  }
  EXPECT_EQ(servers[2].lastSeenAt, "last tuesday");
  EXPECT_TRUE(servers[3].lastSeenAt.empty());
}

// Tests here feed the text from Profile() to ApplyAssignedServer and read the resulting shared
// selection through Current().
class AssignedServerTest : public testing::CpLinuxTest {
 protected:
  // A registered device with its key, and the catalog "a" (offline), "b" (online).
  void SetUp() override {
    testing::CpLinuxTest::SetUp();
    const testing::CpSessionTokens tokens = SignedIn("p@example.test", 3600);
    token_ = Utf8ToWide(tokens.accessToken);
    ASSERT_TRUE(cp_.SetCatalog({Server("a", false), Server("b", true)})) << cp_.error();
    ASSERT_TRUE(EnsureDeviceRegistered(cp_.baseUrl16(), token_, u"pc-9"));
    ASSERT_TRUE(EnsureWgKeyUploaded(cp_.baseUrl16(), token_, u"pc-9", kPublicKey));
  }

  // Fetches the profile anew on each call, so it reflects any selection the server has accepted
  // since. It uses EXPECT because googletest's ASSERT macros need a function that returns void.
  std::string Profile() {
    std::uint32_t status = 0;
    std::string body;
    EXPECT_TRUE(HttpGetUtf8(cp_.baseUrl16() + u"/v1/devices/pc-9/wg-profile", token_, status, body))
        << body;
    return body;
  }

  // Sets the state of a choice not yet confirmed: an id without valid details. The lock is needed
  // because the selection is shared.
  static void SelectInGui(const std::string& id) {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiSelectedServerId = id;
    gUiSelectedServerValid = false;
  }

  struct Selection {
    std::string id;
    UiServer server;
    bool valid = false;
  };
  // Copies the three values under one lock, so they belong to the same moment.
  static Selection Current() {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    return Selection{gUiSelectedServerId, gUiSelectedServer, gUiSelectedServerValid};
  }

  std::u16string token_;
};

TEST_F(AssignedServerTest, WithoutAGuiChoiceTheAssignedServerIsTakenWithItsDetails) {
  // SetUp left the selection empty, so the server the profile assigns, "b", is taken over as a
  // whole.
  ApplyAssignedServer(Profile());
  const Selection now = Current();
  EXPECT_EQ(now.id, "b");
  EXPECT_TRUE(now.valid);
  EXPECT_EQ(now.server.id, "b");
  EXPECT_EQ(now.server.name, "Name b");
  EXPECT_EQ(now.server.city, "City b");
  EXPECT_EQ(now.server.publicEgressIp, "192.0.2.9");
  EXPECT_DOUBLE_EQ(now.server.latitude, 52.52);
  // Not read from a profile.
  EXPECT_FALSE(now.server.online);
  EXPECT_TRUE(now.server.lastSeenAt.empty());
  EXPECT_TRUE(log_.Contains("[UI] Selected server stored in memory: id=b valid=true"));
}

TEST_F(AssignedServerTest, TheGuiChoiceWinsAndIsConfirmedOnceTheCpAssignsIt) {
  SelectInGui("a");
  ApplyAssignedServer(Profile());
  Selection now = Current();
  // The profile assigns "b", but the choice "a" stays, still unconfirmed and without details.
  EXPECT_EQ(now.id, "a");
  EXPECT_FALSE(now.valid);
  EXPECT_TRUE(now.server.id.empty());
  EXPECT_TRUE(log_.Contains(
      "[UI] Ignoring wg-profile assigned_server_id=b because UI selected server_id=a"));

  // The bootstrap sends the choice; the next profile assigns it.
  ASSERT_TRUE(CpSelectServer(cp_.baseUrl16(), token_, u"pc-9", "a"));
  // The profile has to be fetched again, because the text used above still assigns "b".
  ApplyAssignedServer(Profile());
  now = Current();
  EXPECT_EQ(now.id, "a");
  EXPECT_TRUE(now.valid);
  EXPECT_EQ(now.server.name, "Name a");
  EXPECT_TRUE(log_.Contains("[UI] Selected server stored in memory: id=a valid=true"));
}

// The stand-in always sends the assigned server's object; a CP that sends only
// its id is played by a canned answer.
TEST_F(AssignedServerTest, ABareAssignedIdOnlyFillsAnEmptySelection) {
  // No object for "c" comes with the id, so the id can be taken over but there are no details to
  // make the selection valid.
  const std::string bare = R"({"device_id":"pc-9","assigned_server_id":"c","servers":[]})";
  ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/devices/*/wg-profile", 200, bare))) << cp_.error();
  ApplyAssignedServer(Profile());
  Selection now = Current();
  EXPECT_EQ(now.id, "c");
  EXPECT_FALSE(now.valid);
  EXPECT_TRUE(now.server.id.empty());

  SelectInGui("a");
  ApplyAssignedServer(Profile());
  now = Current();
  EXPECT_EQ(now.id, "a");
  // Covers both profiles: a bare id is neither reported as stored nor as ignored, unlike an
  // assignment that comes with its object.
  EXPECT_EQ(log_.CountStartingWith("[UI] "), 0u);
}

}  // namespace
}  // namespace veltvpn
