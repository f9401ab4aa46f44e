// "GET /ui/locations" and "POST /ui/select-location" against the stand-in control plane.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/tunnel_state.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/server_catalog.h"
#include "controlplane_linux/cp_test_env.h"
#include "ipc/dispatch.h"
#include "sim/sim_resolver.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

CpServer Catalog(const std::string& id, const std::string& city, const std::string& ip) {
  CpServer s;
  s.serverId = id;
  s.name = "Server " + id;
  s.country = "DE";
  s.city = city;
  s.latitude = 52.52;
  s.longitude = 13.405;
  s.publicEgressIp = ip;
  s.lastSeenAt = "2024-01-02T03:04:00Z";
  return s;
}

std::string SelectedId() {
  const std::lock_guard<std::mutex> lock(gUiServersMutex);
  return gUiSelectedServerId;
}

class LocationMethodsTest : public CpLinuxTest {
 protected:
  void SetUp() override {
    CpLinuxTest::SetUp();
    ResetIpcSharedState();
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
    resolver_.SetAnswer(u"127.0.0.1", {u"127.0.0.1"});
    const CpSessionTokens tokens = SignedIn("loc@example.test", 3600);
    StoreAccessToken(Utf8ToWide(tokens.accessToken));
  }
  void TearDown() override {
    defaultUrl_.reset();
    CpLinuxTest::TearDown();
    ResetIpcSharedState();
  }
  static void Select(const std::string& id) {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiSelectedServerId = id;
  }
  static std::string Locations() {
    return DispatchIpcRequest(R"({"id":2,"method":"GET /ui/locations"})");
  }
  static std::string Expected(const std::vector<UiServer>& servers, const std::string& selected) {
    std::string list;
    for (const UiServer& s : servers) {
      list += (list.empty() ? "" : ",") + ServerJson(s);
    }
    return R"({"jsonrpc":"2.0","id":2,"result":{"servers":[)" + list +
           R"(],"selected_server_id":)" + (selected.empty() ? "null" : "\"" + selected + "\"") +
           R"(},"error":null})";
  }
  static std::vector<UiServer> Held() {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    return gUiServers;
  }

  IpcSimPorts ports_;
  sim::SimResolver resolver_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_{resolver_};
  std::unique_ptr<ScopedDefaultCpBaseUrlForTesting> defaultUrl_;
};

TEST_F(LocationMethodsTest, FirstFetchSelectsTheFirstServerAndLogsItsDetails) {
  ASSERT_TRUE(cp_.SetCatalog(
      {Catalog("A", "Berlin", "203.0.113.1"), Catalog("B", "Hamburg", "203.0.113.2")}));
  const std::string reply = Locations();
  ASSERT_EQ(Held().size(), 2u);
  EXPECT_EQ(reply, Expected(Held(), "A"));
  EXPECT_EQ(SelectedId(), "A");
  EXPECT_TRUE(log_.ContainsInOrder(
      {"[UI] Default-selected server_id=A",
       "[UI] Selected server details: id=A city=Berlin country=DE lat=52.520000 lon=13.405000 "
       "public_egress_ip=203.0.113.1"}));
}

TEST_F(LocationMethodsTest, StaleEmptyAndFailedFetches) {
  ASSERT_TRUE(cp_.SetCatalog({Catalog("A", "Berlin", ""), Catalog("B", "Hamburg", "")}));
  Select("Z");
  const std::string reply = Locations();
  EXPECT_EQ(reply, Expected(Held(), "A"));
  EXPECT_TRUE(log_.Contains("[UI] Selected server missing; reset to server_id=A"));
  EXPECT_EQ(log_.CountStartingWith("[UI] Default-selected"), 0u);

  const std::vector<UiServer> before = Held();
  ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/servers/locations", 500, "{}")));
  EXPECT_EQ(Locations(), Expected(before, "A")) << "a failed fetch serves the catalog held";
  ASSERT_TRUE(cp_.ClearFaults());

  ASSERT_TRUE(cp_.SetCatalog({}));
  Select("Z");
  EXPECT_EQ(Locations(), Expected({}, "Z")) << "an empty catalog leaves even a stale selection";
}

// While connected the choice reconnects under the block: the wish stays, the
// epoch moves, and the worker's bootstrap selects the server. While
// disconnected it is recorded and sent to the control plane at once.
TEST_F(LocationMethodsTest, SelectLocationReconnectsARunningTunnel) {
  ASSERT_TRUE(cp_.SetCatalog(
      {Catalog("A", "Berlin", "203.0.113.1"), Catalog("B", "Hamburg", "203.0.113.2")}));
  Locations();
  struct Case {
    const char* name;
    std::string serverId;
    bool connected;
    bool bootstrapFails;  // the profile is refused
  } cases[] = {
      {"current id while disconnected", "A", false, false},
      {"another id while connected", "B", true, false},
      // The control plane refuses the choice; the bootstrap goes on without it.
      {"unknown id", "nowhere", false, false},
      {"failed bootstrap while disconnected", "A", false, true},
      {"while connected the bootstrap is the worker's", "B", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t uninstallsBefore = ports_.process.RunCount(WgUninstallCommand());
    const std::size_t reconnectLinesBefore =
        log_.CountStartingWith("Select-location: reconnecting");
    const std::size_t failureLinesBefore = log_.CountStartingWith("Unable to pull bootstrap");
    gTunnelDesired.store(c.connected ? TunnelDesired::Connected : TunnelDesired::Disconnected);
    gTunnelState.store(c.connected ? TunnelState::Connected : TunnelState::Disconnected);
    gConnectionEpoch.store(20);
    ASSERT_TRUE(cp_.ClearFaults());
    if (c.bootstrapFails) {
      ASSERT_TRUE(cp_.SetFault(Answer("GET", "/v1/devices/*/wg-profile", 500, "{}")));
    }
    EXPECT_EQ(DispatchIpcRequest("{\"id\":3,\"method\":\"POST /ui/select-location\","
                                 "\"server_id\":\"" +
                                 c.serverId + "\"}"),
              R"({"jsonrpc":"2.0","id":3,"result":true,"error":null})");
    EXPECT_EQ(SelectedId(), c.serverId) << "the id is taken as given";
    EXPECT_EQ(gTunnelState.load(),
              c.connected ? TunnelState::Connecting : TunnelState::Disconnected);
    EXPECT_EQ(gTunnelDesired.load(),
              c.connected ? TunnelDesired::Connected : TunnelDesired::Disconnected);
    EXPECT_EQ(gConnectionEpoch.load(), c.connected ? 21u : 20u);
    EXPECT_EQ(log_.CountStartingWith("Select-location: reconnecting") - reconnectLinesBefore,
              c.connected ? 1u : 0u);
    EXPECT_EQ(ports_.process.RunCount(WgUninstallCommand()), uninstallsBefore)
        << "the worker takes the tunnel down, under the block";
    EXPECT_EQ(log_.CountStartingWith("Unable to pull bootstrap state") - failureLinesBefore,
              c.bootstrapFails && !c.connected ? 1u : 0u);
    if (::testing::Test::HasFailure()) {
      for (const std::string& line : log_.Lines()) {
        std::cout << line << "\n";
      }
      break;
    }
  }
}

}  // namespace
}  // namespace veltvpn::testing
