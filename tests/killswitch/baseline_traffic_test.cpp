// What the committed baseline lets through, judged by the sim engine with the
// platform's matching rules.
#include <array>

#include "config/paths.h"
#include "killswitch/killswitch_fixture.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_split_allowlist.h"

namespace veltvpn::testing {
namespace {

using platform::FilterAction;
using platform::FilterLayer;

// The two indexes only have to differ: the baseline permits the first, and connections start on
// the second unless a case moves them.
constexpr std::uint32_t kTunnelIndex = 7;
constexpr std::uint32_t kLanIndex = 3;

// Writes head from byte 0 and tail so that it ends at byte 15, leaving zeros between, like the ::
// in a written address. Each list may hold at most 16 bytes; if they overlapped, tail would win.
std::array<std::uint8_t, 16> V6(std::initializer_list<std::uint8_t> head,
                                std::initializer_list<std::uint8_t> tail) {
  std::array<std::uint8_t, 16> a{};
  std::size_t i = 0;
  for (const std::uint8_t b : head) {
    a[i++] = b;
  }
  // Start of the tail: three bytes begin at index 13, so {0x01, 0x00, 0x02} fills 13 to 15 and
  // gives the ending ::1:2.
  i = 16 - tail.size();
  for (const std::uint8_t b : tail) {
    a[i++] = b;
  }
  return a;
}

// Describes an outgoing IPv4 connection as the engine would judge it. It names no program and sits
// on the LAN interface, so neither a program permit nor the tunnel interface permit can let it
// through by accident.
sim::SimConnection V4(std::uint32_t remote, std::uint8_t protocol, std::uint16_t localPort,
                      std::uint16_t remotePort, std::uint32_t flags = 0) {
  sim::SimConnection c;
  c.layer = FilterLayer::kAleAuthConnectV4;
  c.remoteV4 = remote;
  c.protocol = protocol;
  c.localPort = localPort;
  c.remotePort = remotePort;
  c.interfaceIndex = kLanIndex;
  c.flags = flags;
  return c;
}

// The IPv6 counterpart, with the same defaults. For ICMPv6 the type goes into localPort and the
// code into remotePort, so a router solicitation is passed as 133 and 0.
sim::SimConnection V6Conn(const std::array<std::uint8_t, 16>& remote, std::uint8_t protocol,
                          std::uint16_t localPort, std::uint16_t remotePort,
                          std::uint32_t flags = 0) {
  sim::SimConnection c;
  c.layer = FilterLayer::kAleAuthConnectV6;
  c.remoteV6 = remote;
  c.protocol = protocol;
  c.localPort = localPort;
  c.remotePort = remotePort;
  c.interfaceIndex = kLanIndex;
  c.flags = flags;
  return c;
}

// One connection and the verdict it should get.
struct TrafficCase {
  // Becomes part of the test name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* title;
  sim::SimConnection connection;
  FilterAction expected;
};

// 2001:db8::2, standing for an ordinary global address that none of the address-bound IPv6 permits
// covers.
const auto kGlobalV6 = V6({0x20, 0x01, 0x0d, 0xb8}, {0x02});
const auto kAllNodes = V6({0xFF, 0x02}, {0x01});
const auto kDhcpServers = V6({0xFF, 0x02}, {0x01, 0x00, 0x02});
const auto kLinkLocal = V6({0xFE, 0x80}, {0x02});
// ff02::1:ff00:2, the group a neighbour solicitation for an address ending in 00:0002 is sent to.
// It falls under the ff00::/8 part of the discovery permit.
const auto kSolicitedNode = V6({0xFF, 0x02}, {0x01, 0xFF, 0x00, 0x00, 0x02});
constexpr std::uint32_t kLoopback = platform::kFilterFlagIsLoopback;

// Takes the connection by value and moves the copy to the tunnel's interface, leaving all else
// unchanged, so the interface alone decides a different verdict.
sim::SimConnection ThroughTunnel(sim::SimConnection c) {
  c.interfaceIndex = kTunnelIndex;
  return c;
}

class BaselineTrafficTest : public KillSwitchTest,
                            public ::testing::WithParamInterface<TrafficCase> {};

// Each case builds the baseline afresh and adds the bypass list after it, then asks for one
// verdict. With the bypass in place throughout, the block cases also show that it opens nothing
// beyond its own address.
TEST_P(BaselineTrafficTest, Verdict) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", kTunnelIndex));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"198.51.100.1"}));
  EXPECT_EQ(engine_.Classify(GetParam().connection), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Baseline, BaselineTrafficTest,
    ::testing::Values(
        TrafficCase{"DhcpClientToServer", V4(0xFFFFFFFF, 17, 68, 67), FilterAction::kPermit},
        TrafficCase{"UdpTo67FromAnotherPort", V4(0xC6336402, 17, 5068, 67), FilterAction::kBlock},
        TrafficCase{"TcpTo67From68", V4(0xC6336402, 6, 68, 67), FilterAction::kBlock},
        TrafficCase{"UdpFrom68ToAnotherPort", V4(0xC6336402, 17, 68, 80), FilterAction::kBlock},
        TrafficCase{"Dhcpv6ClientToServers", V6Conn(kDhcpServers, 17, 546, 547),
                    FilterAction::kPermit},
        TrafficCase{"Udp547ToAGlobalAddress", V6Conn(kGlobalV6, 17, 546, 547),
                    FilterAction::kBlock},
        TrafficCase{"Udp547FromAnotherPort", V6Conn(kDhcpServers, 17, 5546, 547),
                    FilterAction::kBlock},
        TrafficCase{"RouterSolicitation", V6Conn(kAllNodes, 58, 133, 0), FilterAction::kPermit},
        TrafficCase{"NeighbourSolicitation", V6Conn(kLinkLocal, 58, 135, 0), FilterAction::kPermit},
        TrafficCase{"NeighbourAdvertisement", V6Conn(kLinkLocal, 58, 136, 0),
                    FilterAction::kPermit},
        TrafficCase{"Redirect", V6Conn(kLinkLocal, 58, 137, 0), FilterAction::kPermit},
        TrafficCase{"SolicitationToASolicitedNodeGroup", V6Conn(kSolicitedNode, 58, 135, 0),
                    FilterAction::kPermit},
        TrafficCase{"AdvertisementToAGlobalAddress", V6Conn(kGlobalV6, 58, 136, 0),
                    FilterAction::kBlock},
        TrafficCase{"SolicitationToAGlobalAddress", V6Conn(kGlobalV6, 58, 135, 0),
                    FilterAction::kBlock},
        TrafficCase{"EchoRequestToAGlobalAddress", V6Conn(kGlobalV6, 58, 128, 0),
                    FilterAction::kBlock},
        TrafficCase{"TcpToAGlobalV6Address", V6Conn(kGlobalV6, 6, 40000, 443),
                    FilterAction::kBlock},
        TrafficCase{"IcmpV6TypeOutsideDiscovery", V6Conn(kLinkLocal, 58, 138, 0),
                    FilterAction::kBlock},
        TrafficCase{"UdpWithAnNdTypeAsPort", V6Conn(kGlobalV6, 17, 135, 53), FilterAction::kBlock},
        TrafficCase{"Loopback127001", V4(0x7F000001, 6, 40000, 8080, kLoopback),
                    FilterAction::kPermit},
        TrafficCase{"DebianHostEntry127011", V4(0x7F000101, 6, 40000, 8080, kLoopback),
                    FilterAction::kPermit},
        TrafficCase{"OwnLanAddressOverLoopback", V4(0xC0A80105, 17, 40000, 5353, kLoopback),
                    FilterAction::kPermit},
        TrafficCase{"OwnV6AddressOverLoopback", V6Conn(kGlobalV6, 6, 40000, 8080, kLoopback),
                    FilterAction::kPermit},
        TrafficCase{"PinnedControlPlane", V4(0xCB00710A, 6, 40000, 443), FilterAction::kPermit},
        TrafficCase{"SplitBypass", V4(0xC6336401, 17, 40000, 443), FilterAction::kPermit},
        TrafficCase{"OtherLanHost", V4(0xC6336402, 6, 40000, 443), FilterAction::kBlock},
        TrafficCase{"DnsToTheTunnelsServer", V4(0x0A080001, 17, 40000, 53), FilterAction::kPermit},
        TrafficCase{"DnsTcpToTheTunnelsServer", V4(0x0A080002, 6, 40000, 53),
                    FilterAction::kPermit},
        TrafficCase{"DnsToAnotherServer", V4(0xC6336402, 17, 40000, 53), FilterAction::kBlock},
        TrafficCase{"TunnelV4", ThroughTunnel(V4(0x08080808, 6, 40000, 443)),
                    FilterAction::kPermit},
        TrafficCase{"TunnelV6", ThroughTunnel(V6Conn(kGlobalV6, 58, 128, 0)),
                    FilterAction::kPermit}),
    [](const ::testing::TestParamInfo<TrafficCase>& p) { return p.param.title; });

constexpr std::uint32_t kEndpoint = 0xC6336415;  // 198.51.100.21, the fixture's
constexpr std::uint32_t kOtherLanHost = 0xC6336402;

// Attaches a program identity to a connection built by V4 or V6Conn, which leave it unset.
sim::SimConnection FromProgram(sim::SimConnection c, std::vector<std::uint8_t> appId) {
  c.appId = std::move(appId);
  return c;
}

// The tunnel's UDP and the service's name resolution are the only permits tied
// to who sends: another program on the same port and address gets nothing.
TEST_F(KillSwitchTest, OnlyTheEndpointAndTheServicesOwnDnsPassByProgram) {
  const std::vector<std::uint8_t> wireguard = AppIdOf(config::ActivePaths().wireguardExe);
  const std::vector<std::uint8_t> service = ServiceAppId();
  const std::vector<std::uint8_t> other = AppIdOf(u"C:\\Users\\someone\\tool.exe");
  // The first case has no program identity and still passes, because the port 51820 permit is tied
  // to the endpoint's address and not to a program. The tunnel program is tried on port 4500 so
  // that this permit cannot match and its own has to. The service reaches any server, but on port
  // 53 alone: port 54 is blocked.
  const struct {
    const char* title;
    sim::SimConnection connection;
    FilterAction expected;
  } cases[] = {
      {"any program to the endpoint's port", V4(kEndpoint, 17, 40000, 51820),
       FilterAction::kPermit},
      {"WireGuard port of another LAN host", V4(kOtherLanHost, 17, 40000, 51820),
       FilterAction::kBlock},
      {"the endpoint on another port", V4(kEndpoint, 17, 40000, 51821), FilterAction::kBlock},
      {"TCP to the endpoint's port", V4(kEndpoint, 6, 40000, 51820), FilterAction::kBlock},
      {"the tunnel program to its endpoint", FromProgram(V4(kEndpoint, 17, 40000, 4500), wireguard),
       FilterAction::kPermit},
      {"the tunnel program to another host",
       FromProgram(V4(kOtherLanHost, 17, 40000, 51820), wireguard), FilterAction::kBlock},
      {"the service's own DNS to any server",
       FromProgram(V4(kOtherLanHost, 17, 40000, 53), service), FilterAction::kPermit},
      {"the service's own DNS over TCP and IPv6",
       FromProgram(V6Conn(kGlobalV6, 6, 40000, 53), service), FilterAction::kPermit},
      {"the service to another port", FromProgram(V4(kOtherLanHost, 17, 40000, 54), service),
       FilterAction::kBlock},
      {"another program's DNS", FromProgram(V4(kOtherLanHost, 17, 40000, 53), other),
       FilterAction::kBlock},
      {"another program's DNS over IPv6", FromProgram(V6Conn(kGlobalV6, 17, 40000, 53), other),
       FilterAction::kBlock},
  };
  // Both kinds of block must give identical verdicts. The second pass applies the connecting block
  // over the connected baseline without clearing it first.
  for (const bool connecting : {false, true}) {
    ASSERT_TRUE(connecting ? EnableConnectingBlock(0)
                           : EnableFailClosedBaseline(u"203.0.113.10", kTunnelIndex));
    for (const auto& c : cases) {
      // Names the case and the state in a failure message, as the same table runs twice.
      SCOPED_TRACE(std::string(c.title) + (connecting ? " (connecting)" : " (connected)"));
      EXPECT_EQ(engine_.Classify(c.connection), c.expected);
    }
  }
}

// With no known endpoint the permit has to be left out, not added without an address, since that
// would open port 51820 on every host. The former endpoint is blocked just like its neighbour.
TEST_F(KillSwitchTest, WithoutAnEndpointNoProgramReachesTheWireGuardPort) {
  ClearTunnelEndpoint();
  ASSERT_TRUE(EnableConnectingBlock(0));
  EXPECT_TRUE(FiltersNamed(u"ALLOW WireGuard UDP to the endpoint (v4)").empty());
  EXPECT_EQ(engine_.Classify(V4(kEndpoint, 17, 40000, 51820)), FilterAction::kBlock);
  EXPECT_EQ(engine_.Classify(V4(kOtherLanHost, 17, 40000, 51820)), FilterAction::kBlock);
}

// Before the tunnel exists nothing passes through any interface; the block of a
// connected tunnel is taken over in one transaction.
TEST_F(KillSwitchTest, TheConnectingBlockPermitsNoInterface) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", kTunnelIndex));
  ASSERT_TRUE(EnableConnectingBlock(0));
  // This traffic was permitted by the baseline for interface 7 a moment earlier, so a block here
  // proves that the old interface permit is gone.
  EXPECT_EQ(engine_.Classify(ThroughTunnel(V4(0x08080808, 6, 40000, 443))), FilterAction::kBlock);
  EXPECT_EQ(engine_.Classify(V4(kOtherLanHost, 6, 40000, 443)), FilterAction::kBlock);
  EXPECT_EQ(engine_.Classify(V6Conn(kGlobalV6, 58, 128, 0)), FilterAction::kBlock);
  // Pins and DHCP stay open, as the control plane and an address lease are needed while there is
  // no tunnel yet.
  EXPECT_EQ(engine_.Classify(V4(0xCB00710A, 6, 40000, 443)), FilterAction::kPermit);
  EXPECT_EQ(engine_.Classify(V4(0xFFFFFFFF, 17, 68, 67)), FilterAction::kPermit);
  // One block filter, not two: the new set replaces the old one instead of piling up on it.
  EXPECT_EQ(FiltersNamed(u"BLOCK all outbound connect (v4)").size(), 1u);
  EXPECT_TRUE(FiltersNamed(u"ALLOW ALL outbound connect via WG interface (v4)").empty());
  // One commit for each of the two calls. A separate commit for removing the old filters would
  // raise the count and leave a moment with no block between them.
  EXPECT_EQ(engine_.CallCount(sim::FilterOp::kTransactionCommit), 2u);
}

// A lookup that cannot get out under the block keeps the control plane pinned.
TEST_F(KillSwitchTest, RenewingTheBlockKeepsTheLastPinsWhenTheLookupFails) {
  ASSERT_TRUE(EnableConnectingBlock(0));
  // From here the name resolves to nothing, so the two addresses in the second block can come only
  // from what the first one had pinned.
  resolver_.Remove(cpHost_);
  ASSERT_TRUE(EnableConnectingBlock(0));
  EXPECT_EQ(engine_.Classify(V4(0xCB00710A, 6, 40000, 443)), FilterAction::kPermit);
  EXPECT_EQ(engine_.Classify(V4(0xCB00710B, 6, 40000, 443)), FilterAction::kPermit);
}

// The control for the whole group: with no filters the engine permits. This same connection is
// blocked in the table above, so that verdict comes from the baseline and not from the engine's
// default.
TEST_F(KillSwitchTest, WithoutABaselineEverythingPasses) {
  EXPECT_EQ(engine_.Classify(V4(0xC6336402, 17, 5068, 67)), FilterAction::kPermit);
}

}  // namespace
}  // namespace veltvpn::testing
