// The kill switch on the real kernel, inside network namespaces of the test's own:
// the service's side ("k") and a peer ("p") joined by a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "config/paths.h"
#include "controlplane/https_base_url.h"
#include "controlplane/text.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_split_allowlist.h"
#include "platform/filter.h"
#include "platform/linux/filter_nftables_run.h"
#include "platform/resolve.h"
#include "sim/sim_resolver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace veltvpn::testing {
namespace {

int RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (std::string& a : store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a tool and gives its standard output.
std::string ToolOutput(const std::vector<std::string>& args) {
  platform::NftRunResult result;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (platform::RunProgram(args[0], rest, "", 10000, result) != 0) {
    return {};
  }
  return result.out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An IPv4 or IPv6 socket address, by the text's form.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  Address(const char* ip, std::uint16_t port) {
    if (std::string(ip).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      // A link-local address names its link after a '%'.
      const std::string text(ip);
      const std::size_t scope = text.find('%');
      inet_pton(AF_INET6, text.substr(0, scope).c_str(), &a->sin6_addr);
      if (scope != std::string::npos) {
        a->sin6_scope_id = if_nametoindex(text.substr(scope + 1).c_str());
      }
      length = sizeof *a;
      family = AF_INET6;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a->sin_addr);
      length = sizeof *a;
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

int Bound(int type, const char* ip, std::uint16_t port) {
  const Address a(ip, port);
  const int fd = socket(a.family, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, a.get(), a.length) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A new outbound connection: true when the handshake completes within the bound.
bool TcpConnects(const char* ip, std::uint16_t port) {
  const Address a(ip, port);
  const Fd fd(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), a.get(), a.length) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  if (poll(&p, 1, 2000) != 1) {
    return false;
  }
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0;
}

// From sourcePort when it is not 0.
bool UdpDelivers(const char* ip, std::uint16_t port, int receiver, const char* sourceIp = nullptr,
                 std::uint16_t sourcePort = 0) {
  const Address a(ip, port);
  const Fd fd(socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sourceIp != nullptr) {
    const Address from(sourceIp, sourcePort);
    if (bind(fd.get(), from.get(), from.length) != 0) {
      return false;
    }
  }
  const char payload[] = "ks";
  sendto(fd.get(), payload, sizeof payload, 0, a.get(), a.length);
  pollfd p{receiver, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) {
    return false;
  }
  char buffer[16];
  return recv(receiver, buffer, sizeof buffer, 0) > 0;
}

// An ICMPv6 echo request and its reply within the bound.
bool Ping6(const char* ip) {
  const Fd fd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  icmp6_filter filter{};
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  setsockopt(fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  icmp6_hdr request{};
  request.icmp6_type = ICMP6_ECHO_REQUEST;
  request.icmp6_id = htons(0x6b73);
  request.icmp6_seq = htons(1);
  const Address a(ip, 0);
  if (sendto(fd.get(), &request, sizeof request, 0, a.get(), a.length) < 0) {
    return false;
  }
  pollfd p{fd.get(), POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) {
    return false;
  }
  icmp6_hdr reply{};
  return recv(fd.get(), &reply, sizeof reply, 0) > 0 && reply.icmp6_type == ICMP6_ECHO_REPLY;
}

bool TableExists() {
  platform::NftRunResult result;
  return platform::RunNft({"list", "tables"}, "", result) == 0 &&
         result.out.find("table inet veltvpn") != std::string::npos;
}

class NftKillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to create network namespaces";
    }
    if (access(platform::kNftPath, X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0) {
      GTEST_SKIP() << "nft or ip is missing";
    }
    // Link names stay within IFNAMSIZ.
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%04x", static_cast<unsigned>(getpid()) & 0xFFFFu);
    k_ = std::string("vvpn-ksf-") + std::to_string(getpid()) + "-k";
    p_ = std::string("vvpn-ksf-") + std::to_string(getpid()) + "-p";
    vethK_ = std::string("vvpn-ksf-") + suffix + "a";
    vethP_ = std::string("vvpn-ksf-") + suffix + "b";
    tunnel_ = std::string("vvpn-ksf-") + suffix + "w";
    if (RunTool({"/usr/sbin/ip", "netns", "add", k_}) != 0) {
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    madeK_ = true;
    ASSERT_EQ(RunTool({"/usr/sbin/ip", "netns", "add", p_}), 0);
    madeP_ = true;
    const std::string ip = "/usr/sbin/ip";
    // The LAN (192.0.2.0/24, 2001:db8:5::/64) and a stand-in tunnel (10.99.0.0/24,
    // fd00:99::/64), each a veth pair from k to p.
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {ip, "link", "add", vethK_, "netns", k_, "type", "veth", "peer", "name", vethP_,
              "netns", p_},
             {ip, "link", "add", tunnel_, "netns", k_, "type", "veth", "peer", "name",
              tunnel_ + "x", "netns", p_},
             {ip, "-n", k_, "addr", "add", "192.0.2.1/24", "dev", vethK_},
             {ip, "-n", k_, "addr", "add", "2001:db8:5::1/64", "dev", vethK_, "nodad"},
             {ip, "-n", k_, "addr", "add", "fe80::1/64", "dev", vethK_, "nodad"},
             {ip, "-n", k_, "link", "set", vethK_, "up"},
             {ip, "-n", k_, "link", "set", "lo", "up"},
             {ip, "-n", k_, "addr", "add", "10.99.0.1/24", "dev", tunnel_},
             {ip, "-n", k_, "addr", "add", "fd00:99::1/64", "dev", tunnel_, "nodad"},
             {ip, "-n", k_, "link", "set", tunnel_, "up"},
             {ip, "-n", p_, "addr", "add", "192.0.2.2/24", "dev", vethP_},
             {ip, "-n", p_, "addr", "add", "192.0.2.3/24", "dev", vethP_},
             {ip, "-n", p_, "addr", "add", "192.0.2.4/24", "dev", vethP_},
             {ip, "-n", p_, "addr", "add", "2001:db8:5::2/64", "dev", vethP_, "nodad"},
             {ip, "-n", p_, "addr", "add", "fe80::2/64", "dev", vethP_, "nodad"},
             {ip, "-n", p_, "link", "set", vethP_, "up"},
             {ip, "-n", p_, "addr", "add", "10.99.0.2/24", "dev", tunnel_ + "x"},
             {ip, "-n", p_, "addr", "add", "fd00:99::2/64", "dev", tunnel_ + "x", "nodad"},
             {ip, "-n", p_, "link", "set", tunnel_ + "x", "up"},
             {ip, "-n", p_, "link", "set", "lo", "up"}}) {
      ASSERT_EQ(RunTool(cmd), 0) << cmd[1] << " " << cmd[2] << " " << cmd[3] << " " << cmd[4];
    }
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);

    ASSERT_TRUE(Enter(p_));
    for (const char* peer : {"192.0.2.2", "192.0.2.3"}) {
      tcp_.push_back(Bound(SOCK_STREAM, peer, 18080));
      udp_.push_back(Bound(SOCK_DGRAM, peer, 19999));
    }
    tcp_.push_back(Bound(SOCK_STREAM, "2001:db8:5::2", 18080));
    udp_.push_back(Bound(SOCK_DGRAM, "2001:db8:5::2", 19999));
    tcp_.push_back(Bound(SOCK_STREAM, "10.99.0.2", 18080));
    tcp_.push_back(Bound(SOCK_STREAM, "fd00:99::2", 18080));
    udp_.push_back(Bound(SOCK_DGRAM, "192.0.2.2", 67));
    tcp_.push_back(Bound(SOCK_STREAM, "192.0.2.4", 18080));
    ASSERT_TRUE(Enter(k_));
    loopback_.push_back(Bound(SOCK_STREAM, "127.0.0.1", 18081));
    loopback_.push_back(Bound(SOCK_STREAM, "127.0.1.1", 18082));
    loopback_.push_back(Bound(SOCK_STREAM, "192.0.2.1", 18083));
    loopback_.push_back(Bound(SOCK_STREAM, "2001:db8:5::1", 18084));
    vethKIndex_ = if_nametoindex(vethK_.c_str());
    ASSERT_NE(vethKIndex_, 0u);
    for (const std::vector<int>* fds : {&tcp_, &udp_, &loopback_}) {
      for (const int fd : *fds) {
        ASSERT_GE(fd, 0);
      }
    }
    tunnelIndex_ = if_nametoindex(tunnel_.c_str());
    ASSERT_NE(tunnelIndex_, 0u);

    // The service under test: paths and log in a temp dir, the CP host at .3.
    config::Paths paths = config::PathsUnderRoot(dir_.Child(u"data"));
    paths.wireguardExe = dir_.Child(u"wireguard");
    WriteAll(std::filesystem::path(paths.wireguardExe), "");
    pathScope_ = std::make_unique<config::ScopedPathsForTesting>(paths);
    HttpsBaseUrl url;
    ASSERT_TRUE(ParseHttpsBaseUrl(config::kDefaultCpBaseUrl, url));
    resolver_.SetAnswer(url.host, {u"192.0.2.3"});
    resolverScope_ =
        std::make_unique<platform::ScopedPortOverride<platform::ResolverPort>>(resolver_);
  }

  void TearDown() override {
    resolverScope_.reset();
    pathScope_.reset();
    for (const int fd : tcp_) {
      if (fd >= 0) close(fd);
    }
    for (const int fd : udp_) {
      if (fd >= 0) close(fd);
    }
    for (const int fd : loopback_) {
      if (fd >= 0) close(fd);
    }
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    // Deleting the namespaces takes the veth pairs (and a table left in k) with them.
    if (madeK_) {
      RunTool({"/usr/sbin/ip", "netns", "del", k_});
    }
    if (madeP_) {
      RunTool({"/usr/sbin/ip", "netns", "del", p_});
    }
  }

  static bool Enter(const std::string& name) {
    const Fd fd(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && setns(fd.get(), CLONE_NEWNET) == 0;
  }

  std::string k_, p_, vethK_, vethP_, tunnel_;
  bool madeK_ = false;
  bool madeP_ = false;
  int home_ = -1;
  std::vector<int> tcp_;
  std::vector<int> udp_;
  std::vector<int> loopback_;
  unsigned tunnelIndex_ = 0;
  unsigned vethKIndex_ = 0;
  TempDir dir_;
  FakeLogEnvironment logEnv_{dir_.u16()};
  platform::ScopedPortOverride<platform::EnvironmentPort> logEnvScope_{logEnv_};
  sim::SimResolver resolver_;
  std::unique_ptr<config::ScopedPathsForTesting> pathScope_;
  std::unique_ptr<platform::ScopedPortOverride<platform::ResolverPort>> resolverScope_;
};

TEST_F(NftKillSwitchTest, BaselineBlocksWhatItDoesNotPermitAndRemovalOpensAgain) {
  ASSERT_TRUE(TcpConnects("192.0.2.2", 18080)) << "the lab itself does not connect";
  ASSERT_TRUE(UdpDelivers("192.0.2.2", 19999, udp_[0]));

  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  EXPECT_FALSE(UdpDelivers("192.0.2.2", 19999, udp_[0]));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080)) << "pinned control plane";
  EXPECT_TRUE(UdpDelivers("192.0.2.3", 19999, udp_[1]));
  EXPECT_TRUE(TcpConnects("127.0.0.1", 18081)) << "loopback";

  // The bypass permits land above the block, and a second update replaces them.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.2"}));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.2"}));
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({}));
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080));

  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(RemoveAllWfpObjects()) << "removing twice is fine";
}

TEST_F(NftKillSwitchTest, RefusedBaselineLeavesNoTable) {
  EXPECT_FALSE(EnableFailClosedBaseline(u"192.0.2.3", 0));
  // Provider and sublayer are added outside the transaction, as on the platform.
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
}

TEST_F(NftKillSwitchTest, Ipv6OutboundIsBlockedAndComesBack) {
  ASSERT_TRUE(TcpConnects("2001:db8:5::2", 18080)) << "the lab itself does not connect";
  ASSERT_TRUE(UdpDelivers("2001:db8:5::2", 19999, udp_[2]));
  ASSERT_TRUE(Ping6("2001:db8:5::2"));

  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_FALSE(TcpConnects("2001:db8:5::2", 18080));
  EXPECT_FALSE(UdpDelivers("2001:db8:5::2", 19999, udp_[2]));
  EXPECT_FALSE(Ping6("2001:db8:5::2")) << "echo is no neighbour discovery";

  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_TRUE(TcpConnects("2001:db8:5::2", 18080));
}

TEST_F(NftKillSwitchTest, NeighbourDiscoveryStillAnswers) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  // The peer asks for k's link address; k's advertisement is its own output.
  // On the link, as a router asks: from and to link-local addresses.
  ASSERT_TRUE(Enter(p_));
  RunTool({"/usr/sbin/ip", "-6", "neigh", "flush", "dev", vethP_});
  UdpDelivers(("fe80::1%" + vethP_).c_str(), 19999, udp_[2]);
  bool resolved = false;
  for (int attempt = 0; attempt < 30 && !resolved; ++attempt) {
    const std::string entry =
        ToolOutput({"/usr/sbin/ip", "-6", "neigh", "show", "fe80::1", "dev", vethP_});
    resolved = entry.find("lladdr") != std::string::npos;
    if (!resolved) {
      poll(nullptr, 0, 100);
    }
  }
  ASSERT_TRUE(Enter(k_));
  EXPECT_TRUE(resolved);
}

TEST_F(NftKillSwitchTest, Udp67OnlyFromTheDhcpClientPort) {
  ASSERT_TRUE(UdpDelivers("192.0.2.2", 67, udp_[3], "192.0.2.1", 5068));
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_FALSE(UdpDelivers("192.0.2.2", 67, udp_[3], "192.0.2.1", 5068));
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 67, udp_[3], "192.0.2.1", 68));
}

TEST_F(NftKillSwitchTest, LoopbackInterfaceAndTunnelArePermitted) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_TRUE(TcpConnects("127.0.1.1", 18082)) << "the rest of 127/8";
  EXPECT_TRUE(TcpConnects("192.0.2.1", 18083)) << "own address";
  EXPECT_TRUE(TcpConnects("2001:db8:5::1", 18084)) << "own v6 address";
  EXPECT_TRUE(TcpConnects("10.99.0.2", 18080)) << "through the tunnel";
  EXPECT_TRUE(TcpConnects("fd00:99::2", 18080)) << "through the tunnel, v6";
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
}

TEST_F(NftKillSwitchTest, ATransactionOnTheOwningThreadFailsFast) {
  std::unique_ptr<platform::FilterSession> first;
  std::unique_ptr<platform::FilterSession> second;
  ASSERT_EQ(platform::FilterEngine().OpenSession({}, first), platform::kFwpSuccess);
  ASSERT_EQ(platform::FilterEngine().OpenSession({}, second), platform::kFwpSuccess);
  ASSERT_EQ(first->TransactionBegin(), platform::kFwpSuccess);
  EXPECT_EQ(second->TransactionBegin(), platform::kFwpTxnInProgress);
  EXPECT_FALSE(RemoveAllWfpObjects());  // as from a terminate handler
  ASSERT_EQ(first->TransactionAbort(), platform::kFwpSuccess);
  EXPECT_EQ(second->TransactionBegin(), platform::kFwpSuccess);
  EXPECT_EQ(second->TransactionAbort(), platform::kFwpSuccess);
}

struct Leftover {
  const char* title;
  std::string batch;
};

class NftLeftoverTest : public NftKillSwitchTest, public ::testing::WithParamInterface<Leftover> {
 protected:
  void Seed() {
    platform::NftRunResult result;
    ASSERT_EQ(platform::RunNft({"-f", "/dev/stdin"}, GetParam().batch, result), 0u);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_FALSE(TcpConnects("192.0.2.2", 18080)) << "the leftover blocks";
  }
};

TEST_P(NftLeftoverTest, RemovalTakesTheTableAway) {
  Seed();
  EXPECT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
}

TEST_P(NftLeftoverTest, BaselineReplacesIt) {
  Seed();
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080)) << "pinned control plane";
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
}

INSTANTIATE_TEST_SUITE_P(
    Tables, NftLeftoverTest,
    ::testing::Values(
        Leftover{"NoComments",
                 "add table inet veltvpn\n"
                 "add chain inet veltvpn output { type filter hook output priority 0 ; "
                 "policy drop ; }\n"},
        Leftover{
            "AnotherKey",
            "add table inet veltvpn { comment \"p:{00000000-0000-0000-0000-000000000001}\" ; }\n"
            "add chain inet veltvpn output { type filter hook output priority 0 ; "
            "policy accept ; }\n"
            "add rule inet veltvpn output drop\n"},
        Leftover{
            "OurTableForeignChain",
            "add table inet veltvpn { comment \"p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}\" ; }\n"
            "add chain inet veltvpn output { type filter hook output priority 0 ; "
            "policy accept ; }\n"
            "add rule inet veltvpn output drop\n"}),
    [](const ::testing::TestParamInfo<Leftover>& p) { return p.param.title; });

}  // namespace
}  // namespace veltvpn::testing
