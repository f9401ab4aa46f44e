/*
 * Checks the JSON that the status and locations requests answer with, as whole strings or long
 * fragments, so field order and null handling count as much as the values. The tests seed
 * process-wide globals (server list, selection, tunnel state, last error), then call a builder
 * directly or send a request through DispatchIpcRequest. Globals guarded by a mutex are written in
 * a short locked scope that ends before the call under test.
 */
#include "ipc/status_locations.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/server_catalog.h"
#include "ipc/dispatch.h"
#include "sim/sim_clock.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

using sim::SimProgramResult;

UiServer Server(const std::string& id, const std::string& ip) {
  UiServer s;
  s.id = id;
  s.name = "Name " + id;
  s.country = "DE";
  s.city = "Berlin";
  s.latitude = 52.52;
  s.longitude = 13.405;
  s.publicEgressIp = ip;
  s.online = true;
  s.lastSeenAt = "2024-01-02T03:04:00Z";
  return s;
}

class StatusTest : public ::testing::Test {
 protected:
  // The path differs with the world's root, so the expected text is worked out at run time.
  // JsonQuote adds the surrounding quotes, which is why callers splice the result in bare.
  std::string NoSessionText() const {
    return JsonQuote("no session: " + WideToUtf8(world_.root.paths().sessionFile));
  }
  // All four globals change under one lock, so a reader holding the mutex can't see a new list
  // with an old selection. Leaving out details resets the stored server to an empty one.
  static void Catalog(std::vector<UiServer> servers, const std::string& selected, bool valid,
                      const UiServer& details = UiServer{}) {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiServers = std::move(servers);
    gUiSelectedServerId = selected;
    gUiSelectedServerValid = valid;
    gUiSelectedServer = details;
  }

  IpcWorld world_;
  sim::SimClock clock_;
  // Declared after clock_, so it is destroyed before the clock it refers to.
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
};

TEST_F(StatusTest, SignedOutShowsTheSessionErrorWhenThereIsNoStatusText) {
  EXPECT_EQ(BuildStatusJson(),
            "{\"auth_state\":\"AUTH_REQUIRED\",\"last_error\":" + NoSessionText() +
                ",\"tunnel_status\":\"DISCONNECTED\",\"protocol\":\"WireGuard\",\"rx_bytes\":0,"
                "\"tx_bytes\":0,\"public_ip\":null,\"selected_server_id\":null,"
                "\"selected_server\":null}");
  {
    // The scope releases the mutex before the next BuildStatusJson call, which is then free to
    // lock it. The padded text also shows that the status text is trimmed.
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    gLastError = u" AUTH_REQUIRED ";
  }
  StoreAccessToken(u"held-token");
  gTunnelState.store(TunnelState::Connecting);
  EXPECT_EQ(BuildStatusJson(),
            "{\"auth_state\":\"AUTH_OK\",\"last_error\":\"AUTH_REQUIRED\","
            "\"tunnel_status\":\"CONNECTING\",\"protocol\":\"WireGuard\",\"rx_bytes\":0,"
            "\"tx_bytes\":0,\"public_ip\":null,\"selected_server_id\":null,"
            "\"selected_server\":null}")
      << "a held token is signed in; the status text wins over the session error";
  EXPECT_TRUE(world_.process.Runs().empty());
}

TEST_F(StatusTest, SelectionDetailsAndCatalogEntry) {
  const UiServer a = Server("A", "203.0.113.1");
  const UiServer b = Server("B", "203.0.113.2");
  struct Case {
    const char* name;
    std::vector<UiServer> catalog;
    std::string selected;
    bool valid;
    UiServer details;
    // Holds raw JSON, so an address carries its own quotes and a missing one is the bare word
    // null.
    std::string publicIp;
    std::string selectedServer;
  } cases[] = {
      {"details from the last profile, no catalog yet",
       {},
       "B",
       true,
       b,
       "\"203.0.113.2\"",
       "null"},
      {"no details: the catalog entry",
       {a, b},
       "B",
       false,
       UiServer{},
       "\"203.0.113.2\"",
       ServerJson(b)},
      {"stored details win for the address",
       {a, b},
       "A",
       true,
       b,
       "\"203.0.113.2\"",
       ServerJson(a)},
      {"unknown id", {a}, "Z", false, UiServer{}, "null", "null"},
  };
  for (const Case& c : cases) {
    Catalog(c.catalog, c.selected, c.valid, c.details);
    const std::string json = BuildStatusJson();
    // The closing brace in the fragment pins these as the last three fields. An id the catalog
    // lacks, such as Z, is still reported as selected.
    EXPECT_NE(json.find(",\"public_ip\":" + c.publicIp + ",\"selected_server_id\":\"" + c.selected +
                        "\",\"selected_server\":" + c.selectedServer + "}"),
              std::string::npos)
        << c.name << ": " << json;
  }
}

TEST_F(StatusTest, CountersWhileConnected) {
  // Each line is a peer and two tab-separated counters, summed over the peers: 10 + 5 = 15
  // received and 20 + 7 = 27 sent.
  world_.process.SetProgram(WgTransferCommand(),
                            SimProgramResult{true, 0, "P1\t10\t20\nP2\t5\t7\n", ""});
  gTunnelState.store(TunnelState::Connected);
  const std::string reply = DispatchIpcRequest(R"({"id":8,"method":"GET /ui/status"})");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(reply.rfind("{\"jsonrpc\":\"2.0\",\"id\":8,\"result\":{\"auth_state\"", 0), 0u);
  EXPECT_NE(reply.find("\"tunnel_status\":\"CONNECTED\",\"protocol\":\"WireGuard\","
                       "\"rx_bytes\":15,\"tx_bytes\":27,"),
            std::string::npos)
      << reply;
}

// An empty selected id becomes null, while an id that is not in the list is passed through quoted.
// ServerJson supplies the expected entries, so only the wrapping and the order are checked here.
TEST(BuildLocationsJson, Shapes) {
  const UiServer a = Server("A", "1.2.3.4");
  const UiServer b = Server("B", "");
  EXPECT_EQ(BuildLocationsJson({}, ""), "{\"servers\":[],\"selected_server_id\":null}");
  EXPECT_EQ(BuildLocationsJson({a, b}, "B"), "{\"servers\":[" + ServerJson(a) + "," +
                                                 ServerJson(b) + "],\"selected_server_id\":\"B\"}");
  EXPECT_EQ(BuildLocationsJson({a}, "gone"),
            "{\"servers\":[" + ServerJson(a) + "],\"selected_server_id\":\"gone\"}");
}

TEST(LocationMethods, SignedOutAndMissingServerId) {
  const IpcWorld world;
  {
    // Seeds a list and a selection so that the empty reply below proves they are withheld while
    // signed out, not merely absent.
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiServers = {Server("A", "")};
    gUiSelectedServerId = "A";
  }
  EXPECT_EQ(
      DispatchIpcRequest(R"({"id":4,"method":"GET /ui/locations"})"),
      R"({"jsonrpc":"2.0","id":4,"result":{"servers":[],"selected_server_id":null},"error":null})");
  // Absent, empty and non-string ids all get the same error; the number 5 is not converted to "5".
  for (const char* request : {R"({"id":5,"method":"POST /ui/select-location"})",
                              R"({"id":5,"method":"POST /ui/select-location","server_id":""})",
                              R"({"id":5,"method":"POST /ui/select-location","server_id":5})"}) {
    EXPECT_EQ(DispatchIpcRequest(request),
              R"({"jsonrpc":"2.0","id":5,"result":null,"error":{"message":"missing server_id"}})")
        << request;
  }
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  EXPECT_EQ(gUiSelectedServerId, "A") << "nothing changed";
  EXPECT_EQ(gUiServers.size(), 1u);
}

}  // namespace
}  // namespace veltvpn::testing
