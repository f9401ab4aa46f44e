// Routes through the real kernel, inside a network namespace this test creates.
// The outer test builds the namespace with iproute2 and runs this same program
// inside it (ip netns exec) with kChildFlag set; only the child suite then runs.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "netenforce/ipv4_text.h"
#include "netenforce/resolve_host.h"
#include "netenforce/split_tunnel_routes.h"
#include "netenforce/split_tunnel_state.h"
#include "platform/route.h"
#include "support/log_capture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

// Set to 1 in the environment of the inner run, it tells the two suites which side of the
// namespace they are on.
constexpr const char* kChildFlag = "VVPN_RT_IN_NETNS";
constexpr const char* kLan = "vvpn-rt-lan";
// kLan is a prefix of this name, so a text search for the first link needs a following blank to
// rule out the second.
constexpr const char* kLan2 = "vvpn-rt-lan2";

bool InChild() {
  const char* v =
      std::getenv(kChildFlag);  // NOLINT(concurrency-mt-unsafe): read-only, no setenv here
  return v != nullptr && std::string(v) == "1";
}

// Commands are built from constants of this file, the pid and generated keys only.
using testing::ShellOutput;
using testing::ShellQuiet;

// Removes the namespace (and with it every link made inside) however the test ends.
class NamespaceGuard {
 public:
  explicit NamespaceGuard(std::string name) : name_(std::move(name)) {}
  ~NamespaceGuard() { ShellQuiet("ip netns del " + name_); }
  NamespaceGuard(const NamespaceGuard&) = delete;
  NamespaceGuard& operator=(const NamespaceGuard&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST(RoutesLinux, HostRoutesInsideANetworkNamespace) {
  if (InChild()) {
    GTEST_SKIP() << "outer driver; running inside the namespace already";
  }
  const std::string ns = "vvpn-rt-" + std::to_string(::getpid());
  ShellQuiet("ip netns del " + ns);
  if (ShellQuiet("ip netns add " + ns) != 0) {
    GTEST_SKIP() << "cannot create network namespace " << ns
                 << " (needs root / CAP_SYS_ADMIN and iproute2)";
  }
  const NamespaceGuard guard(ns);
  const std::string in = "ip -n " + ns + " ";
  const char* setup[] = {
      "link set lo up",
      // veth pairs: every kernel has them; the peers only give the links a carrier.
      "link add vvpn-rt-lan type veth peer name vvpn-rt-lanp",
      "link add vvpn-rt-lan2 type veth peer name vvpn-rt-lan2p",
      "link set vvpn-rt-lanp up",
      "link set vvpn-rt-lan2p up",
      "addr add 10.77.0.2/24 dev vvpn-rt-lan",
      "addr add 10.78.0.2/24 dev vvpn-rt-lan2",
      "link set vvpn-rt-lan up",
      "link set vvpn-rt-lan2 up",
      "route add default via 10.77.0.1 dev vvpn-rt-lan metric 20",
      "route add default via 10.78.0.1 dev vvpn-rt-lan2 metric 10",
  };
  for (const char* step : setup) {
    ASSERT_EQ(ShellQuiet(in + step), 0) << step;
  }

  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  const std::string output = ShellOutput("ip netns exec " + ns + " env " + kChildFlag + "=1 '" +
                                         self + "' --gtest_filter='RoutesInNamespace.*'");
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

class RoutesInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InChild()) {
      GTEST_SKIP() << "runs only inside the namespace made by RoutesLinux";
    }
    // The gateway globals outlive a test, so they are cleared to stop one test from relying on the
    // lookup of another.
    const std::lock_guard<std::mutex> lock(gSplitTunnelMutex);
    gDefaultGatewayV4.clear();
    gDefaultGatewayIfIndex = 0;
  }

  static std::string RouteText(const std::string& prefix) {
    return ShellOutput("ip -4 route show table main " + prefix);
  }

  testing::TempServiceRoot root_;
  testing::FakeLogEnvironment env_{root_.dir().u16()};
  platform::ScopedPortOverride<platform::EnvironmentPort> envOverride_{env_};
};

TEST_F(RoutesInNamespace, GatewayAdapterAndResolverSeeTheKernel) {
  // The link is named in lower case, so this lookup has to ignore case.
  std::uint32_t lan = 0;
  ASSERT_TRUE(GetAdapterIfIndexByName(u"VVPN-RT-LAN", lan));
  EXPECT_EQ(lan, if_nametoindex(kLan));

  // No tunnel adapter here: the kernel's own choice (lowest metric) is the fallback.
  ASSERT_TRUE(GetDefaultGatewayIPv4_WinApi());
  EXPECT_EQ(gDefaultGatewayV4, u"10.78.0.1");
  EXPECT_EQ(gDefaultGatewayIfIndex, if_nametoindex(kLan2));

  // Excluding that interface leaves the metric-20 default route.
  ASSERT_TRUE(FindLanDefaultGatewayV4(if_nametoindex(kLan2)));
  EXPECT_EQ(gDefaultGatewayV4, u"10.77.0.1");
  EXPECT_EQ(gDefaultGatewayIfIndex, lan);

  const auto local = ResolveHostIPv4(u"localhost");
  EXPECT_NE(std::find(local.begin(), local.end(), u"127.0.0.1"), local.end());
}

TEST_F(RoutesInNamespace, HostRouteWithMetricFiveComesAndGoes) {
  ASSERT_TRUE(FindLanDefaultGatewayV4(if_nametoindex(kLan2)));
  const std::uint32_t lan = gDefaultGatewayIfIndex;

  ASSERT_TRUE(AddRouteV4_32(u"198.51.100.7", lan));
  EXPECT_NE(RouteText("198.51.100.7/32").find("via 10.77.0.1 dev vvpn-rt-lan proto 118 metric 5"),
            std::string::npos)
      << RouteText("198.51.100.7/32");
  std::vector<platform::ForwardRow> rows;
  ASSERT_EQ(platform::Routing().GetForwardTableV4(rows), 0u);
  // Counted so that a missing row and a duplicate both fail; the checks inside the loop alone
  // would pass with no match.
  int found = 0;
  for (const platform::ForwardRow& row : rows) {
    if (FormatIpv4Text(row.destination) == u"198.51.100.7" && row.prefixLength == 32) {
      ++found;
      EXPECT_EQ(row.metric, 5u);
      EXPECT_EQ(row.interfaceIndex, lan);
      EXPECT_EQ(FormatIpv4Text(row.nextHop), u"10.77.0.1");
      EXPECT_EQ(row.protocol, platform::kRouteProtocolNetMgmt);
    }
  }
  EXPECT_EQ(found, 1);

  // Present already: the kernel reports it exists and the row is written again.
  EXPECT_TRUE(AddRouteV4_32(u"198.51.100.7", lan));

  EXPECT_TRUE(DeleteRouteV4_32(u"198.51.100.7", lan));
  // ip prints nothing when no route matches, so empty text means the route has gone.
  EXPECT_EQ(RouteText("198.51.100.7/32"), "");
  EXPECT_TRUE(DeleteRouteV4_32(u"198.51.100.7", lan));  // gone is fine
}

TEST_F(RoutesInNamespace, RouteThroughAnotherInterfaceIsRewritten) {
  ASSERT_EQ(ShellQuiet("ip route add 198.51.100.8/32 via 10.78.0.1 dev vvpn-rt-lan2 metric 5"), 0);
  ASSERT_TRUE(FindLanDefaultGatewayV4(if_nametoindex(kLan2)));
  const std::uint32_t lan = gDefaultGatewayIfIndex;
  EXPECT_TRUE(AddRouteV4_32(u"198.51.100.8", lan));
  const std::string text = RouteText("198.51.100.8/32");
  EXPECT_NE(text.find("via 10.77.0.1 dev vvpn-rt-lan "), std::string::npos) << text;
  EXPECT_EQ(text.find("vvpn-rt-lan2"), std::string::npos) << text;
  EXPECT_TRUE(RemoveSplitTunnelRoutes({u"198.51.100.8"}));
  EXPECT_EQ(RouteText("198.51.100.8/32"), "");
}

TEST_F(RoutesInNamespace, ApplyAndRemoveAList) {
  const std::vector<std::u16string> list{u"192.0.2.10", u"192.0.2.0/24", u"0.0.0.0"};
  ASSERT_TRUE(ApplySplitTunnelRoutes(list));
  EXPECT_NE(RouteText("192.0.2.10/32").find("metric 5"), std::string::npos);
  EXPECT_NE(RouteText("192.0.2.0/32").find("metric 5"), std::string::npos);
  EXPECT_TRUE(RemoveSplitTunnelRoutes(list));
  EXPECT_EQ(RouteText("192.0.2.10/32"), "");
  EXPECT_EQ(RouteText("192.0.2.0/32"), "");
  // The default routes of the namespace are untouched.
  EXPECT_NE(RouteText("default").find("10.77.0.1"), std::string::npos);
}

TEST_F(RoutesInNamespace, LeftoverSweepTakesOnlyThisServicesRoutes) {
  ASSERT_TRUE(FindLanDefaultGatewayV4(if_nametoindex(kLan2)));
  ASSERT_TRUE(AddRouteV4_32(u"198.51.100.20", gDefaultGatewayIfIndex));
  ASSERT_EQ(ShellQuiet("ip route add 198.51.100.21/32 via 10.77.0.1 dev vvpn-rt-lan proto static"),
            0);
  std::vector<platform::ForwardRow> rows;
  ASSERT_EQ(platform::Routing().GetForwardTableV4(rows), 0u);
  for (const platform::ForwardRow& row : rows) {
    const std::u16string dst = FormatIpv4Text(row.destination);
    if (dst == u"198.51.100.20" || dst == u"198.51.100.21") {
      EXPECT_EQ(row.ownedByService, dst == u"198.51.100.20") << std::string(dst.begin(), dst.end());
    }
  }
  RemoveLeftoverSplitTunnelRoutes();
  EXPECT_EQ(RouteText("198.51.100.20/32"), "");
  EXPECT_NE(RouteText("198.51.100.21/32").find("proto static"), std::string::npos);
  EXPECT_NE(RouteText("default").find("10.77.0.1"), std::string::npos);
  ASSERT_EQ(ShellQuiet("ip route del 198.51.100.21/32"), 0);
}

}  // namespace
}  // namespace veltvpn
