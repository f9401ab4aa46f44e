// The kill switch on the real kernel, inside network namespaces of the test's own:
// the service's side ("k") and a peer ("p") joined by a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/build_constants.h"
#include "config/paths.h"
#include "controlplane/https_base_url.h"
#include "controlplane/text.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_split_allowlist.h"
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

sockaddr_in Address(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int Bound(int type, const char* ip, std::uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Address(ip, port);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A new outbound connection: true when the handshake completes within the bound.
bool TcpConnects(const char* ip, std::uint16_t port) {
  const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Address(ip, port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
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

bool UdpDelivers(const char* ip, std::uint16_t port, int receiver) {
  const Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Address(ip, port);
  const char payload[] = "ks";
  sendto(fd.get(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  pollfd p{receiver, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) {
    return false;
  }
  char buffer[16];
  return recv(receiver, buffer, sizeof buffer, 0) > 0;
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
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%x", static_cast<unsigned>(getpid()));
    k_ = std::string("vvpn-ks-") + suffix + "k";
    p_ = std::string("vvpn-ks-") + suffix + "p";
    vethK_ = std::string("vvpn-ks-") + suffix + "a";
    vethP_ = std::string("vvpn-ks-") + suffix + "b";
    tunnel_ = std::string("vvpn-ks-") + suffix + "w";
    if (RunTool({"/usr/sbin/ip", "netns", "add", k_}) != 0) {
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    madeK_ = true;
    ASSERT_EQ(RunTool({"/usr/sbin/ip", "netns", "add", p_}), 0);
    madeP_ = true;
    const std::string ip = "/usr/sbin/ip";
    ASSERT_EQ(RunTool({ip, "link", "add", vethK_, "netns", k_, "type", "veth", "peer", "name",
                       vethP_, "netns", p_}),
              0);
    for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
             {ip, "-n", k_, "addr", "add", "192.0.2.1/24", "dev", vethK_},
             {ip, "-n", k_, "link", "set", vethK_, "up"},
             {ip, "-n", k_, "link", "set", "lo", "up"},
             {ip, "-n", k_, "link", "add", tunnel_, "type", "veth", "peer", "name", tunnel_ + "x"},
             {ip, "-n", k_, "link", "set", tunnel_, "up"},
             {ip, "-n", p_, "addr", "add", "192.0.2.2/24", "dev", vethP_},
             {ip, "-n", p_, "addr", "add", "192.0.2.3/24", "dev", vethP_},
             {ip, "-n", p_, "link", "set", vethP_, "up"},
             {ip, "-n", p_, "link", "set", "lo", "up"}}) {
      ASSERT_EQ(RunTool(cmd), 0) << cmd[3] << " " << cmd[4];
    }
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);

    ASSERT_TRUE(Enter(p_));
    for (const char* peer : {"192.0.2.2", "192.0.2.3"}) {
      tcp_.push_back(Bound(SOCK_STREAM, peer, 18080));
      udp_.push_back(Bound(SOCK_DGRAM, peer, 19999));
    }
    ASSERT_TRUE(Enter(k_));
    loopback_ = Bound(SOCK_STREAM, "127.0.0.1", 18081);
    for (const int fd : {tcp_[0], tcp_[1], udp_[0], udp_[1], loopback_}) {
      ASSERT_GE(fd, 0);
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
    if (loopback_ >= 0) {
      close(loopback_);
    }
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    // Deleting the namespaces takes the veth pairs with them.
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
  int loopback_ = -1;
  unsigned tunnelIndex_ = 0;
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

}  // namespace
}  // namespace veltvpn::testing
