/*
 * Checks the JSON that ServerJson writes for one server, and how ApplyAssignedServer changes the
 * selected server kept in globals. The online flag in the JSON depends on the last-seen time and
 * the clock, so the fixture puts in a simulated clock. The selection tests touch the globals under
 * gUiServersMutex but call ApplyAssignedServer with it released.
 */
#include "controlplane/server_catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/port.h"
#include "sim/sim_clock.h"
#include "support/log_capture.h"

namespace veltvpn {
namespace {

// Takes the mutex itself, so the caller must not hold it. Locks made in a test body are gone by
// the time TearDown calls this.
void ResetCatalog() {
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  gUiServers.clear();
  gUiSelectedServerId.clear();
  gUiSelectedServer = UiServer{};
  gUiSelectedServerValid = false;
}

class ServerCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetCatalog(); }
  void TearDown() override { ResetCatalog(); }

  // The sim clock stands at 2024-01-02T03:04:05Z.
  sim::SimClock clock_;
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
  testing::LogCapture log_;
};

// Leaves online and lastSeenAt for the test to set. The quotes in the name and the negative
// longitude exercise escaping and the sign.
UiServer Berlin() {
  UiServer s;
  s.id = "de-1";
  s.name = "Berlin \"Mitte\"";
  s.country = "DE";
  s.city = "Berlin";
  s.latitude = 52.52;
  s.longitude = -0.127;
  s.publicEgressIp = "203.0.113.7";
  return s;
}

TEST_F(ServerCatalogTest, ServerJsonExactText) {
  UiServer s = Berlin();
  s.online = true;
  s.lastSeenAt = "2024-01-02T03:04:00Z";
  // Coordinates are written with six decimals, so 52.52 becomes 52.520000. The server was seen 5 s
  // before the clock's time.
  EXPECT_EQ(ServerJson(s),
            R"({"id":"de-1","name":"Berlin \"Mitte\"","country":"DE","city":"Berlin",)"
            R"("lat":52.520000,"lon":-0.127000,"online":true,)"
            R"("last_seen_at":"2024-01-02T03:04:00Z"})");
  // An empty time is written as null and not as an empty string.
  s.lastSeenAt.clear();
  s.online = false;
  s.latitude = 0;
  s.longitude = 0;
  EXPECT_EQ(ServerJson(s),
            R"({"id":"de-1","name":"Berlin \"Mitte\"","country":"DE","city":"Berlin",)"
            R"("lat":0.000000,"lon":0.000000,"online":false,"last_seen_at":null})");
}

TEST_F(ServerCatalogTest, ServerJsonOnlineWindow) {
  struct Case {
    const char* lastSeen;
    bool cpOnline;
    bool shown;
  };
  // The flag is true up to and including 25 s, whatever the control plane says; its value counts
  // only when the time is empty or unreadable. The fifth row has a blank in place of the T and an
  // offset: 05:03:55+02:00 is 03:03:55Z, 10 s ago.
  const Case cases[] = {
      {"2024-01-02T03:03:55Z", false, true},  // 10 s ago beats the CP's false
      {"2024-01-02T03:03:40Z", false, true},  // 25 s: still inside
      {"2024-01-02T03:03:39Z", true, false},  // 26 s beats the CP's true
      {"2024-01-02T03:05:00Z", false, true},  // ahead of our clock: just seen
      {"2024-01-02 05:03:55+02:00", false, true},
      {"yesterday", true, true},  // unparsable: the CP's value
      {"yesterday", false, false},
      {"", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    UiServer s = Berlin();
    s.lastSeenAt = c.lastSeen;
    s.online = c.cpOnline;
    const std::string json = ServerJson(s);
    const std::string expected = c.shown ? "\"online\":true" : "\"online\":false";
    EXPECT_NE(json.find(expected), std::string::npos) << c.lastSeen << " " << json;
  }
}

TEST_F(ServerCatalogTest, AssignedServerFillsAnEmptySelectionWithDetails) {
  ApplyAssignedServer(
      R"({"client_address":"10.8.0.2/32","assigned_server_id":"de-1",)"
      R"("assigned_server":{"server_id":"de-1","name":"Berlin","country":"DE","city":"Berlin",)"
      R"("latitude":52.5,"longitude":13.4,"public_egress_ip":"203.0.113.7","online":true}})");
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  EXPECT_EQ(gUiSelectedServerId, "de-1");
  EXPECT_TRUE(gUiSelectedServerValid);
  EXPECT_EQ(gUiSelectedServer.city, "Berlin");
  EXPECT_DOUBLE_EQ(gUiSelectedServer.latitude, 52.5);
  EXPECT_DOUBLE_EQ(gUiSelectedServer.longitude, 13.4);
  EXPECT_EQ(gUiSelectedServer.publicEgressIp, "203.0.113.7");
  // The answer said true, but the flag is not taken over into the stored selection.
  EXPECT_FALSE(gUiSelectedServer.online);
  EXPECT_TRUE(log_.Contains("[UI] Selected server stored in memory: id=de-1 valid=true"));
}

TEST_F(ServerCatalogTest, GuiSelectionWinsOverTheAssignment) {
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    // Only the id is set, with no details, to show that the id alone is enough to block the
    // assignment.
    gUiSelectedServerId = "nl-1";
  }
  ApplyAssignedServer(R"({"assigned_server":{"server_id":"de-1","city":"Berlin"}})");
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  EXPECT_EQ(gUiSelectedServerId, "nl-1");
  // The refused assignment must not leave Berlin's details under the other server's id.
  EXPECT_FALSE(gUiSelectedServerValid);
  EXPECT_TRUE(gUiSelectedServer.id.empty());
  EXPECT_TRUE(log_.Contains(
      "[UI] Ignoring wg-profile assigned_server_id=de-1 because UI selected server_id=nl-1"));
}

TEST_F(ServerCatalogTest, BareAssignedIdOnlyFillsTheId) {
  ApplyAssignedServer(R"({"assigned_server_id":"de-1","client_address":"10.8.0.2/32"})");
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    EXPECT_EQ(gUiSelectedServerId, "de-1");
    // With no details to show, the selection is not marked valid although its id is set.
    EXPECT_FALSE(gUiSelectedServerValid);
    gUiSelectedServerId = "nl-1";
  }
  ApplyAssignedServer(R"({"assigned_server_id":"de-1"})");
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  EXPECT_EQ(gUiSelectedServerId, "nl-1");
  // Neither call logs: a bare id is taken or passed over silently, unlike an assigned_server
  // object.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(ServerCatalogTest, AssignedObjectWithoutIdFallsBackOrChangesNothing) {
  // There is no id in the object or beside it, so the city alone must not create a selection.
  ApplyAssignedServer(R"({"assigned_server":{"city":"Berlin"}})");
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    EXPECT_TRUE(gUiSelectedServerId.empty());
    EXPECT_FALSE(gUiSelectedServerValid);
  }
  // The id beside the object fills in for the one it lacks, and the details are then stored as
  // valid.
  ApplyAssignedServer(R"({"assigned_server_id":"de-2","assigned_server":{"city":"Hamburg"}})");
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  EXPECT_EQ(gUiSelectedServerId, "de-2");
  EXPECT_TRUE(gUiSelectedServerValid);
  EXPECT_EQ(gUiSelectedServer.id, "de-2");
  EXPECT_EQ(gUiSelectedServer.city, "Hamburg");
}

}  // namespace
}  // namespace veltvpn
