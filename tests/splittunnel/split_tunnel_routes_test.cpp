/*
 * Checks how bypass addresses become /32 routes through the LAN gateway and permit filters, using
 * the fixture's simulated routing, filter and resolver ports. A gateway lookup fills the pair
 * gDefaultGatewayV4 and gDefaultGatewayIfIndex, which adding and deleting routes then rely on. A
 * refresh resolves the domains again, compares the new effective list with gSplitBypassApplied,
 * changes only the routes that differ and rewrites the permits. The tests take gSplitTunnelMutex
 * around the shared lists and when they set the pair. Refresh tests first connect, because the
 * applied list is the baseline for the comparison.
 */
#include "netenforce/split_tunnel_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netenforce/ipv4_text.h"
#include "netenforce/wfp_objects.h"
#include "split_tunnel_fixture.h"

namespace veltvpn {
namespace {

using Op = sim::SimRouting::Op;
using Texts = std::vector<std::u16string>;

// These indexes also appear as digits in the expected log lines (ifIndex=4, 7 and 9), so a change
// here must be made there too. None is 0, the value a cleared gateway pair holds.
constexpr std::uint32_t kLanA = 4;
constexpr std::uint32_t kLanB = 7;
constexpr std::uint32_t kWg = 9;

class SplitTunnelRoutesTest : public testing::SplitTunnelFixture {
 protected:
  // Sets up the two LAN adapters only. A test that needs a tunnel adapter or a default route adds
  // it itself.
  SplitTunnelRoutesTest() {
    routing_.AddAdapter(u"Ethernet", kLanA);
    routing_.AddAdapter(u"Wi-Fi", kLanB);
  }

  // The tunnel's default route has metric 1, below that of the LAN default routes with a gateway,
  // so it would win if the search did not leave the tunnel out.
  void AddTunnelAdapter() {
    routing_.AddAdapter(u"VeltVPN", kWg);
    routing_.AddRoute(u"0.0.0.0", 0, u"10.64.0.1", kWg, 1);
  }

  // Sets both halves of the pair under one lock, so no lookup is needed. The lock ends with this
  // helper, and the code called next is free to take it.
  void UseGateway(const std::u16string& gateway, std::uint32_t ifIndex) {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    gDefaultGatewayV4 = gateway;
    gDefaultGatewayIfIndex = ifIndex;
  }

  // Host routes installed for the bypass: destinations, sorted.
  Texts BypassRouteDestinations() const {
    Texts out;
    for (const platform::ForwardRow& row : routing_.Rows()) {
      // Length 32 with metric 5 is how the bypass installs its routes. This leaves out default
      // routes (length 0) and foreign host routes with another metric.
      if (row.prefixLength == 32 && row.metric == 5) {
        out.push_back(FormatIpv4Text(row.destination));
      }
    }
    // Sorting is by text, as in the expected lists. Duplicates are kept, so a route installed
    // twice would show.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Remote addresses of the split-bypass permits, one per filter, sorted.
  Texts BypassFilterAddresses() const {
    Texts out;
    const std::u16string prefix = kSplitBypassPrefix;
    for (const platform::FilterInfo& filter : filters_.Filters()) {
      // Searching back from position 0 can match only at the start, which makes this a starts-with
      // test.
      if (filter.name.rfind(prefix, 0) != 0) {
        continue;
      }
      for (const platform::FilterCondition& c : filter.conditions) {
        if (c.field == platform::FilterField::kRemoteAddressV4) {
          // The filter keeps the address as one number with the first octet on top: 0xC0000232
          // gives 192.0.2.50.
          const std::uint32_t a = c.v4Address;
          out.push_back(FormatIpv4Text(platform::Ipv4Addr{
              {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
               static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)}}));
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Which gateway the bypass routes take: the default route of least metric
// outside the tunnel, else the platform's best route.
struct RouteRow {
  const char16_t* destination;
  std::uint8_t prefixLength;
  const char16_t* gateway;
  std::uint32_t ifIndex;
  std::uint32_t metric;
};

struct GatewayCase {
  // Also used as the googletest parameter name, so it must be unique and contain only letters,
  // digits and underscores.
  const char* title;
  bool tunnelAdapter;
  std::vector<RouteRow> routes;
  std::u16string gateway;
  std::uint32_t ifIndex;
  std::vector<std::string> lines;
  // Starts of lines that must not be logged, to show that a path was not taken.
  std::vector<std::string> absentPrefixes;
  // Whether the platform's best-route call is expected at all, not only as the source of the
  // result.
  bool bestRouteAsked;
};

class GatewayChoiceTest : public SplitTunnelRoutesTest,
                          public ::testing::WithParamInterface<GatewayCase> {};

TEST_P(GatewayChoiceTest, PicksTheGatewayAndSaysHow) {
  const GatewayCase& c = GetParam();
  if (c.tunnelAdapter) {
    AddTunnelAdapter();
  }
  for (const RouteRow& r : c.routes) {
    routing_.AddRoute(r.destination, r.prefixLength, r.gateway, r.ifIndex, r.metric);
  }
  // Stops here on failure, since the checks below describe a pair that was found.
  ASSERT_TRUE(GetDefaultGatewayIPv4_WinApi());
  EXPECT_EQ(gDefaultGatewayV4, c.gateway);
  EXPECT_EQ(gDefaultGatewayIfIndex, c.ifIndex);
  for (const std::string& line : c.lines) {
    EXPECT_TRUE(LogHas(line)) << line;
  }
  for (const std::string& prefix : c.absentPrefixes) {
    EXPECT_FALSE(LogHasPrefix(prefix)) << prefix;
  }
  // Compares in both directions: a LAN default route found in the table must make the call
  // unnecessary, and the fallback cases must really make it.
  EXPECT_EQ(routing_.CallCount(Op::kGetBestRoute) > 0, c.bestRouteAsked);
}

// In the first case the tunnel's route, the on-link route and the /8 drop out. Metrics 25, 10 and
// 10 remain, and the earlier 10 wins, so an equal metric must not replace the current choice.
// Without a tunnel adapter the table search is skipped and the best route is asked at once. In the
// last case the fallback returns the tunnel's own gateway, as no other default route exists.
INSTANTIATE_TEST_SUITE_P(
    Routes, GatewayChoiceTest,
    ::testing::Values(
        GatewayCase{"LowestMetricOutsideTheTunnel",
                    true,
                    {{u"0.0.0.0", 0, u"0.0.0.0", kLanA, 0},  // on-link: no gateway
                     {u"0.0.0.0", 0, u"192.168.4.1", kLanA, 25},
                     {u"10.0.0.0", 8, u"192.168.4.1", kLanA, 1},  // not a default route
                     {u"0.0.0.0", 0, u"192.168.7.1", kLanB, 10},
                     {u"0.0.0.0", 0, u"192.168.4.254", kLanA, 10}},  // tie: the first stays
                    u"192.168.7.1",
                    kLanB,
                    {"GetDefaultGatewayIPv4_WinApi: LAN gw=192.168.7.1 ifIndex=7 (excluded wg "
                     "ifIndex=9)"},
                    {},
                    false},
        GatewayCase{"WithoutTunnelAdapterTheBestRoute",
                    false,
                    {{u"0.0.0.0", 0, u"192.168.4.1", kLanA, 25},
                     {u"0.0.0.0", 0, u"192.168.7.1", kLanB, 30}},
                    u"192.168.4.1",
                    kLanA,
                    {"GetDefaultGatewayIPv4_WinApi: gw=192.168.4.1 ifIndex=4 (fallback)"},
                    {"GetDefaultGatewayIPv4_WinApi: failed excluding"},
                    true},
        GatewayCase{"OnlyTheTunnelsDefaultRouteFallsBackToTheBestRoute",
                    true,
                    {},
                    u"10.64.0.1",
                    9,
                    {"GetDefaultGatewayIPv4_WinApi: failed excluding wg ifIndex=9; falling back "
                     "to GetBestRoute2",
                     "GetDefaultGatewayIPv4_WinApi: gw=10.64.0.1 ifIndex=9 (fallback)"},
                    {},
                    true}),
    [](const ::testing::TestParamInfo<GatewayCase>& p) { return p.param.title; });

TEST_F(SplitTunnelRoutesTest, UnusableMetricIsNeverChosen) {
  platform::ForwardRow row;
  row.interfaceIndex = kLanA;
  row.nextHop = platform::Ipv4Addr{{192, 168, 4, 1}};
  row.metric = platform::kRouteMetricUnusable;
  routing_.AddRow(row);
  // No adapter here has index 0, so the metric alone must rule the row out.
  EXPECT_FALSE(FindLanDefaultGatewayV4(0));
  EXPECT_TRUE(gDefaultGatewayV4.empty());
  EXPECT_EQ(gDefaultGatewayIfIndex, 0u);
}

TEST_F(SplitTunnelRoutesTest, GatewayFailuresAreLoggedAndClearThePair) {
  // Starts from a filled pair, so that the clearing can be seen.
  UseGateway(u"192.168.4.1", kLanA);
  routing_.FailNext(Op::kGetBestRoute, platform::kErrorNetworkUnreachable);
  EXPECT_FALSE(GetDefaultGatewayIPv4_WinApi());
  EXPECT_TRUE(gDefaultGatewayV4.empty());
  EXPECT_EQ(gDefaultGatewayIfIndex, 0u);
  EXPECT_TRUE(LogHasPrefix("GetBestRoute2 failed failed: 1231 ("));

  AddTunnelAdapter();
  // With a tunnel adapter present the table is searched first and the best route is the second
  // chance. Both calls must fail for the lookup to fail.
  routing_.FailNext(Op::kGetTable, 5);
  routing_.FailNext(Op::kGetBestRoute, 1168);
  EXPECT_FALSE(GetDefaultGatewayIPv4_WinApi());
  EXPECT_TRUE(LogHasPrefix("GetIpForwardTable2 failed failed: 5 ("));

  // The pair is still empty, so applying has to look the gateway up itself. Without one it returns
  // false.
  routing_.FailAlways(Op::kGetBestRoute, platform::kErrorNotFound);
  EXPECT_FALSE(ApplySplitTunnelRoutes({u"192.0.2.1"}));
  EXPECT_TRUE(LogHas("SplitTunnelV1: failed to determine default gateway (WinAPI)"));
}

TEST_F(SplitTunnelRoutesTest, BestRouteFallbackLines) {
  platform::ForwardRow v6Hop;
  v6Hop.interfaceIndex = kLanB;
  v6Hop.nextHopIsV4 = false;
  v6Hop.metric = 3;
  struct Case {
    const char* name;
    bool tunnel;
    std::optional<platform::ForwardRow> row;  // added besides the fixture's adapters
    bool ok;
    std::u16string gateway;
    std::uint32_t ifIndex;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"next hop not IPv4",
       false,
       v6Hop,
       false,
       u"",
       kLanB,
       {"GetDefaultGatewayIPv4_WinApi: best.NextHop is not AF_INET"}},
      {"on-link route",
       false,
       std::nullopt,
       true,
       u"0.0.0.0",
       kLanA,
       {"GetDefaultGatewayIPv4_WinApi: gw=0.0.0.0 ifIndex=4 (fallback)"}},
      {"tunnel only, then on-link",
       true,
       std::nullopt,
       true,
       u"0.0.0.0",
       kLanA,
       {"GetDefaultGatewayIPv4_WinApi: failed excluding wg ifIndex=9; falling back to "
        "GetBestRoute2",
        "GetDefaultGatewayIPv4_WinApi: gw=0.0.0.0 ifIndex=4 (fallback)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own routing table, so routes do not pile up. The override is declared
    // after the table and is therefore undone before the table is destroyed.
    sim::SimRouting routing;
    const platform::ScopedPortOverride<platform::RoutingPort> o(routing);
    routing.AddAdapter(u"Ethernet", kLanA);
    routing.AddAdapter(u"Wi-Fi", kLanB);
    if (c.tunnel) {
      routing.AddAdapter(u"VeltVPN", kWg);
    }
    if (c.row) {
      routing.AddRow(*c.row);
    } else {
      // The on-link default of a point-to-point link: no gateway address.
      routing.AddRoute(u"0.0.0.0", 0, u"0.0.0.0", kLanA, 20);
    }
    // An old pair from before, which the lookup must overwrite even when it fails.
    UseGateway(u"192.168.4.1", kLanA);
    // The log is shared by all rows, so only lines added from here on are compared. The first two
    // rows write one line each, so the third starts at 2 and must add exactly its two lines.
    const std::size_t before = log_.CountStartingWith("GetDefaultGatewayIPv4_WinApi: ");
    EXPECT_EQ(GetDefaultGatewayIPv4_WinApi(), c.ok);
    EXPECT_EQ(gDefaultGatewayV4, c.gateway);
    EXPECT_EQ(gDefaultGatewayIfIndex, c.ifIndex);
    const std::vector<std::string> all = log_.StartingWith("GetDefaultGatewayIPv4_WinApi: ");
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.lines);
  }
}

TEST_F(SplitTunnelRoutesTest, ApplyCleansEntriesAndInstallsHostRoutes) {
  routing_.AddRoute(u"0.0.0.0", 0, u"192.168.4.1", kLanA, 25);
  ASSERT_TRUE(ApplySplitTunnelRoutes(
      {u"10.0.0.0/8", u" 203.0.113.5 ", u"0.0.0.0", u"", u" 0.0.0.0/0", u"not-an-ip"}));
  EXPECT_EQ(BypassRouteDestinations(), (Texts{u"10.0.0.0", u"203.0.113.5"}));
  // The check above proved that this route exists, so the loop does not pass by running zero
  // times.
  for (const platform::ForwardRow& row : routing_.HostRoutes(u"10.0.0.0")) {
    EXPECT_EQ(row.interfaceIndex, kLanA);
    EXPECT_EQ(FormatIpv4Text(row.nextHop), u"192.168.4.1");
    EXPECT_EQ(row.metric, 5u);
    EXPECT_EQ(row.protocol, platform::kRouteProtocolNetMgmt);
    EXPECT_EQ(row.origin, platform::kRouteOriginManual);
  }
  EXPECT_TRUE(LogHas("AddRouteV4_32: invalid ip=not-an-ip"));
  EXPECT_TRUE(LogHas("SplitTunnelV1: add route failed for raw=[not-an-ip] clean=[not-an-ip]"));
  // The pair found once is reused.
  EXPECT_TRUE(ApplySplitTunnelRoutes({u"198.51.100.1"}));
  EXPECT_EQ(routing_.CallCount(Op::kGetBestRoute), 1u);
}

TEST_F(SplitTunnelRoutesTest, ExistingRouteIsRewrittenToTheLanGateway) {
  // Lets an existing row be changed in place. The result must be one row with the new gateway,
  // interface and metric, not a second row beside the old one.
  routing_.SetRowModel(sim::SimRouting::RowModel::kMutableRows);
  routing_.AddRoute(u"198.51.100.9", 32, u"10.9.9.1", kLanA, 0);
  UseGateway(u"192.168.7.1", kLanB);
  EXPECT_TRUE(AddRouteV4_32(u"198.51.100.9", kLanB));
  const auto rows = routing_.HostRoutes(u"198.51.100.9");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].interfaceIndex, kLanB);
  EXPECT_EQ(FormatIpv4Text(rows[0].nextHop), u"192.168.7.1");
  EXPECT_EQ(rows[0].metric, 5u);
}

TEST_F(SplitTunnelRoutesTest, ExistingRouteThePlatformWillNotChangeIsReported) {
  routing_.AddRoute(u"198.51.100.9", 32, u"10.9.9.1", kLanA, 0);
  UseGateway(u"192.168.7.1", kLanB);
  // Forces the path for a route that already exists. The matching row is found, but changing it
  // fails with 1168, and as no other row is left to try, the add returns false.
  routing_.FailNext(Op::kCreate, platform::kErrorObjectAlreadyExists);
  EXPECT_FALSE(AddRouteV4_32(u"198.51.100.9", kLanB));
  EXPECT_TRUE(LogHasPrefix("AddRouteV4_32: SetIpForwardEntry2 failed failed: 1168 ("));
  EXPECT_TRUE(
      LogHas("AddRouteV4_32: existed but no matching row updated for ip=198.51.100.9 "
             "gw=192.168.7.1 ifIndex=7"));

  routing_.FailNext(Op::kCreate, platform::kErrorObjectAlreadyExists);
  // Now the search for the existing row fails already at reading the table. The two one-time
  // failures belong to different calls, so both are met in a single add.
  routing_.FailNext(Op::kGetTable, 8);
  EXPECT_FALSE(AddRouteV4_32(u"198.51.100.9", kLanB));
  EXPECT_TRUE(LogHasPrefix("AddRouteV4_32: GetIpForwardTable2 failed failed: 8 ("));
}

TEST_F(SplitTunnelRoutesTest, AddFailuresOtherThanExistsAreQuiet) {
  UseGateway(u"192.168.7.1", kLanB);
  routing_.FailNext(Op::kCreate, 5);
  EXPECT_FALSE(AddRouteV4_32(u"198.51.100.9", kLanB));
  // The function returns false without a line of its own; ApplySplitTunnelRoutes reports the
  // failed entry. This check must precede the bad gateway below, which does log.
  EXPECT_TRUE(LogLines().empty());
  // The gateway is stored as text and parsed when a route is added, so a malformed one comes to
  // light only then.
  UseGateway(u"bogus", kLanB);
  EXPECT_FALSE(AddRouteV4_32(u"198.51.100.9", kLanB));
  EXPECT_TRUE(LogHas("AddRouteV4_32: invalid gw=bogus"));
}

TEST_F(SplitTunnelRoutesTest, DeleteTouchesOnlyOurRouteAndToleratesGone) {
  UseGateway(u"192.168.7.1", kLanB);
  routing_.AddRoute(u"198.51.100.9", 32, u"192.168.7.1", kLanB, 5);
  // Same destination, but another gateway and interface. Matching by destination alone would
  // remove this route too.
  routing_.AddRoute(u"198.51.100.9", 32, u"10.9.9.1", kLanA, 0);  // someone else's
  EXPECT_TRUE(DeleteRouteV4_32(u"198.51.100.9", kLanB));
  ASSERT_EQ(routing_.HostRoutes(u"198.51.100.9").size(), 1u);
  EXPECT_EQ(routing_.HostRoutes(u"198.51.100.9")[0].interfaceIndex, kLanA);

  // Only the foreign row is left and nothing matches. Since the wanted state is already reached,
  // that counts as success.
  EXPECT_TRUE(DeleteRouteV4_32(u"198.51.100.9", kLanB));  // already gone
  routing_.AddRoute(u"198.51.100.10", 32, u"192.168.7.1", kLanB, 5);
  // The row is found but reported as gone at the delete, as when something else removes it in
  // between. This too is success. The injected failure leaves the row in the table, so the next
  // step can use it again.
  routing_.FailNext(Op::kDelete, platform::kErrorNotFound);
  EXPECT_TRUE(DeleteRouteV4_32(u"198.51.100.10", kLanB));
  routing_.FailNext(Op::kDelete, 5);
  EXPECT_FALSE(DeleteRouteV4_32(u"198.51.100.10", kLanB));
  EXPECT_TRUE(LogHasPrefix("DeleteIpForwardEntry2 failed failed: 5 ("));
  // If the table cannot be read, nothing shows that the route is gone, so the result is false.
  routing_.FailNext(Op::kGetTable, 5);
  EXPECT_FALSE(DeleteRouteV4_32(u"198.51.100.10", kLanB));
}

TEST_F(SplitTunnelRoutesTest, RemoveNeedsAKnownGateway) {
  routing_.AddRoute(u"198.51.100.9", 32, u"192.168.7.1", kLanB, 5);
  // Without a gateway pair the call does nothing and returns true. It does not look a gateway up,
  // so the route stays.
  EXPECT_TRUE(RemoveSplitTunnelRoutes({u"198.51.100.9"}));
  EXPECT_EQ(routing_.HostRoutes(u"198.51.100.9").size(), 1u);
  UseGateway(u"192.168.7.1", kLanB);
  EXPECT_TRUE(RemoveSplitTunnelRoutes({u"198.51.100.9/32 "}));
  EXPECT_TRUE(routing_.HostRoutes(u"198.51.100.9").empty());
}

TEST_F(SplitTunnelRoutesTest, AdapterLookupIgnoresCase) {
  routing_.AddAdapter(u"NoIndex", 0);
  // A value no adapter has, so it shows that a failed lookup resets the index to 0.
  std::uint32_t index = 99;
  EXPECT_TRUE(GetAdapterIfIndexByName(u"wi-fi", index));
  EXPECT_EQ(index, kLanB);
  EXPECT_FALSE(GetAdapterIfIndexByName(u"veltvpn", index));
  EXPECT_EQ(index, 0u);
  // An adapter whose index is 0 counts as not found, although its name matches.
  EXPECT_FALSE(GetAdapterIfIndexByName(u"noindex", index));
  routing_.FailNext(Op::kListAdapters, platform::kErrorBufferOverflow);
  EXPECT_FALSE(GetAdapterIfIndexByName(u"Wi-Fi", index));
}

class SplitTunnelRefreshTest : public SplitTunnelRoutesTest {
 protected:
  SplitTunnelRefreshTest() {
    routing_.AddRoute(u"0.0.0.0", 0, u"192.168.4.1", kLanA, 25);
    testing::WriteAll(SeedFile(),
                      "[domains]\ncdn.example\nmirror.example\ngone.example\n"
                      "[ips]\n192.0.2.50\n203.0.113.2\n");
    resolver_.SetAnswer(u"cdn.example", {u"203.0.113.1", u"203.0.113.2", u"0.0.0.0"});
    resolver_.SetAnswer(u"mirror.example", {u"203.0.113.1"});
  }

  // What the worker does before the tunnel: build, apply, remember.
  void ConnectAsWorker() {
    RebuildEffectiveBypassList();
    Texts copy;
    {
      // Copies under the lock and lets go before applying, so the mutex is not held during the
      // route calls.
      const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
      copy = gSplitBypassEffective;
    }
    // A failed ASSERT in a helper ends only the helper. The calling test goes on, with the applied
    // list not updated.
    ASSERT_TRUE(ApplySplitTunnelRoutes(copy));
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    // Stored only after the routes are in place. A refresh treats these entries as already
    // installed.
    gSplitBypassApplied = copy;
  }
};

TEST_F(SplitTunnelRefreshTest, EffectiveListMergesResolvedDomains) {
  RebuildEffectiveBypassList();
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  EXPECT_EQ(gSplitBypassEffective, (Texts{u"192.0.2.50", u"203.0.113.1", u"203.0.113.2"}));
}

TEST_F(SplitTunnelRefreshTest, ChangedAddressesMoveRoutesAndPermits) {
  ConnectAsWorker();
  EXPECT_EQ(BypassRouteDestinations(), (Texts{u"192.0.2.50", u"203.0.113.1", u"203.0.113.2"}));

  resolver_.SetAnswer(u"cdn.example", {u"203.0.113.3", u"203.0.113.2"});
  resolver_.SetAnswer(u"mirror.example", {u"203.0.113.3"});
  RefreshSplitTunnelRoutes();

  const Texts expected{u"192.0.2.50", u"203.0.113.2", u"203.0.113.3"};
  EXPECT_EQ(BypassRouteDestinations(), expected);
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    EXPECT_EQ(gSplitBypassApplied, expected);
    EXPECT_EQ(gSplitBypassEffective, expected);
  }
  // One TCP and one UDP permit per address of the new list.
  EXPECT_EQ(BypassFilterAddresses(), (Texts{u"192.0.2.50", u"192.0.2.50", u"203.0.113.2",
                                            u"203.0.113.2", u"203.0.113.3", u"203.0.113.3"}));
  EXPECT_TRUE(LogHas("SplitTunnelV1: RefreshSplitTunnelRoutes ENTER"));
  // Permits are written for the whole new list, so unchanged addresses are logged too, while
  // routes follow the difference.
  for (const char* ip : {"192.0.2.50", "203.0.113.2", "203.0.113.3"}) {
    EXPECT_TRUE(LogHas(std::string("SplitTunnelV1: Update WFP bypass IP = ") + ip)) << ip;
  }
  EXPECT_FALSE(LogHas("SplitTunnelV1: Update WFP bypass IP = 203.0.113.1"));
  // Only the difference was touched: one delete, one create since connecting.
  EXPECT_EQ(routing_.CallCount(Op::kDelete), 1u);
  // Three creates came from connecting, the fourth is 203.0.113.3.
  EXPECT_EQ(routing_.CallCount(Op::kCreate), 4u);
}

// An [ips] line that is not an IPv4 address is skipped with one line; the entries
// sorted after it keep both their route and their permits.
TEST_F(SplitTunnelRefreshTest, AnIpLineThatIsNoAddressIsSkippedAndTheRestKeepTheirPermits) {
  // Replaces the constructor's seed in time: no load has run yet. Once connected, the protected
  // file would be read and a new seed ignored.
  testing::WriteAll(SeedFile(),
                    "[ips]\n010.200.003.002\n10.0.0.1;x\n192.0.2.50\n198.51.100.7/32\n"
                    "203.0.113.2\n");
  ConnectAsWorker();
  // The effective list keeps the /32 suffix as written. Routes and permits use the bare address.
  const Texts expected{u"192.0.2.50", u"198.51.100.7/32", u"203.0.113.2"};
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    EXPECT_EQ(gSplitBypassEffective, expected);
  }
  EXPECT_EQ(BypassRouteDestinations(), (Texts{u"192.0.2.50", u"198.51.100.7", u"203.0.113.2"}));
  RefreshSplitTunnelRoutes();
  EXPECT_EQ(BypassFilterAddresses(), (Texts{u"192.0.2.50", u"192.0.2.50", u"198.51.100.7",
                                            u"198.51.100.7", u"203.0.113.2", u"203.0.113.2"}));
  // An octet with leading zeros is refused, as is text after the address.
  for (const char* entry : {"010.200.003.002", "10.0.0.1;x"}) {
    EXPECT_TRUE(LogHas(
        std::string("SplitTunnelV1: skipping ip entry that is not an IPv4 address: ") + entry))
        << entry;
  }
}

TEST_F(SplitTunnelRefreshTest, AllowlistFailureStillUpdatesRoutes) {
  ConnectAsWorker();
  resolver_.SetAnswer(u"cdn.example", {u"203.0.113.9"});
  // The filter session cannot be opened, so no permits are updated. The routes do not depend on
  // that step.
  filters_.FailNthCall(sim::FilterOp::kOpenSession, 1, 5);
  RefreshSplitTunnelRoutes();
  EXPECT_TRUE(LogHas("WFP: split-bypass allowlist update FAILED (routes still updated)"));
  EXPECT_EQ(BypassRouteDestinations(),
            (Texts{u"192.0.2.50", u"203.0.113.1", u"203.0.113.2", u"203.0.113.9"}));
}

TEST_F(SplitTunnelRefreshTest, FailedAddStaysAppliedAndIsNotRetried) {
  ConnectAsWorker();
  resolver_.SetAnswer(u"cdn.example", {u"203.0.113.7"});
  routing_.FailNext(Op::kCreate, 5);
  RefreshSplitTunnelRoutes();
  EXPECT_TRUE(routing_.HostRoutes(u"203.0.113.7").empty());
  {
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    // The applied list takes over the new list whether or not each route could be created.
    EXPECT_NE(std::find(gSplitBypassApplied.begin(), gSplitBypassApplied.end(), u"203.0.113.7"),
              gSplitBypassApplied.end());
  }
  const std::size_t creates = routing_.CallCount(Op::kCreate);
  // With the same answers the difference is empty, so the missing route is not tried again.
  RefreshSplitTunnelRoutes();
  EXPECT_EQ(routing_.CallCount(Op::kCreate), creates);
}

// The fixture's routing table, where the first bypass route created for `watched`
// holds its refresh there (at most kHoldMs of real time) until a second refresh
// creates one too, after switching the resolver's answer for the next refresh.
class HoldingRouting final : public platform::RoutingPort {
 public:
  // Bounds the hold. When refreshes exclude each other, no second create can arrive, so the first
  // one waits the full time and the test takes about a second.
  static constexpr int kHoldMs = 1000;

  // Keeps a reference to inner, which must outlive this object. onHold runs with mutex_ locked, so
  // it must not create a route through this object or wait on it.
  HoldingRouting(sim::SimRouting& inner, platform::Ipv4Addr watched, std::function<void()> onHold)
      : inner_(inner), watched_(watched), onHold_(std::move(onHold)) {}

  std::uint32_t ListAdaptersV4(std::vector<platform::AdapterInfo>& adapters) override {
    return inner_.ListAdaptersV4(adapters);
  }
  std::uint32_t GetForwardTableV4(std::vector<platform::ForwardRow>& rows) override {
    return inner_.GetForwardTableV4(rows);
  }
  std::uint32_t GetBestRouteV4(const platform::Ipv4Addr& destination,
                               platform::ForwardRow& best) override {
    return inner_.GetBestRouteV4(destination, best);
  }
  platform::ForwardRow InitializeForwardRow() override { return inner_.InitializeForwardRow(); }
  std::uint32_t CreateForwardEntry(const platform::ForwardRow& row) override {
    // Forwards first, so the route already exists while its refresh is held.
    const std::uint32_t rc = inner_.CreateForwardEntry(row);
    std::unique_lock<std::mutex> lock(mutex_);
    // Creates before the watched one pass straight through, and only the first watched one holds.
    if (row.destination == watched_ && creates_ == 0) {
      ++creates_;
      // Runs before held_ is set, so the answer has changed by the time the waiting test starts
      // the second refresh.
      onHold_();
      held_ = true;
      changed_.notify_all();
      // Waiting releases mutex_, without which neither WaitUntilHeld nor a second create could get
      // in.
      changed_.wait_for(lock, std::chrono::milliseconds(kHoldMs), [this] { return creates_ > 1; });
    } else if (creates_ == 1) {
      // Any create after the watched one counts, whatever its destination, and ends the hold
      // early.
      ++creates_;
      changed_.notify_all();
    }
    return rc;
  }
  std::uint32_t SetForwardEntry(const platform::ForwardRow& row) override {
    return inner_.SetForwardEntry(row);
  }
  std::uint32_t DeleteForwardEntry(const platform::ForwardRow& row) override {
    return inner_.DeleteForwardEntry(row);
  }

  // Waits (bounded) until the first refresh is held.
  void WaitUntilHeld() {
    // Gives up after ten seconds without reporting it, so a refresh that never creates the route
    // cannot hang the test.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10 * kHoldMs), [this] { return held_; });
  }

 private:
  sim::SimRouting& inner_;
  platform::Ipv4Addr watched_;
  std::function<void()> onHold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // 0 until the watched route is created, then 1, and 2 once another create follows. It goes no
  // higher.
  int creates_ = 0;
  bool held_ = false;
};

// A refresh held half-way (its route added, the applied list not yet stored) must
// keep a second refresh out: otherwise that one diffs against the stale applied
// list, and the first one's route stays behind with nothing recording it.
TEST_F(SplitTunnelRefreshTest, ConcurrentRefreshesLeaveOneConsistentState) {
  ConnectAsWorker();
  platform::Ipv4Addr first;
  ASSERT_TRUE(ParseIpv4Text(u"203.0.113.7", first));
  resolver_.SetAnswer(u"cdn.example", {u"203.0.113.7"});
  HoldingRouting holding(routing_, first,
                         [this] { resolver_.SetAnswer(u"cdn.example", {u"203.0.113.8"}); });
  // Installed after connecting, so those creates bypass the hold. Both threads are joined before
  // the override and the object behind it go away.
  const platform::ScopedPortOverride<platform::RoutingPort> o(holding);

  std::thread firstRefresh([] { RefreshSplitTunnelRoutes(); });
  holding.WaitUntilHeld();
  // Starts only once the first refresh is held, so the two are sure to overlap. It has to wait for
  // the first, then compare with a list that contains .7.
  std::thread secondRefresh([] { RefreshSplitTunnelRoutes(); });
  firstRefresh.join();
  secondRefresh.join();

  // The first refresh adds .7. The second sees .7 recorded as applied, deletes it and adds .8, so
  // no trace of .7 may remain.
  const Texts expected{u"192.0.2.50", u"203.0.113.1", u"203.0.113.2", u"203.0.113.8"};
  EXPECT_EQ(BypassRouteDestinations(), expected);
  // One TCP and one UDP permit per address.
  const Texts permits{u"192.0.2.50",  u"192.0.2.50",  u"203.0.113.1", u"203.0.113.1",
                      u"203.0.113.2", u"203.0.113.2", u"203.0.113.8", u"203.0.113.8"};
  EXPECT_EQ(BypassFilterAddresses(), permits);
  const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
  EXPECT_EQ(gSplitBypassApplied, expected);
}

}  // namespace
}  // namespace veltvpn
