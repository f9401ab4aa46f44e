// A real tunnel: the install tool, the service-manager backend and the wg
// queries inside a network namespace, against a wireguard-go peer in a second
// one. The outer test builds both namespaces and runs this program inside the
// client one (ip netns exec, which also gives it its own /etc/wireguard and
// /etc/resolv.conf from /etc/netns/<ns>/); only the child suite runs there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/paths.h"
#include "platform/scm.h"
#include "support/log_capture.h"
#include "support/run_tool.h"
#include "support/service_manager_contract.h"
#include "support/temp_dir.h"
#include "tunnel/process_runner.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/wg_queries.h"
#include "tunnel/wg_tools.h"

namespace veltvpn {
namespace {

constexpr const char* kChildFlag = "VV7_TUNNEL_IN_NETNS";
constexpr const char* kOriginalResolv = "nameserver 192.0.2.53\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only here
  return v == nullptr ? std::string() : std::string(v);
}

bool InChild() { return Env(kChildFlag) == "1"; }

// Commands are built from constants of this file, the pid and generated keys only.
using testing::ShellOutput;
using testing::ShellQuiet;

bool BlockTableExists() { return ShellQuiet("nft list table inet veltvpn_untunneled") == 0; }

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Both namespaces, the server interface (which ends its wireguard-go) and the
// per-namespace /etc folders go, however the test ends.
class LabGuard {
 public:
  LabGuard(std::string client, std::string server, std::string serverIf)
      : client_(std::move(client)), server_(std::move(server)), serverIf_(std::move(serverIf)) {}
  ~LabGuard() {
    ShellQuiet("ip -n " + server_ + " link del " + serverIf_);
    ShellQuiet("ip netns del " + client_);
    ShellQuiet("ip netns del " + server_);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + client_, ec);
    std::filesystem::remove_all("/etc/netns/" + server_, ec);
  }
  LabGuard(const LabGuard&) = delete;
  LabGuard& operator=(const LabGuard&) = delete;

 private:
  std::string client_;
  std::string server_;
  std::string serverIf_;
};

TEST(TunnelLinux, InstallHandshakeTransferAndUninstallInANamespace) {
  if (InChild()) {
    GTEST_SKIP() << "outer driver; running inside the namespace already";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for network namespaces and tunnels";
  }
  for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/wg-quick"}) {
    if (!std::filesystem::exists(tool)) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
  }
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string client = "vv7c" + id;
  const std::string server = "vv7s" + id;
  const std::string tunnel = "vv7t" + id;
  const std::string extra = "vv7x" + id;
  const std::string serverIf = "vv7p" + id;
  ShellQuiet("ip netns del " + client);
  ShellQuiet("ip netns del " + server);
  if (ShellQuiet("ip netns add " + client) != 0 || ShellQuiet("ip netns add " + server) != 0) {
    ShellQuiet("ip netns del " + client);
    GTEST_SKIP() << "cannot create network namespaces (needs root / CAP_SYS_ADMIN and iproute2)";
  }
  const LabGuard guard(client, server, serverIf);

  const std::string c = "ip -n " + client + " ";
  const std::string s = "ip -n " + server + " ";
  const std::vector<std::string> setup = {
      c + "link set lo up",
      s + "link set lo up",
      c + "link add vv7a" + id + " type veth peer name vv7b" + id + " netns " + server,
      c + "addr add 10.77.7.1/24 dev vv7a" + id,
      s + "addr add 10.77.7.2/24 dev vv7b" + id,
      c + "link set vv7a" + id + " up",
      s + "link set vv7b" + id + " up",
  };
  for (const std::string& step : setup) {
    ASSERT_EQ(ShellQuiet(step), 0) << step;
  }

  const testing::TempDir dir;
  const std::string clientKey = Trimmed(ShellOutput("wg genkey"));
  const std::string serverKey = Trimmed(ShellOutput("wg genkey"));
  const std::string clientPub = Trimmed(ShellOutput("echo " + clientKey + " | wg pubkey"));
  const std::string serverPub = Trimmed(ShellOutput("echo " + serverKey + " | wg pubkey"));
  ASSERT_EQ(serverPub.size(), 44u) << serverPub;
  testing::WriteAll(dir.path() / "server.key", serverKey + "\n");

  // The peer: wireguard-go in the server namespace, on a port other than 51820
  // so the tunnel's own traffic is not let out by that port by accident.
  const std::string inServer = "ip netns exec " + server + " ";
  ASSERT_EQ(ShellQuiet(inServer + "wireguard-go " + serverIf), 0);
  ASSERT_EQ(ShellQuiet(inServer + "wg set " + serverIf + " private-key " +
                       (dir.path() / "server.key").string() + " listen-port 51999 peer " +
                       clientPub + " allowed-ips 10.99.7.2/32"),
            0);
  ASSERT_EQ(ShellQuiet(s + "addr add 10.99.7.1/24 dev " + serverIf), 0);
  ASSERT_EQ(ShellQuiet(s + "link set " + serverIf + " up"), 0);

  // The client namespace's own /etc/wireguard and /etc/resolv.conf; ip netns
  // exec mounts them over the host's, whose /etc/wireguard must exist for that.
  std::filesystem::create_directories("/etc/wireguard");
  std::filesystem::create_directories("/etc/netns/" + client + "/wireguard");
  std::filesystem::permissions("/etc/netns/" + client + "/wireguard",
                               std::filesystem::perms::owner_all);
  testing::WriteAll("/etc/netns/" + client + "/resolv.conf", kOriginalResolv);

  const std::string conf = (dir.path() / (tunnel + ".conf")).string();
  testing::WriteAll(conf, "[Interface]\r\nPrivateKey = " + clientKey +
                              "\r\nAddress = 10.99.7.2/32\r\nDNS = 10.99.7.1, corp.example\r\n"
                              "\r\n[Peer]\r\nPublicKey = " +
                              serverPub +
                              "\r\nAllowedIPs = 10.99.7.0/24\r\nEndpoint = 10.77.7.2:51999\r\n"
                              "PersistentKeepalive = 25\r\n");

  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  const std::string output =
      ShellOutput("ip netns exec " + client + " env " + kChildFlag + "=1 VV7_TUNNEL=" + tunnel +
                  " VV7_EXTRA=" + extra + " VV7_CONF='" + conf + "' '" + self +
                  "' --gtest_filter='TunnelInNamespace.*:InNamespace/ServiceManagerContract/*'");
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  EXPECT_NE(output.find("[       OK ] InNamespace/ServiceManagerContract/0."), std::string::npos)
      << output;
  EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/" + tunnel + ".sock"));
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/" + extra + ".sock"));
}

class TunnelInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, which matters because the body installs
    // tunnels and changes /etc in whatever namespace it finds itself.
    if (!InChild()) {
      GTEST_SKIP() << "runs only inside the namespace made by TunnelLinux";
    }
    config::Paths paths = config::ActivePaths();
    paths.wireguardExe = Utf8ToWide(VELTVPN_WIREGUARD_TOOL);
    paths_ = std::make_unique<config::ScopedPathsForTesting>(paths);
  }

  static std::string Wg(const std::string& args) { return Trimmed(ShellOutput("wg " + args)); }

  testing::LogCapture log_;
  std::unique_ptr<config::ScopedPathsForTesting> paths_;
  // Members are initialised in this order, so tunnel_ has to come before tunnel16_, which is
  // converted from it. The full-tunnel child is not passed VV7_EXTRA and does not use extra_.
  const std::string tunnel_ = Env("VV7_TUNNEL");
  const std::u16string tunnel16_ = Utf8ToWide(tunnel_);
  const std::string extra_ = Env("VV7_EXTRA");
};

// The service-manager contract on the Linux backend, in the driver's client
// namespace: a tunnel service of a peer that never answers, which wg-quick
// brings up and down all the same.
class LinuxServiceManagerBackend {
 public:
  std::string Unavailable() const {
    return InChild() ? std::string() : "runs only inside the namespace made by TunnelLinux";
  }
  platform::ServiceManagerPort& Manager() { return platform::NativeServiceManager(); }
  std::u16string InstallStopped() {
    const std::string key = Trimmed(ShellOutput("wg genkey"));
    const std::string peer = Trimmed(ShellOutput("wg genkey | wg pubkey"));
    testing::WriteAll("/etc/wireguard/" + name_ + ".conf",
                      "[Interface]\nPrivateKey = " + key + "\nAddress = 10.99.9.2/32\n\n[Peer]\n" +
                          "PublicKey = " + peer +
                          "\nAllowedIPs = 10.99.9.0/24\nEndpoint = 10.77.7.2:51998\n");
    return u"WireGuardTunnel$" + Utf8ToWide(name_);
  }
  void Uninstall(const std::u16string& /*name*/) {
    if (::if_nametoindex(name_.c_str()) != 0) {
      ShellQuiet("wg-quick down /etc/wireguard/" + name_ + ".conf");
    }
    std::filesystem::remove("/etc/wireguard/" + name_ + ".conf");
  }

 private:
  std::string name_ = Env("VV7_TUNNEL") + "c";
};

}  // namespace
}  // namespace veltvpn

namespace veltvpn::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(InNamespace, ServiceManagerContract,
                               ::veltvpn::LinuxServiceManagerBackend);
}  // namespace veltvpn::testing

namespace veltvpn {
namespace {

TEST_F(TunnelInNamespace, TheTunnelServiceLifeCycle) {
  EXPECT_FALSE(TunnelServiceExists(tunnel16_));
  EXPECT_TRUE(StopTunnelService(tunnel16_, 8000)) << "nothing to stop";

  std::uint32_t code = 1;
  std::u16string out;
  std::u16string err;
  ASSERT_TRUE(RunProcessCaptured(
      WireguardExePath(), InstallTunnelServiceArgs(Utf8ToWide(Env("VV7_CONF"))), code, out, err));
  ASSERT_EQ(code, 0u) << WideToUtf8(out) << WideToUtf8(err);
  EXPECT_TRUE(TunnelServiceExists(tunnel16_));
  EXPECT_TRUE(IsTunnelServiceRunning(tunnel16_));
  EXPECT_EQ(Wg("show " + tunnel_ + " fwmark"), "0xca6c");
  EXPECT_FALSE(BlockTableExists()) << "a tunnel of some routes only blocks nothing";
  EXPECT_EQ(
      testing::ReadAll("/etc/resolv.conf").find("nameserver 10.99.7.1\n") != std::string::npos,
      true)
      << testing::ReadAll("/etc/resolv.conf");
  EXPECT_NE(testing::ReadAll("/etc/resolv.conf").find("search corp.example"), std::string::npos);

  EXPECT_TRUE(RestartTunnelService(tunnel16_));
  EXPECT_TRUE(IsTunnelServiceRunning(tunnel16_));
  EXPECT_EQ(Wg("show " + tunnel_ + " fwmark"), "0xca6c") << "the mark is set on every start";

  EXPECT_TRUE(WgHandshakeSeen(tunnel16_)) << log_.Raw();
  EXPECT_EQ(ShellQuiet("ping -c 3 -i 0.2 -W 2 10.99.7.1"), 0);
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  ASSERT_TRUE(WgGetRxTxBytes(tunnel16_, rx, tx)) << log_.Raw();
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);

  // Another running WireGuard tunnel is stopped, ours stays.
  ASSERT_EQ(ShellQuiet("wireguard-go " + extra_), 0);
  ASSERT_EQ(ShellQuiet("ip link set " + extra_ + " up"), 0);
  EnforceSingleTunnel(tunnel16_);
  EXPECT_TRUE(log_.Contains(
      "Single-tunnel invariant: stopping extra tunnel service: WireGuardTunnel$" + extra_));
  EXPECT_EQ(::if_nametoindex(extra_.c_str()), 0u);
  EXPECT_TRUE(IsTunnelServiceRunning(tunnel16_));

  EXPECT_TRUE(UninstallTunnelService(tunnel16_)) << log_.Raw();
  EXPECT_FALSE(TunnelServiceExists(tunnel16_));
  EXPECT_EQ(::if_nametoindex(tunnel_.c_str()), 0u) << "no interface left behind";
  EXPECT_EQ(testing::ReadAll("/etc/resolv.conf"), kOriginalResolv);
  EXPECT_TRUE(std::filesystem::is_empty("/etc/wireguard"));

  // A private key never reaches the log.
  EXPECT_EQ(log_.Raw().find("PrivateKey"), std::string::npos);
}

// A full tunnel to a peer that never answers (nothing listens at the endpoint):
// while it is up only the tunnel, its own UDP, the bypass hosts and the DNS to
// its own servers leave the namespace; down takes the block away again.
TEST(TunnelLinux, AFullTunnelBlocksWhatLeavesOutsideItUntilDown) {
  if (InChild()) {
    GTEST_SKIP() << "outer driver; running inside the namespace already";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for network namespaces and tunnels";
  }
  for (const char* tool :
       {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/wg-quick", "/usr/sbin/nft"}) {
    if (!std::filesystem::exists(tool)) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
    }
  }
  const std::string id = std::to_string(::getpid() % 100000);
  const std::string client = "vv11bc" + id;
  const std::string lan = "vv11bl" + id;
  const std::string tunnel = "vv11bt" + id;
  ShellQuiet("ip netns del " + client);
  ShellQuiet("ip netns del " + lan);
  if (ShellQuiet("ip netns add " + client) != 0 || ShellQuiet("ip netns add " + lan) != 0) {
    ShellQuiet("ip netns del " + client);
    GTEST_SKIP() << "cannot create network namespaces (needs root / CAP_SYS_ADMIN and iproute2)";
  }
  const LabGuard guard(client, lan, "vv11bn" + id);
  const std::string c = "ip -n " + client + " ";
  const std::vector<std::string> setup = {
      c + "link set lo up",
      c + "link add vv11ba" + id + " type veth peer name vv11bb" + id + " netns " + lan,
      c + "addr add 10.77.8.1/24 dev vv11ba" + id,
      c + "addr add fd77:8::1/64 dev vv11ba" + id + " nodad",
      c + "link set vv11ba" + id + " up",
      c + "route add 203.0.113.9/32 via 10.77.8.254",
      "ip -n " + lan + " link set vv11bb" + id + " up",
  };
  for (const std::string& step : setup) {
    ASSERT_EQ(ShellQuiet(step), 0) << step;
  }
  std::filesystem::create_directories("/etc/wireguard");
  std::filesystem::create_directories("/etc/netns/" + client + "/wireguard");
  std::filesystem::permissions("/etc/netns/" + client + "/wireguard",
                               std::filesystem::perms::owner_all);
  testing::WriteAll("/etc/netns/" + client + "/resolv.conf", kOriginalResolv);

  const testing::TempDir dir;
  const std::string peerPub = Trimmed(ShellOutput("wg genkey | wg pubkey"));
  ASSERT_EQ(peerPub.size(), 44u) << peerPub;
  const std::string conf = (dir.path() / (tunnel + ".conf")).string();
  testing::WriteAll(conf, "[Interface]\nPrivateKey = " + Trimmed(ShellOutput("wg genkey")) +
                              "\nAddress = 10.99.8.2/32, fd99:8::2/128\nDNS = 10.77.8.53\n\n"
                              "[Peer]\nPublicKey = " +
                              peerPub +
                              "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 10.77.8.2:51999\n");
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec);
  const std::string output = ShellOutput("ip netns exec " + client + " env " + kChildFlag +
                                         "=1 VV7_TUNNEL=" + tunnel + " VV7_CONF='" + conf + "' '" +
                                         self + "' --gtest_filter='UntunneledInNamespace.*'");
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/" + tunnel + ".sock"));
}

// 0 when the datagram got past the filters, else the errno (EPERM: dropped).
int SendUdp(const std::string& address, std::uint16_t port) {
  sockaddr_storage to{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);   // NOLINT: the socket API's own layout
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);  // NOLINT: the socket API's own layout
  // The address family follows from which parse succeeds: IPv4 is tried first, then IPv6, and text
  // that is neither gives EINVAL.
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return EINVAL;
  }
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return errno;
  }
  const char byte = 'x';
  // Success means that the local kernel accepted the datagram, not that it arrived, so a send into
  // a tunnel with a silent peer gives 0.
  const bool sent =
      ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), length) == 1;  // NOLINT
  // Saved before close, which may change errno.
  const int error = sent ? 0 : errno;
  ::close(fd);
  return error;
}

class UntunneledInNamespace : public TunnelInNamespace {
 protected:
  bool Tool(const std::u16string& args) {
    std::uint32_t code = 1;
    std::u16string out;
    std::u16string err;
    // ran is tested besides the code because the runner sets the code to 0 when it can't launch
    // the program. The result is returned so that the caller can stop with ASSERT_TRUE, which a
    // function returning bool can't use itself.
    const bool ran = RunProcessCaptured(WireguardExePath(), args, code, out, err);
    EXPECT_EQ(code, 0u) << WideToUtf8(out) << WideToUtf8(err);
    return ran && code == 0;
  }
};

TEST_F(UntunneledInNamespace, OnlyTheTunnelAndItsDnsLeaveAndDownOpensAgain) {
  for (const bool linkGoneFirst : {false, true}) {
    SCOPED_TRACE(linkGoneFirst ? "interface deleted before down" : "plain down");
    ASSERT_TRUE(Tool(InstallTunnelServiceArgs(Utf8ToWide(Env("VV7_CONF")))));
    ASSERT_TRUE(BlockTableExists());
    struct Send {
      const char* address;
      std::uint16_t port;
      int error;
    };
    for (const Send& send : std::vector<Send>{
             {"10.77.8.2", 9, EPERM},    // a LAN host
             {"fd77:8::2", 9, EPERM},    // a LAN host over IPv6
             {"10.77.8.2", 53, EPERM},   // DNS, not to the tunnel's server
             {"10.77.8.53", 53, 0},      // DNS to the tunnel's server
             {"10.77.8.53", 80, EPERM},  // the DNS server, another port
             {"203.0.113.9", 9, 0},      // a bypass host, routed over the LAN
             {"198.51.100.7", 9, 0},     // into the tunnel
             {"2001:db8:77::7", 9, 0},   // into the tunnel over IPv6
             {"127.0.0.1", 9, 0},        // loopback
         }) {
      EXPECT_EQ(SendUdp(send.address, send.port), send.error) << send.address << ":" << send.port;
    }
    if (linkGoneFirst) {
      ASSERT_EQ(ShellQuiet("ip link del " + tunnel_), 0);
    }
    ASSERT_TRUE(Tool(u"/uninstalltunnelservice " + tunnel16_));
    EXPECT_FALSE(BlockTableExists());
    EXPECT_EQ(SendUdp("10.77.8.2", 9), 0);
  }
}

// A block table an earlier up left behind (a crash before its down) is replaced
// whole, in the same transaction: none of its rules outlives it. The mark
// wg-quick gives a full tunnel is the one the block lets out.
TEST_F(UntunneledInNamespace, AnUpReplacesATableLeftBehind) {
  ASSERT_EQ(ShellQuiet("nft -f - <<'EOF'\n"
                       "add table inet veltvpn_untunneled { comment \"tunnel old\" ; }\n"
                       "add chain inet veltvpn_untunneled output { type filter hook output "
                       "priority 0 ; policy accept ; }\n"
                       "add rule inet veltvpn_untunneled output ip daddr 10.77.8.2 accept\n"
                       "EOF"),
            0);
  ASSERT_TRUE(Tool(InstallTunnelServiceArgs(Utf8ToWide(Env("VV7_CONF")))));
  const std::string table = ShellOutput("nft list table inet veltvpn_untunneled");
  EXPECT_NE(table.find("tunnel " + tunnel_), std::string::npos) << table;
  EXPECT_EQ(table.find("tunnel old"), std::string::npos) << table;
  EXPECT_EQ(SendUdp("10.77.8.2", 9), EPERM) << "the old table's permit is gone";
  EXPECT_EQ(SendUdp("198.51.100.7", 9), 0);
  EXPECT_EQ(Wg("show " + tunnel_ + " fwmark"), "0xca6c");
  ASSERT_TRUE(Tool(u"/uninstalltunnelservice " + tunnel16_));
  EXPECT_FALSE(BlockTableExists());
}

// Two downs at once (the control API's Disconnect and the worker's teardown
// both stop the tunnel) take turns. Racing, the one that found the interface
// gone stopped before wg-quick's own firewall table went, and every later up
// added another copy of its rules to it.
TEST_F(UntunneledInNamespace, DownsAtOnceLeaveNoFirewallTableBehind) {
  const std::string wgQuickTable = "nft list table ip wg-quick-" + tunnel_;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(Tool(InstallTunnelServiceArgs(Utf8ToWide(Env("VV7_CONF")))));
    ASSERT_EQ(ShellQuiet(wgQuickTable), 0) << "wg-quick gives a full tunnel a table of its own";
    std::vector<std::thread> downs;
    downs.emplace_back([&] { (void)StopTunnelService(tunnel16_, 8000); });
    for (int i = 0; i < 2; ++i) {
      downs.emplace_back([&] {
        std::uint32_t code = 0;
        std::u16string out;
        std::u16string err;
        (void)RunProcessCaptured(WireguardExePath(), u"/uninstalltunnelservice " + tunnel16_, code,
                                 out, err);
      });
    }
    for (std::thread& down : downs) {
      down.join();
    }
    EXPECT_NE(ShellQuiet(wgQuickTable), 0) << ShellOutput(wgQuickTable);
    EXPECT_EQ(::if_nametoindex(tunnel_.c_str()), 0u);
    EXPECT_FALSE(BlockTableExists());
    EXPECT_FALSE(TunnelServiceExists(tunnel16_));
  }
}

// A tunnel that cannot come up leaves nothing: neither its installed
// configuration nor, when the failure came after the block, the block table.
TEST_F(UntunneledInNamespace, AFailedUpLeavesNoConfigurationAndNoBlock) {
  const testing::TempDir dir;
  const std::string broken = tunnel_ + "k";
  const std::string brokenConf = (dir.path() / (broken + ".conf")).string();
  testing::WriteAll(brokenConf,
                    "[Interface]\nPrivateKey = not-a-key\nAddress = 10.99.8.3/32\n\n"
                    "[Peer]\nPublicKey = not-a-key\nAllowedIPs = 0.0.0.0/0\n");
  // A folder where the saved copy of resolv.conf must go: the DNS step, the
  // last one, fails after the block table is in place.
  const std::string savedTemp = "/etc/wireguard/" + tunnel_ + ".conf.resolv.tmp";
  std::filesystem::create_directories(savedTemp);
  struct Case {
    const char* name;
    std::string conf;
    std::string tunnel;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"wg-quick up fails", brokenConf, broken, ": exit code "},
           {"the DNS fails after the block", Env("VV7_CONF"), tunnel_,
            "cannot save /etc/resolv.conf"},
       }) {
    SCOPED_TRACE(c.name);
    std::uint32_t code = 0;
    std::u16string out;
    std::u16string err;
    ASSERT_TRUE(RunProcessCaptured(WireguardExePath(), InstallTunnelServiceArgs(Utf8ToWide(c.conf)),
                                   code, out, err));
    EXPECT_EQ(code, 1u);
    EXPECT_NE(WideToUtf8(err).find(c.reason), std::string::npos) << WideToUtf8(err);
    EXPECT_FALSE(std::filesystem::exists("/etc/wireguard/" + c.tunnel + ".conf"));
    EXPECT_FALSE(std::filesystem::exists("/etc/wireguard/" + c.tunnel + ".conf.dns"));
    EXPECT_EQ(::if_nametoindex(c.tunnel.c_str()), 0u);
    EXPECT_FALSE(BlockTableExists());
    EXPECT_EQ(testing::ReadAll("/etc/resolv.conf"), kOriginalResolv);
  }
  std::filesystem::remove_all(savedTemp);
}

// The block belongs to the tunnel that made it: taking another one down
// (installed, never up) leaves it.
TEST_F(UntunneledInNamespace, DownOfAnotherTunnelKeepsTheBlock) {
  ASSERT_TRUE(Tool(InstallTunnelServiceArgs(Utf8ToWide(Env("VV7_CONF")))));
  ASSERT_TRUE(BlockTableExists());
  const std::string other = tunnel_ + "o";
  testing::WriteAll("/etc/wireguard/" + other + ".conf", "[Interface]\n");
  EXPECT_TRUE(Tool(u"/uninstalltunnelservice " + Utf8ToWide(other)));
  EXPECT_TRUE(BlockTableExists()) << "another tunnel's down removed this tunnel's block";
  EXPECT_EQ(SendUdp("10.77.8.2", 9), EPERM);
  ASSERT_TRUE(Tool(u"/uninstalltunnelservice " + tunnel16_));
  EXPECT_FALSE(BlockTableExists());
}

}  // namespace
}  // namespace veltvpn
