/*
 * Checks that EnableFailClosedBaseline puts an exact, ordered set of filters into the simulated
 * engine, and that a failed attempt changes none of the filters. ExpectedBaseline holds the
 * reference list and ExpectFilters compares it row by row with what the engine reports, so order
 * counts as much as content. The failure tests arm a fault on the Nth call of one engine
 * operation, run the baseline, then read the outcome from filters, sessions and log lines. Because
 * faults are addressed by call number, adding or moving a permit or a program lookup shifts them
 * to another step.
 */
#include <array>

#include "config/paths.h"
#include "killswitch/killswitch_fixture.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_objects.h"

namespace veltvpn::testing {
namespace {

using platform::FilterAction;
using platform::FilterCondition;
using platform::FilterLayer;
using sim::FilterOp;

constexpr FilterLayer kV4 = FilterLayer::kAleAuthConnectV4;
constexpr FilterLayer kV6 = FilterLayer::kAleAuthConnectV6;

// One row of the reference list. Rows are filled by position, so one that needs another weight has
// to repeat the action before it, and reordering these members would break the rows below.
struct Expected {
  std::u16string name;
  FilterLayer layer;
  // Compared as a vector, so the order of the conditions matters here even where the platform
  // would match the same traffic either way.
  std::vector<FilterCondition> conditions;
  FilterAction action = FilterAction::kPermit;
  std::uint64_t weight = kWfpFilterWeight;
};

// Builds ::1, fifteen zero bytes followed by a one. Used with prefix length 128, it matches that
// single address.
std::array<std::uint8_t, 16> V6Loopback() {
  std::array<std::uint8_t, 16> a{};
  a[15] = 1;
  return a;
}

// Builds ff02::1:2, the multicast group of DHCPv6 servers and relays. The last two 16-bit groups
// are 0001 and 0002, so their low bytes land at indexes 13 and 15.
std::array<std::uint8_t, 16> DhcpV6Servers() {
  std::array<std::uint8_t, 16> a{0xFF, 0x02};
  a[13] = 1;
  a[15] = 2;
  return a;
}

class BaselineTest : public KillSwitchTest {
 protected:
  std::vector<std::uint8_t> WireGuardAppId() { return AppIdOf(config::ActivePaths().wireguardExe); }

  // Returns the filters in the order they must be added: 11 fixed permits, 4 control plane pins, 2
  // loopback interface permits, 3 address configuration permits and 2 blocks, 22 in all. Only the
  // two interface permits depend on ifIndex.
  std::vector<Expected> ExpectedBaseline(std::uint32_t ifIndex) {
    // Protocol numbers are the IP ones: 17 for UDP, 6 for TCP, and 58 for ICMPv6 further down.
    const auto udp = FilterCondition::Protocol(17);
    const auto tcp = FilterCondition::Protocol(6);
    const std::u16string pin = u"VELTVPN:ALLOW cp-pinned v4:";
    // IPv4 addresses are written with the first octet in the highest byte: 0x0A080001 is 10.8.0.1.
    // The full mask narrows the condition to that one host.
    const auto dns1 = FilterCondition::RemoteV4(0x0A080001, 0xFFFFFFFF);
    const auto dns2 = FilterCondition::RemoteV4(0x0A080002, 0xFFFFFFFF);
    const auto endpoint = FilterCondition::RemoteV4(0xC6336415, 0xFFFFFFFF);
    // The platform treats conditions on the same field as alternatives and conditions on different
    // fields as all required. This list therefore reads: the service, over UDP or TCP, to port 53.
    // The DNS rows use the same rule for their two servers, and the neighbour discovery row for
    // its five types and two address ranges, with the ICMPv6 type carried in the local port field.
    const auto serviceDns = [&] {
      return std::vector<FilterCondition>{FilterCondition::App(ServiceAppId()), udp, tcp,
                                          FilterCondition::RemotePort(53)};
    };
    return {
        {u"ALLOW loopback v4", kV4, {FilterCondition::RemoteV4(0x7F000001, 0xFFFFFFFF)}},
        {u"ALLOW loopback v6", kV6, {FilterCondition::RemoteV6(V6Loopback(), 128)}},
        {u"ALLOW wireguard.exe UDP (v4)",
         kV4,
         {FilterCondition::App(WireGuardAppId()), udp, endpoint}},
        {u"ALLOW wireguard.exe UDP (v6)", kV6, {FilterCondition::App(WireGuardAppId()), udp}},
        {u"ALLOW DNS UDP/53 (v4)", kV4, {udp, FilterCondition::RemotePort(53), dns1, dns2}},
        {u"ALLOW DNS TCP/53 (v4)", kV4, {tcp, FilterCondition::RemotePort(53), dns1, dns2}},
        {u"ALLOW service DNS (v4)", kV4, serviceDns()},
        {u"ALLOW service DNS (v6)", kV6, serviceDns()},
        {u"ALLOW WireGuard UDP to the endpoint (v4)",
         kV4,
         {udp, FilterCondition::RemotePort(51820), endpoint}},
        {u"ALLOW ALL outbound connect via WG interface (v4)",
         kV4,
         {FilterCondition::InterfaceIndex(ifIndex)}},
        {u"ALLOW ALL outbound connect via WG interface (v6)",
         kV6,
         {FilterCondition::InterfaceIndex(ifIndex)}},
        {pin + u"203.0.113.10", kV4, {FilterCondition::RemoteV4(0xCB00710A, 0xFFFFFFFF), tcp}},
        {pin + u"203.0.113.10", kV4, {FilterCondition::RemoteV4(0xCB00710A, 0xFFFFFFFF), udp}},
        {pin + u"203.0.113.11", kV4, {FilterCondition::RemoteV4(0xCB00710B, 0xFFFFFFFF), tcp}},
        {pin + u"203.0.113.11", kV4, {FilterCondition::RemoteV4(0xCB00710B, 0xFFFFFFFF), udp}},
        {u"ALLOW loopback interface (v4)",
         kV4,
         {FilterCondition::Flags(platform::kFilterFlagIsLoopback)},
         FilterAction::kPermit,
         kWfpLanPermitWeight},
        {u"ALLOW loopback interface (v6)",
         kV6,
         {FilterCondition::Flags(platform::kFilterFlagIsLoopback)},
         FilterAction::kPermit,
         kWfpLanPermitWeight},
        {u"ALLOW DHCP client UDP 68 to 67 (v4)",
         kV4,
         {udp, FilterCondition::LocalPort(68), FilterCondition::RemotePort(67)},
         FilterAction::kPermit,
         kWfpLanPermitWeight},
        {u"ALLOW DHCPv6 client UDP 546 to ff02::1:2 547 (v6)",
         kV6,
         {udp, FilterCondition::LocalPort(546), FilterCondition::RemotePort(547),
          FilterCondition::RemoteV6(DhcpV6Servers(), 128)},
         FilterAction::kPermit,
         kWfpLanPermitWeight},
        {u"ALLOW ICMPv6 neighbour discovery types 133-137 (v6)",
         kV6,
         {FilterCondition::Protocol(58), FilterCondition::LocalPort(133),
          FilterCondition::LocalPort(134), FilterCondition::LocalPort(135),
          FilterCondition::LocalPort(136), FilterCondition::LocalPort(137),
          FilterCondition::RemoteV6({0xFE, 0x80}, 10), FilterCondition::RemoteV6({0xFF}, 8)},
         FilterAction::kPermit,
         kWfpLanPermitWeight},
        {u"BLOCK all outbound connect (v4)", kV4, {}, FilterAction::kBlock, kWfpBlockWeight},
        {u"BLOCK all outbound connect (v6)", kV6, {}, FilterAction::kBlock, kWfpBlockWeight},
    };
  }

  // Compares by index, so a filter that is correct but added at another position fails too.
  void ExpectFilters(const std::vector<Expected>& expected) {
    const std::vector<platform::FilterInfo> filters = engine_.Filters();
    // Ends this helper before the loop can index past the shorter list. The calling test carries
    // on, as a fatal assertion leaves just the function it stands in.
    ASSERT_EQ(filters.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Puts the name of the expected filter into each failure message of this pass, which a bare
      // index would not reveal.
      SCOPED_TRACE(WideToUtf8(expected[i].name));
      EXPECT_EQ(filters[i].name, expected[i].name);
      EXPECT_EQ(filters[i].layer, expected[i].layer);
      EXPECT_EQ(filters[i].conditions, expected[i].conditions);
      EXPECT_EQ(filters[i].action, expected[i].action);
      EXPECT_EQ(filters[i].weight, expected[i].weight);
      // The key is meaningful only when this flag is set, so both are checked. Provider and
      // sublayer keys tie each filter to this product's own objects.
      EXPECT_TRUE(filters[i].hasProviderKey);
      EXPECT_EQ(filters[i].providerKey, kWfpProviderKey);
      EXPECT_EQ(filters[i].subLayerKey, kWfpSubLayerKey);
    }
  }

  // For attempts that fail with no earlier baseline in place: no filter, no open transaction and
  // no leaked session. After a previous success the filters are expected to survive, so that case
  // cannot use this helper.
  void ExpectNothingLeft() {
    EXPECT_TRUE(engine_.Filters().empty());
    EXPECT_FALSE(engine_.TransactionActive());
    EXPECT_EQ(engine_.OpenSessionCount(), 0u);
  }
};

// The reference run: full filter list, the objects that own it, the session and the log sequence.
// The other tests vary one circumstance against it.
TEST_F(BaselineTest, AddsThePermitsInOrderThenTheBlockAndCommits) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  ExpectFilters(ExpectedBaseline(7));

  ASSERT_EQ(engine_.Providers().size(), 1u);
  EXPECT_EQ(engine_.Providers()[0].name, u"orchid5 VPN Provider");
  EXPECT_EQ(engine_.Providers()[0].description, u"WFP provider for VELT VPN Phase1");
  ASSERT_EQ(engine_.SubLayers().size(), 1u);
  EXPECT_EQ(engine_.SubLayers()[0].name, u"orchid5 VPN Fail-Closed Sublayer");
  EXPECT_EQ(engine_.SubLayers()[0].weight, 0x0100);
  EXPECT_EQ(engine_.SubLayers()[0].providerKey, kWfpProviderKey);
  ASSERT_FALSE(engine_.SessionOptionsSeen().empty());
  EXPECT_EQ(engine_.SessionOptionsSeen()[0].displayName, u"VELTVPN WFP dynamic session");
  // Objects added in a dynamic session disappear when the session closes. The display name
  // contains the word, but the option has to be false, because the session count below is zero
  // while the filters are still expected to exist.
  EXPECT_FALSE(engine_.SessionOptionsSeen()[0].dynamic);
  EXPECT_EQ(engine_.OpenSessionCount(), 0u);

  const std::string host = WideToUtf8(cpHost_);
  // Fixes the sequence of steps: provider and sublayer come before the transaction, cleanup of old
  // filters comes inside it, and the pins follow the interface permits. Cleaning up inside the
  // transaction is what lets an abort bring the old filters back.
  EXPECT_TRUE(LoggedInOrder({
      "WFP: EnableFailClosedBaseline ENTER allowControlPlaneIpV4=203.0.113.10 wgIfIndexV4=7",
      "WFP: EnableFailClosedBaseline(): OpenEngine OK",
      "WFP: EnsureProviderAndSublayer OK",
      "WFP: Transaction BEGIN OK",
      "WFP: Cleanup old filters ENTER",
      "WFP: Cleanup old filters OK",
      "WFP: AddAllowLoopbackV4 ENTER",
      "WFP: AddAllowLoopbackV4 OK",
      "WFP: AddAllowLoopbackV6 ENTER",
      "WFP: AddAllowLoopbackV6 OK",
      "WFP: AddAllowWireGuardAppUdpV4(wireguard.exe) ENTER",
      "WFP: AddAllowWireGuardAppUdpV4 OK",
      "WFP: AddAllowWireGuardAppUdpV6(wireguard.exe) ENTER",
      "WFP: AddAllowWireGuardAppUdpV6 OK",
      "WFP: AddAllowDnsV4 ENTER",
      "WFP: AddAllowDnsV4 OK",
      "WFP: AddAllowServiceDns ENTER",
      "WFP: AddAllowServiceDns OK",
      "WFP: AddAllowWireGuardUdpPortV4(endpoint) ENTER",
      "WFP: AddAllowWireGuardUdpPortV4 OK",
      "WFP: AddAllowAllOutboundOnIfIndexV4 ENTER",
      "WFP: AddAllowAllOutboundOnIfIndexV4 OK",
      "WFP: AddAllowAllOutboundOnIfIndexV6 ENTER",
      "WFP: AddAllowAllOutboundOnIfIndexV6 OK",
      "CP immediate DNS refresh (baseline): base=" + WideToUtf8(config::kDefaultCpBaseUrl),
      "CP immediate DNS refresh (baseline): host=" + host + " count=2",
      "CP pinned ALLOW added (baseline) host=" + host + " ip=203.0.113.10",
      "CP pinned ALLOW added (baseline) host=" + host + " ip=203.0.113.11",
      "CP immediate DNS refresh summary (baseline): host=" + host + " added=2 failed=0",
      "WFP: Transaction COMMIT OK",
  }));
}

// DNS leaves only for the tunnel's own servers: port 53 to anywhere else would
// carry queries, or anything sent to that port, around the tunnel.
TEST_F(BaselineTest, DnsGoesOnlyToTheTunnelConfigurationsIpv4Servers) {
  struct Case {
    std::vector<std::string> servers;
    std::vector<std::uint32_t> permitted;
  };
  const std::vector<Case> cases = {
      {{"1.1.1.1"}, {0x01010101}},
      {{"9.9.9.9", "fd00::53", "dns.example", "9.9.9.9", " 8.8.8.8"}, {0x09090909}},
      {{}, {}},
      {{"fd00::53"}, {}},
  };
  const std::string noServerLine =
      "WFP: AddAllowDnsV4: no IPv4 DNS server in the tunnel configuration; DNS only through the "
      "tunnel";
  // Running total, since the log keeps growing over the loop. After the four cases it stands at 0,
  // 0, 1 and 2.
  std::size_t noServerLines = 0;
  for (const Case& c : cases) {
    SetTunnelDnsServers(c.servers);
    ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
    for (const char16_t* name : {u"ALLOW DNS UDP/53 (v4)", u"ALLOW DNS TCP/53 (v4)"}) {
      const std::vector<platform::FilterInfo> dns = FiltersNamed(name);
      // With no usable server the filter must be absent altogether. A filter with just protocol
      // and port 53 would match every address.
      if (c.permitted.empty()) {
        EXPECT_TRUE(dns.empty());
        continue;
      }
      // Each pass applies a new baseline over the last one, so exactly one filter also shows that
      // the previous server list was replaced.
      ASSERT_EQ(dns.size(), 1u);
      std::vector<FilterCondition> remotes;
      // Picks out the address conditions alone, as protocol and port are covered by the full
      // comparison in the reference test.
      for (const FilterCondition& condition : dns[0].conditions) {
        if (condition.field == platform::FilterField::kRemoteAddressV4) {
          remotes.push_back(condition);
        }
      }
      std::vector<FilterCondition> expected;
      for (const std::uint32_t address : c.permitted) {
        expected.push_back(FilterCondition::RemoteV4(address, 0xFFFFFFFF));
      }
      EXPECT_EQ(remotes, expected);
    }
    if (c.permitted.empty()) {
      ++noServerLines;
    }
    EXPECT_EQ(log_.CountStartingWith(noServerLine), noServerLines);
  }
  // Every case has to commit, including those without a DNS server: that is a valid configuration
  // and not an error.
  EXPECT_EQ(log_.CountStartingWith("WFP: Transaction COMMIT OK"), cases.size());
}

// The second run uses another interface index, so a leftover from the first would show up either
// as extra rows or as a permit for interface 7.
TEST_F(BaselineTest, ApplyingTwiceLeavesOneBaseline) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 9));
  ExpectFilters(ExpectedBaseline(9));
}

// Index 0 is refused at the step that would add the interface permits. The pins are still
// attempted afterwards, as added=2 shows, but they go away with the aborted transaction.
TEST_F(BaselineTest, RefusesInterfaceIndexZeroAndAbortsEverything) {
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 0));
  ExpectNothingLeft();
  EXPECT_TRUE(LoggedInOrder({
      "WFP: AddAllowWireGuardUdpPortV4 OK",
      "WFP: wgIfIndexV4 is 0; refusing to apply fail-closed baseline (would brick "
      "connectivity)",
      "CP immediate DNS refresh summary (baseline): host=" + WideToUtf8(cpHost_) +
          " added=2 failed=0",
      "WFP: EnableFailClosedBaseline(): One of the calls failed; aborting transaction.",
  }));
  EXPECT_FALSE(Logged("WFP: AddAllowAllOutboundOnIfIndexV4 ENTER"));
  // The blocks come last, so a failure in an earlier permit must keep them from being tried at
  // all.
  EXPECT_FALSE(LoggedPrefix("WFP: AddBlockAllOutbound"));
  EXPECT_FALSE(Logged("WFP: Transaction COMMIT OK"));
}

// Removal of the old filters happens in the transaction that fails, so aborting it restores them.
// Without that, a bad second attempt would leave the machine with no block.
TEST_F(BaselineTest, AFailedAttemptLeavesTheEarlierBaselineInPlace) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  const std::size_t before = engine_.Filters().size();
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 0));
  EXPECT_EQ(engine_.Filters().size(), before);
  EXPECT_EQ(FiltersNamed(u"BLOCK all outbound connect (v4)").size(), 1u);
}

// One failing program lookup and the traces it should leave in the log.
struct AppIdFault {
  // Counted from 1 in the order the baseline asks: WireGuard for v4, WireGuard for v6, then the
  // service.
  std::uint32_t failingLookup;
  const char* failedStep;
  const char* label;
  // The first step that must not start after the failure, proving that the permits stop right
  // there.
  const char* skippedEnter;
};

class AppIdLookupTest : public BaselineTest, public ::testing::WithParamInterface<AppIdFault> {};

// Error 2 is injected into the chosen lookup. The remaining permits are skipped, yet the control
// plane refresh still runs before the transaction is aborted.
TEST_P(AppIdLookupTest, FailureSkipsTheRestStillPinsAndAborts) {
  engine_.FailNthCall(FilterOp::kAppIdFromFileName, GetParam().failingLookup, 2);
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  ExpectNothingLeft();
  EXPECT_TRUE(LoggedPrefix(std::string("WFP: WFP: ") + GetParam().label + " failed: 2 ("));
  EXPECT_TRUE(Logged(std::string("WFP: ") + GetParam().failedStep + " FAILED"));
  EXPECT_TRUE(Logged("CP immediate DNS refresh summary (baseline): host=" + WideToUtf8(cpHost_) +
                     " added=2 failed=0"));
  EXPECT_TRUE(
      Logged("WFP: EnableFailClosedBaseline(): One of the calls failed; aborting transaction."));
  EXPECT_FALSE(Logged(GetParam().skippedEnter));
  EXPECT_FALSE(Logged("WFP: AddAllowDnsV4 ENTER"));
}

INSTANTIATE_TEST_SUITE_P(
    BothLookups, AppIdLookupTest,
    ::testing::Values(AppIdFault{1, "AddAllowWireGuardAppUdpV4",
                                 "FwpmGetAppIdFromFileName0 failed (wireguard.exe v4)",
                                 "WFP: AddAllowWireGuardAppUdpV6(wireguard.exe) ENTER"},
                      AppIdFault{2, "AddAllowWireGuardAppUdpV6",
                                 "FwpmGetAppIdFromFileName0 failed (wireguard.exe v6)",
                                 "WFP: AddAllowDnsV4 ENTER"}));

// The third lookup belongs to the service's DNS permits, whose next step is the endpoint permit.
// The missing ENTER line shows that the chain stopped between the two.
TEST_F(BaselineTest, ServiceLookupFailureAbortsBeforeTheEndpointPermit) {
  engine_.FailNthCall(FilterOp::kAppIdFromFileName, 3, 2);
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  ExpectNothingLeft();
  EXPECT_TRUE(LoggedPrefix("WFP: WFP: FwpmGetAppIdFromFileName0 failed (service) failed: 2 ("));
  EXPECT_TRUE(Logged("WFP: AddAllowServiceDns FAILED"));
  EXPECT_FALSE(Logged("WFP: AddAllowWireGuardUdpPortV4(endpoint) ENTER"));
}

// Reaches the same failure through a program that does not exist instead of a numbered fault, so
// it holds even if the order of lookups changes.
TEST_F(BaselineTest, MissingWireGuardProgramFailsTheBaseline) {
  engine_.SetMissingProgram(config::ActivePaths().wireguardExe);
  EXPECT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  EXPECT_TRUE(Logged("WFP: AddAllowWireGuardAppUdpV4 FAILED"));
  ExpectNothingLeft();
}

// Provider and sublayer outlive a run, so finding them already present is normal. No failure line
// for either add may appear, and the filters must come out complete.
TEST_F(BaselineTest, ProviderAndSublayerLeftFromAnEarlierRunCountAsSuccess) {
  platform::FilterProvider provider;
  provider.key = kWfpProviderKey;
  engine_.SeedProvider(provider);
  platform::FilterSubLayer subLayer;
  subLayer.key = kWfpSubLayerKey;
  subLayer.providerKey = kWfpProviderKey;
  engine_.SeedSubLayer(subLayer);

  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  EXPECT_FALSE(LoggedPrefix("WFP: FwpmProviderAdd0"));
  EXPECT_FALSE(LoggedPrefix("WFP: FwpmSubLayerAdd0"));
  EXPECT_EQ(engine_.Filters().size(), ExpectedBaseline(7).size());
}

// Provider setup precedes the transaction. A failure there must return before one is begun, hence
// the zero call count, and must still close the session.
TEST_F(BaselineTest, ProviderAddFailureStopsBeforeAnyTransaction) {
  engine_.FailNthCall(FilterOp::kAddProvider, 1, 5);
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  EXPECT_TRUE(LoggedPrefix("WFP: FwpmProviderAdd0 failed: 5 ("));
  EXPECT_TRUE(Logged("WFP: EnsureProviderAndSublayer FAILED"));
  EXPECT_EQ(engine_.CallCount(FilterOp::kTransactionBegin), 0u);
  ExpectNothingLeft();
}

TEST_F(BaselineTest, EngineOpenFailureIsLoggedAndReported) {
  engine_.FailNthCall(FilterOp::kOpenSession, 1, 0x80320009);
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  // The code is logged as unsigned decimal: 0x80320009 is 2150760457. A signed conversion would
  // print a negative number and miss this prefix.
  EXPECT_TRUE(LoggedPrefix("WFP: FwpmEngineOpen0 failed: 2150760457 ("));
  EXPECT_TRUE(Logged("WFP: EnableFailClosedBaseline(): OpenEngine not OK"));
}

// A control plane name that resolves to nothing is no reason to leave the machine unprotected:
// zero pins added with zero failures counts as success, and the block is committed.
TEST_F(BaselineTest, UnresolvedControlPlaneStillCommits) {
  resolver_.Remove(cpHost_);
  ASSERT_TRUE(EnableFailClosedBaseline(u"", 7));
  const std::string host = WideToUtf8(cpHost_);
  EXPECT_TRUE(Logged("CP immediate DNS refresh (baseline): host=" + host + " count=0"));
  EXPECT_TRUE(
      Logged("CP immediate DNS refresh summary (baseline): host=" + host + " added=0 failed=0"));
  EXPECT_TRUE(FiltersNamed(u"VELTVPN:ALLOW cp-pinned v4:203.0.113.10").empty());
  EXPECT_EQ(FiltersNamed(u"BLOCK all outbound connect (v6)").size(), 1u);
}

TEST_F(BaselineTest, BlockFilterFailureAbortsTheBaseline) {
  // Without the block the baseline would protect nothing: it must not commit.
  const std::uint32_t addsBeforeBlock = 11 + 4 + 2 + 3;
  // The 20 permits ahead of the block are 11 fixed ones, 4 pins (two addresses, each for TCP and
  // UDP), 2 for the loopback interface and 3 for address configuration. Call 21 is then the v4
  // block. The sum must follow any change to the permits.
  engine_.FailNthCall(FilterOp::kAddFilter, addsBeforeBlock + 1, 0x80320009);
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  EXPECT_TRUE(LoggedPrefix("WFP: WFP: FwpmFilterAdd0 failed (BLOCK all outbound v4) failed: "));
  ExpectNothingLeft();
}

// Here every filter was added and only the last step fails. The caller must get false, and none of
// the added filters may remain.
TEST_F(BaselineTest, CommitFailureReportsFalse) {
  engine_.FailNthCall(FilterOp::kTransactionCommit, 1, 0x8032000F);
  ASSERT_FALSE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  EXPECT_TRUE(LoggedPrefix("WFP: WFP: FwpmTransactionCommit0 failed failed: 2150760463 ("));
  ExpectNothingLeft();
}

}  // namespace
}  // namespace veltvpn::testing
