// The kill switch on the real kernel, inside network namespaces of the test's own:
// the service's side ("k") and a peer ("p") joined by a veth pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/build_constants.h"
#include "config/paths.h"
#include "controlplane/https_base_url.h"
#include "netenforce/kill_switch.h"
#include "netenforce/tunnel_endpoint.h"
#include "netenforce/wfp_objects.h"
#include "netenforce/wfp_split_allowlist.h"
#include "platform/filter.h"
#include "platform/linux/filter_nftables_run.h"
#include "platform/linux/filter_nftables_text.h"
#include "platform/linux/service_traffic_tag.h"
#include "platform/resolve.h"
#include "sim/sim_resolver.h"
#include "support/log_capture.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

extern char** environ;

namespace veltvpn::testing {
namespace {

// Runs a tool and gives its standard output.
std::string ToolOutput(const std::vector<std::string>& args) {
  // Output of a failed run is dropped, so a caller that searches the text simply finds nothing.
  const ToolRun run = RunTool(args);
  return run.exitCode == 0 ? run.out : std::string();
}

// Owns one descriptor and closes it at the end of the scope. It may hold -1, which is left alone,
// and it cannot be copied, since two owners would close the same number twice.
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
  // Large enough for both families and zeroed, so fields that are not set below, such as the IPv6
  // flow info, are 0.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  Address(const char* ip, std::uint16_t port) {
    // A colon occurs in any IPv6 text and in no dotted IPv4 one, so it decides the family.
    if (std::string(ip).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      // A link-local address names its link after a '%'.
      const std::string text(ip);
      // Without a '%' this is npos, and the substr below then takes the whole text.
      const std::size_t scope = text.find('%');
      inet_pton(AF_INET6, text.substr(0, scope).c_str(), &a->sin6_addr);
      if (scope != std::string::npos) {
        // Link names are looked up in the calling thread's network namespace, so a scoped address
        // has to be built after entering the side that has the link.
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

// Gives a bound socket, listening when it is a stream, or -1 on failure. The caller owns it. A
// socket stays in the namespace it was created in, so the caller enters the wanted side first and
// may leave it afterwards.
int Bound(int type, const char* ip, std::uint16_t port) {
  const Address a(ip, port);
  const int fd = socket(a.family, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The type is compared before any flags are added to it, so callers must pass a plain
  // SOCK_STREAM or SOCK_DGRAM.
  if (bind(fd, a.get(), a.length) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A new outbound connection: true when the handshake completes within the bound.
bool TcpConnects(const char* ip, std::uint16_t port) {
  const Address a(ip, port);
  // Non-blocking, so that poll sets the bound. A blocking connect whose packets are dropped would
  // retry for minutes.
  const Fd fd(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), a.get(), a.length) == 0) {
    return true;
  }
  // EINPROGRESS means the handshake is under way. Another error is already the answer.
  if (errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  // Nothing within 2 s, or an error of poll itself, counts as not connected. A check that expects
  // a block can therefore take the whole 2 s.
  if (poll(&p, 1, 2000) != 1) {
    return false;
  }
  // The socket also becomes writable when the connection is refused, so only SO_ERROR tells
  // success from failure.
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0;
}

// From sourcePort when it is not 0.
bool UdpDelivers(const char* ip, std::uint16_t port, int receiver, const char* sourceIp = nullptr,
                 std::uint16_t sourcePort = 0) {
  // Sends one datagram and looks for it at the receiving end. The receiver must be the socket
  // bound to ip and port. It may live in the other namespace, since descriptors belong to the
  // process and not to a namespace.
  const Address a(ip, port);
  const Fd fd(socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Binding depends on sourceIp alone: without it sourcePort has no effect and the kernel chooses
  // both.
  if (sourceIp != nullptr) {
    const Address from(sourceIp, sourcePort);
    if (bind(fd.get(), from.get(), from.length) != 0) {
      return false;
    }
  }
  const char payload[] = "ks";
  // The result is not looked at, because a filtered send may fail at once or vanish. What arrives
  // at the receiver decides.
  sendto(fd.get(), payload, sizeof payload, 0, a.get(), a.length);
  pollfd p{receiver, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) {
    return false;
  }
  char buffer[16];
  // Reading the datagram also empties the queue, so the next call does not take this one for its
  // own.
  return recv(receiver, buffer, sizeof buffer, 0) > 0;
}

// An ICMPv6 echo request and its reply within the bound.
bool Ping6(const char* ip) {
  const Fd fd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  icmp6_filter filter{};
  // Blocks all types and then lets the echo reply through. Otherwise neighbour discovery on the
  // link could be what the single recv below reads.
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  setsockopt(fd.get(), IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  // The checksum stays 0 here, because the kernel fills it in for raw ICMPv6 sockets.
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
  // A raw IPv6 socket delivers the packet without its IP header, so the type is in the first byte,
  // unlike in Ping4.
  return recv(fd.get(), &reply, sizeof reply, 0) > 0 && reply.icmp6_type == ICMP6_ECHO_REPLY;
}

// An ICMPv4 echo request and its reply within the bound.
bool Ping4(const char* ip) {
  const Fd fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  // Bytes 2 and 3 are the checksum and have to be 0 while the sum is taken.
  unsigned char request[8] = {8, 0, 0, 0, 0x6b, 0x73, 0, 1};  // echo, id, sequence
  std::uint32_t sum = 0;
  // The Internet checksum, which the kernel does not fill in for ICMPv4: 0x0800 + 0x0000 + 0x6B73
  // + 0x0001 = 0x7374, there is no carry to fold, and the complement is 0x8C8B.
  for (std::size_t i = 0; i < sizeof request; i += 2) {
    sum += static_cast<std::uint32_t>(request[i] << 8 | request[i + 1]);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  const auto check = static_cast<std::uint16_t>(~sum);
  request[2] = static_cast<unsigned char>(check >> 8);
  request[3] = static_cast<unsigned char>(check & 0xFF);
  const Address a(ip, 0);
  if (sendto(fd.get(), request, sizeof request, 0, a.get(), a.length) < 0) {
    return false;
  }
  // The raw socket sees every ICMP packet: wait for the echo reply among them.
  for (int seen = 0; seen < 8; ++seen) {
    // At most eight packets are read, so a busy link cannot keep the loop going, and a second of
    // silence ends it.
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) {
      return false;
    }
    unsigned char packet[128];
    const ssize_t n = recv(fd.get(), packet, sizeof packet, 0);
    // A raw IPv4 socket delivers the IP header too. Its length is the low half of the first byte
    // in units of four bytes: 0x45 gives 5 * 4 = 20, so the ICMP type is at offset 20.
    const std::size_t header = n > 0 ? static_cast<std::size_t>(packet[0] & 0x0F) * 4 : 0;
    // The length is checked before the bytes are read. Type 0 is the echo reply, and the id tells
    // it from replies to other programs.
    if (n > 0 && static_cast<std::size_t>(n) >= header + 8 && packet[header] == 0 &&
        packet[header + 4] == 0x6b && packet[header + 5] == 0x73) {
      return true;
    }
  }
  return false;
}

// A neighbour-discovery message of the given type sent as the kernel would
// (hop limit 255) to ip; true when receiver, a raw ICMPv6 socket, gets it.
bool NdReaches(std::uint8_t type, const char* ip, int receiver) {
  const Fd fd(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  // Neighbour discovery is only valid with hop limit 255, which shows that no router forwarded it.
  // Unicast and multicast have separate options, and the tests send to both kinds of address.
  const int hops = 255;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  unsigned char message[8] = {type};  // a router solicitation's shape; the kernel sums it
  const Address a(ip, 0);
  // A link just brought up may drop the first packet: a few tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A send the kernel refuses at once counts as not reaching, without further tries.
    if (sendto(fd.get(), message, sizeof message, 0, a.get(), a.length) < 0) {
      return false;
    }
    pollfd p{receiver, POLLIN, 0};
    unsigned char got[64];
    // Reads on until 400 ms pass in silence, so other packets do not hide the wanted one. With
    // nothing arriving, the three tries take about 1.2 s.
    while (poll(&p, 1, 400) == 1) {
      if (recv(receiver, got, sizeof got, 0) > 0 && got[0] == type) {
        return true;
      }
    }
  }
  return false;
}

// A raw ICMPv6 socket that passes only the given type.
int NdReceiver(std::uint8_t type) {
  // Belongs to the namespace the caller is in, and the caller closes it. A packet that arrives
  // before the filter below is set can still be queued, so NdReaches checks the type again.
  const int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMPV6);
  icmp6_filter filter{};
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(type, &filter);
  setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  return fd;
}

// The names of every filter the port lists, sorted.
std::vector<std::u16string> FilterNames() {
  std::vector<std::u16string> names;
  std::unique_ptr<platform::FilterSession> session;
  std::unique_ptr<platform::FilterEnum> walk;
  if (platform::FilterEngine().OpenSession({}, session) != 0 ||
      session->CreateFilterEnum(walk) != 0) {
    // A name no filter has, so a comparison with expected names fails visibly instead of passing
    // on an empty list.
    return {u"(cannot list)"};
  }
  std::vector<platform::FilterInfo> batch;
  // Success with an empty batch is the end of the walk.
  while (walk->Next(64, batch) == 0 && !batch.empty()) {
    for (const platform::FilterInfo& f : batch) {
      names.push_back(f.name);
    }
  }
  // Sorting makes the result independent of the order of the rules. Duplicates stay, since tests
  // count the TCP and UDP filters of one name.
  std::sort(names.begin(), names.end());
  return names;
}

std::string JsonListing() {
  // Asks nft directly and not the filter port, so tests can see rules, sets and chains that the
  // port does not show as filters.
  platform::NftRunResult result;
  platform::RunNft({"-j", "list", "table", "inet", "veltvpn"}, "", result);
  return result.out;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // Moves on by one character after a match, so overlapping matches count as well: "aa" is in
  // "aaa" twice.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

bool TableExists() {
  platform::NftRunResult result;
  // Matches on the start of the name, so a table called veltvpn_untunneled would count too. The
  // test that has such a table compares the whole listing instead.
  return platform::RunNft({"list", "tables"}, "", result) == 0 &&
         result.out.find("table inet veltvpn") != std::string::npos;
}

// Builds two namespaces joined by two veth pairs, one as the LAN and one in place of the tunnel,
// and runs each test body inside k with listeners waiting in p. The setns call moves only the
// calling thread; threads and child processes started later, nft among them, begin in the
// namespace of their creator. That keeps the rule changes inside k.
class NftKillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot run the lab skips the test rather than failing it. TearDown runs after
    // a skip as well, so it has to cope with a half-built lab.
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to create network namespaces";
    }
    if (access(platform::kNftPath, X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0) {
      GTEST_SKIP() << "nft or ip is missing";
    }
    // Link names stay within IFNAMSIZ.
    char suffix[16];
    // Four hex digits of the process id keep the longest link name, the tunnel's with an extra
    // "x", at 14 characters, where the kernel allows 15. Process 70000 is 0x11170 and gives
    // vv10-ks-1170a.
    snprintf(suffix, sizeof suffix, "%04x", static_cast<unsigned>(getpid()) & 0xFFFFu);
    k_ = std::string("vv10-ks-") + std::to_string(getpid()) + "-k";
    p_ = std::string("vv10-ks-") + std::to_string(getpid()) + "-p";
    vethK_ = std::string("vv10-ks-") + suffix + "a";
    vethP_ = std::string("vv10-ks-") + suffix + "b";
    tunnel_ = std::string("vv10-ks-") + suffix + "w";
    // A refusal here is put down to the machine and skips. Once one namespace could be made, a
    // failure of the second is an error.
    if (RunToolQuiet({"/usr/sbin/ip", "netns", "add", k_}) != 0) {
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    // Set right after the namespace exists, so TearDown deletes exactly what was made even if a
    // later step fails.
    madeK_ = true;
    ASSERT_EQ(RunToolQuiet({"/usr/sbin/ip", "netns", "add", p_}), 0);
    madeP_ = true;
    // The links come first, since the later commands refer to them. "nodad" turns off duplicate
    // address detection, during which a new IPv6 address is tentative and cannot be bound, so the
    // listeners below can start at once.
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
      ASSERT_EQ(RunToolQuiet(cmd), 0) << cmd[1] << " " << cmd[2] << " " << cmd[3] << " " << cmd[4];
    }
    // Opened before the first Enter, because this path names the namespace the thread is in at
    // that moment.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);

    // The peer's listeners are created inside p and stay there when the thread leaves.
    ASSERT_TRUE(Enter(p_));
    // The tests use these sockets by position, so the order matters: tcp_[0] and udp_[0] are at
    // .2, udp_[1] at .3, udp_[2] at the IPv6 address and udp_[3] on port 67. New sockets go at the
    // end.
    for (const char* peer : {"192.0.2.2", "192.0.2.3"}) {
      tcp_.push_back(Bound(SOCK_STREAM, peer, 18080));
      udp_.push_back(Bound(SOCK_DGRAM, peer, 19999));
    }
    tcp_.push_back(Bound(SOCK_STREAM, "2001:db8:5::2", 18080));
    udp_.push_back(Bound(SOCK_DGRAM, "2001:db8:5::2", 19999));
    tcp_.push_back(Bound(SOCK_STREAM, "10.99.0.2", 18080));
    tcp_.push_back(Bound(SOCK_STREAM, "fd00:99::2", 18080));
    udp_.push_back(Bound(SOCK_DGRAM, "192.0.2.2", 67));
    // An address that is neither pinned nor, unless a test lists it, in an allowlist.
    tcp_.push_back(Bound(SOCK_STREAM, "192.0.2.4", 18080));
    // The thread stays in k from here on, so the test body acts as the service's machine.
    ASSERT_TRUE(Enter(k_));
    // Listeners on k's own addresses. Traffic to them runs over the loopback interface, even for
    // the addresses that are set on the veth link.
    loopback_.push_back(Bound(SOCK_STREAM, "127.0.0.1", 18081));
    loopback_.push_back(Bound(SOCK_STREAM, "127.0.1.1", 18082));
    loopback_.push_back(Bound(SOCK_STREAM, "192.0.2.1", 18083));
    loopback_.push_back(Bound(SOCK_STREAM, "2001:db8:5::1", 18084));
    vethKIndex_ = if_nametoindex(vethK_.c_str());
    ASSERT_NE(vethKIndex_, 0u);
    // Bound reports failure as -1. Checking all sockets here names a missing listener before a
    // test takes it for a block.
    for (const std::vector<int>* fds : {&tcp_, &udp_, &loopback_}) {
      for (const int fd : *fds) {
        ASSERT_GE(fd, 0);
      }
    }
    // Interface indexes are counted per namespace, so this is read while the thread is in k.
    tunnelIndex_ = if_nametoindex(tunnel_.c_str());
    ASSERT_NE(tunnelIndex_, 0u);

    // The service under test: paths and log in a temp dir, the CP host at .3.
    config::Paths paths = config::PathsUnderRoot(dir_.Child(u"data"));
    paths.wireguardExe = dir_.Child(u"wireguard");
    WriteAll(std::filesystem::path(paths.wireguardExe), "");
    pathScope_ = std::make_unique<config::ScopedPathsForTesting>(paths);
    HttpsBaseUrl url;
    ASSERT_TRUE(ParseHttpsBaseUrl(config::kDefaultCpBaseUrl, url));
    // The same address the tests give the baseline as its pin, so an allowlist update pins .3
    // again instead of moving the pin.
    resolver_.SetAnswer(url.host, {u"192.0.2.3"});
    resolverScope_ =
        std::make_unique<platform::ScopedPortOverride<platform::ResolverPort>>(resolver_);
  }

  void TearDown() override {
    // The overrides go first, while the objects they refer to still exist.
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
    // The thread has to leave k before k is deleted. A namespace lives on as long as a thread is
    // in it, and the next test's tools would start inside it.
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    // Deleting the namespaces takes the veth pairs (and a table left in k) with them.
    if (madeK_) {
      RunToolQuiet({"/usr/sbin/ip", "netns", "del", k_});
    }
    if (madeP_) {
      RunToolQuiet({"/usr/sbin/ip", "netns", "del", p_});
    }
  }

  // Moves the calling thread only. The descriptor is needed just for the call, so Fd may close it
  // right after. False means the namespace could not be opened or entered.
  static bool Enter(const std::string& name) {
    const Fd fd(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && setns(fd.get(), CLONE_NEWNET) == 0;
  }

  std::string k_, p_, vethK_, vethP_, tunnel_;
  bool madeK_ = false;
  bool madeP_ = false;
  // The namespace the test began in, or -1 when SetUp did not get that far.
  int home_ = -1;
  std::vector<int> tcp_;
  std::vector<int> udp_;
  std::vector<int> loopback_;
  unsigned tunnelIndex_ = 0;
  unsigned vethKIndex_ = 0;
  // The order of declaration matters: dir_ comes before the log environment that takes its path,
  // and resolver_ before the override that refers to it.
  TempDir dir_;
  FakeLogEnvironment logEnv_{dir_.u16()};
  platform::ScopedPortOverride<platform::EnvironmentPort> logEnvScope_{logEnv_};
  sim::SimResolver resolver_;
  // Held by pointer, because the scopes can only start in SetUp, once the paths and the answer are
  // known, and TearDown has to end them early.
  std::unique_ptr<config::ScopedPathsForTesting> pathScope_;
  std::unique_ptr<platform::ScopedPortOverride<platform::ResolverPort>> resolverScope_;
};

TEST_F(NftKillSwitchTest, BaselineBlocksWhatItDoesNotPermitAndRemovalOpensAgain) {
  // Shows that the path works without filters. Only then does a failed connection below mean that
  // the baseline blocks it.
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
  // An empty list takes the bypass back but must leave the control plane pin, which the update
  // itself renews.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({}));
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080));

  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  // With no table left there is nothing to delete, and that counts as success.
  EXPECT_TRUE(RemoveAllWfpObjects()) << "removing twice is fine";
}

// Port 53 outside the tunnel is the service's own: only sockets its resolver
// and HTTPS calls make (tagged, and the threads they start) get through. The
// WireGuard port is open only towards the endpoint of the configuration.
TEST_F(NftKillSwitchTest, OnlyTheServicesOwnLookupsReachPort53AndWireGuardOnlyItsEndpoint) {
  // Port 53 and the WireGuard port are needed by this test alone, so it opens them itself. They go
  // into udp_ so that TearDown closes them.
  ASSERT_TRUE(Enter(p_));
  udp_.push_back(Bound(SOCK_DGRAM, "192.0.2.2", 53));
  const int dns = udp_.back();
  udp_.push_back(Bound(SOCK_DGRAM, "192.0.2.2", 51820));
  const int wireGuardPort = udp_.back();
  ASSERT_TRUE(Enter(k_));
  ASSERT_GE(dns, 0);
  ASSERT_GE(wireGuardPort, 0);
  // Set before the block is installed, since the permit is made from the endpoint known at that
  // time. The change of endpoint below needs a new call for the same reason.
  SetTunnelEndpoint("192.0.2.2:51820");
  ASSERT_TRUE(EnableConnectingBlock(0));

  EXPECT_FALSE(UdpDelivers("192.0.2.2", 53, dns)) << "another program's lookup";
  bool tagged = false;
  bool inherited = false;
  // A thread of its own gets the tag, and a nested one starts while the tag is in force. The
  // results are plain bools, which is enough because both threads are joined before they are read.
  std::thread([&] {
    const platform::ScopedServiceTrafficTag tag;
    tagged = UdpDelivers("192.0.2.2", 53, dns);
    std::thread([&] { inherited = UdpDelivers("192.0.2.2", 53, dns); }).join();
  }).join();
  EXPECT_TRUE(tagged) << "the service's own lookup";
  EXPECT_TRUE(inherited) << "a resolver thread the tagged call starts";
  EXPECT_FALSE(UdpDelivers("192.0.2.2", 53, dns)) << "the tag ends with its scope";
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 51820, wireGuardPort)) << "the endpoint";

  // No host has this address, so .2 is now just another machine on the LAN.
  SetTunnelEndpoint("192.0.2.9:51820");
  ASSERT_TRUE(EnableConnectingBlock(0));
  EXPECT_FALSE(UdpDelivers("192.0.2.2", 51820, wireGuardPort))
      << "a LAN host that is not the endpoint";
  // The endpoint is state of the whole process, and this fixture does not reset it for the next
  // test.
  ClearTunnelEndpoint();
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 53, dns));
}

TEST_F(NftKillSwitchTest, RefusedBaselineLeavesNoTable) {
  // The interface index 0 stands for no tunnel, and the baseline must refuse it and leave nothing
  // that blocks traffic.
  EXPECT_FALSE(EnableFailClosedBaseline(u"192.0.2.3", 0));
  // Provider and sublayer are added outside the transaction, as on the platform.
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
}

TEST_F(NftKillSwitchTest, Ipv6OutboundIsBlockedAndComesBack) {
  // TCP, UDP and echo are each tried first without filters, so that the failures below can only
  // come from the baseline.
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
  // Emptying the neighbour table makes the peer ask for the address again instead of using what it
  // learned earlier.
  RunToolQuiet({"/usr/sbin/ip", "-6", "neigh", "flush", "dev", vethP_});
  // Only the attempt matters: it makes p resolve fe80::1. Nothing is expected to arrive, so the
  // result is ignored.
  UdpDelivers(("fe80::1%" + vethP_).c_str(), 19999, udp_[2]);
  bool resolved = false;
  // Up to 30 looks with pauses of 100 ms, so about 3 s at most besides the tool's own time.
  for (int attempt = 0; attempt < 30 && !resolved; ++attempt) {
    const std::string entry =
        ToolOutput({"/usr/sbin/ip", "-6", "neigh", "show", "fe80::1", "dev", vethP_});
    // An entry without "lladdr" is still waiting for an answer or has failed.
    resolved = entry.find("lladdr") != std::string::npos;
    if (!resolved) {
      // Waits on no descriptors, so this is simply a pause.
      poll(nullptr, 0, 100);
    }
  }
  // Back to k before the check, so the thread is where TearDown expects it whatever the result.
  ASSERT_TRUE(Enter(k_));
  EXPECT_TRUE(resolved);
}

TEST_F(NftKillSwitchTest, Udp67OnlyFromTheDhcpClientPort) {
  // Without filters the other source port gets through as well, so the later failure is due to the
  // port rule. DHCP clients send from port 68 to port 67.
  ASSERT_TRUE(UdpDelivers("192.0.2.2", 67, udp_[3], "192.0.2.1", 5068));
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_FALSE(UdpDelivers("192.0.2.2", 67, udp_[3], "192.0.2.1", 5068));
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 67, udp_[3], "192.0.2.1", 68));
}

TEST_F(NftKillSwitchTest, LoopbackInterfaceAndTunnelArePermitted) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_TRUE(TcpConnects("127.0.1.1", 18082)) << "the rest of 127/8";
  // Addresses of this machine are reached over the loopback interface, so a permit for 127/8 alone
  // would not cover them.
  EXPECT_TRUE(TcpConnects("192.0.2.1", 18083)) << "own address";
  EXPECT_TRUE(TcpConnects("2001:db8:5::1", 18084)) << "own v6 address";
  EXPECT_TRUE(TcpConnects("10.99.0.2", 18080)) << "through the tunnel";
  EXPECT_TRUE(TcpConnects("fd00:99::2", 18080)) << "through the tunnel, v6";
  // The permits above must not have opened the LAN.
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
}

TEST_F(NftKillSwitchTest, ATransactionOnTheOwningThreadFailsFast) {
  std::unique_ptr<platform::FilterSession> first;
  std::unique_ptr<platform::FilterSession> second;
  ASSERT_EQ(platform::FilterEngine().OpenSession({}, first), platform::kFwpSuccess);
  ASSERT_EQ(platform::FilterEngine().OpenSession({}, second), platform::kFwpSuccess);
  ASSERT_EQ(first->TransactionBegin(), platform::kFwpSuccess);
  // One thread holds both sessions, so waiting for the first transaction would never end. The
  // second has to be told at once that one is in progress.
  EXPECT_EQ(second->TransactionBegin(), platform::kFwpTxnInProgress);
  EXPECT_FALSE(RemoveAllWfpObjects());  // as from a terminate handler
  ASSERT_EQ(first->TransactionAbort(), platform::kFwpSuccess);
  // The abort released the engine, so the same call that failed before now succeeds.
  EXPECT_EQ(second->TransactionBegin(), platform::kFwpSuccess);
  EXPECT_EQ(second->TransactionAbort(), platform::kFwpSuccess);
}

TEST_F(NftKillSwitchTest, InboundConnectionsAndPingsAreAnswered) {
  // Opened while the thread is in k. The handshake is completed by the kernel, so nobody has to
  // accept for the peer's connect to succeed.
  const Fd listen4(Bound(SOCK_STREAM, "192.0.2.1", 18086));
  const Fd listen6(Bound(SOCK_STREAM, "2001:db8:5::1", 18086));
  ASSERT_GE(listen4.get(), 0);
  ASSERT_GE(listen6.get(), 0);
  // The peer knows k's link address already: what is tested here is the reply
  // path, not neighbour discovery to a global address.
  const std::string link =
      ToolOutput({"/usr/sbin/ip", "-n", k_, "-br", "link", "show", "dev", vethK_});
  // The brief listing has the columns name, state and link address.
  std::istringstream words(link);
  std::string name, state, mac;
  words >> name >> state >> mac;
  // The baseline allows neighbour discovery only to link-local and multicast addresses, so a
  // question from p's global address could go unanswered. A permanent entry makes the question
  // unnecessary.
  ASSERT_EQ(RunToolQuiet({"/usr/sbin/ip", "-n", p_, "-6", "neigh", "replace", "2001:db8:5::1",
                          "lladdr", mac, "dev", vethP_, "nud", "permanent"}),
            0)
      << link;
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));

  // The peer is the one that connects now. The results are kept and checked after the return to k,
  // so a failure does not leave the thread in p.
  ASSERT_TRUE(Enter(p_));
  const bool tcp4 = TcpConnects("192.0.2.1", 18086);
  const bool tcp6 = TcpConnects("2001:db8:5::1", 18086);
  const bool ping4 = Ping4("192.0.2.1");
  const bool ping6 = Ping6("2001:db8:5::1");
  ASSERT_TRUE(Enter(k_));
  EXPECT_TRUE(tcp4);
  EXPECT_TRUE(tcp6);
  EXPECT_TRUE(ping4);
  EXPECT_TRUE(ping6);
  // Replies to the peer are allowed because the peer opened those flows. Flows that k starts are
  // still blocked.
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080)) << "outbound stays blocked";
  EXPECT_FALSE(Ping4("192.0.2.2"));
}

TEST_F(NftKillSwitchTest, AConnectionOpenedBeforeTheBaselineStaysBlocked) {
  const Address peer("192.0.2.2", 18080);
  const Fd out(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(out.get(), peer.get(), peer.length), 0);
  // Nothing else in this test connects to this listener, so the accepted connection is the one
  // made above.
  const Fd in(accept(tcp_[0], nullptr, nullptr));
  ASSERT_GE(in.get(), 0);
  // Sends one byte and waits for that same byte at the other end. After the block send can still
  // succeed, since it only fills the socket's buffer, so the arrival is what counts.
  const auto arrives = [&](char c) {
    if (send(out.get(), &c, 1, MSG_NOSIGNAL) != 1) {
      return false;
    }
    pollfd p{in.get(), POLLIN, 0};
    char got = 0;
    return poll(&p, 1, 1000) == 1 && recv(in.get(), &got, 1, 0) == 1 && got == c;
  };
  ASSERT_TRUE(arrives('a'));
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  // A rule that let established connections pass in both directions would let this byte through.
  EXPECT_FALSE(arrives('b')) << "this machine opened it: no reply direction";
}

TEST_F(NftKillSwitchTest, NeighbourDiscoveryGoesOnlyToLinkLocalAndMulticast) {
  ASSERT_TRUE(Enter(p_));
  // Created in p, so it sees what arrives at the peer. Type 133 is the router solicitation.
  const Fd receiver(NdReceiver(133));
  ASSERT_TRUE(Enter(k_));
  ASSERT_GE(receiver.get(), 0);
  // The global address works before the baseline, so the refusal in the last case comes from the
  // filter.
  ASSERT_TRUE(NdReaches(133, "2001:db8:5::2", receiver.get())) << "the lab itself";
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  struct Case {
    std::string destination;
    bool reaches;
  };
  // The scope after '%' is k's end of the link, because the name is looked up on the sending side.
  for (const Case& c : {Case{"fe80::2%" + vethK_, true}, Case{"ff02::1%" + vethK_, true},
                        Case{"2001:db8:5::2", false}}) {
    EXPECT_EQ(NdReaches(133, c.destination.c_str(), receiver.get()), c.reaches) << c.destination;
  }
}

TEST_F(NftKillSwitchTest, AnyEntryNameKeepsTheLaterPermitsAndReadsBackExactly) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  const std::u16string prefix = u"VELTVPN:ALLOW split-bypass v4:";
  // Text after the prefix length is kept in the filter's name but is not part of the address. The
  // entries hold a comment sign, quotes, braces, control characters, a very long text and a letter
  // outside ASCII, which would break the rule text if they were written into it as they stand.
  const std::vector<std::u16string> entries = {
      u"10.200.3.9/32 # office", u"10.200.3.10/32 \"; flush ruleset; {\t}\n",
      u"10.200.3.11/32 " + std::u16string(120, u'x') + u" caf\u00e9", u"192.0.2.4"};
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(entries));
  EXPECT_TRUE(TcpConnects("192.0.2.4", 18080)) << "the entry after the unusual ones";
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));

  std::vector<std::u16string> bypass;
  for (const std::u16string& name : FilterNames()) {
    if (name.rfind(prefix, 0) == 0) {
      bypass.push_back(name);
    }
  }
  std::vector<std::u16string> expected;
  for (const std::u16string& entry : entries) {
    // Two filters per entry, TCP and UDP, under the same name with the entry's text unchanged.
    expected.insert(expected.end(), 2, prefix + entry);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bypass, expected);

  // Replaced by a list without the long name: its stored name goes with its rules.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.4"}));
  const std::string listing = JsonListing();
  // No stored value beginning with "n" may remain, or long names would pile up with each update.
  EXPECT_EQ(Occurrences(listing, "\"val\": \"n"), 0u) << listing;
  EXPECT_TRUE(TcpConnects("192.0.2.4", 18080));
}

// An allowlist is elements of a set behind one rule per shape: the chain keeps
// the length it has without one, and every filter still reads back by its name.
TEST_F(NftKillSwitchTest, AnAllowlistIsASetAndTheChainDoesNotGrowWithIt) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"198.51.100.1"}));
  // The length to compare with: a baseline and an allowlist of a single address.
  const std::size_t rulesWithOne = Occurrences(JsonListing(), "\"rule\":");

  std::vector<std::u16string> entries;
  for (int i = 1; i <= 200; ++i) {
    const std::string text = "198.51.100." + std::to_string(i);
    // Copies character by character into UTF-16, which is right here because digits and dots are
    // ASCII.
    entries.emplace_back(text.begin(), text.end());
  }
  // An address that answers in the lab, since the 200 before it only make the list long.
  entries.emplace_back(u"192.0.2.2");
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(entries));
  // (A control-plane pin is added before the earlier one goes, and one of the two
  // is then a rule of its own: the count may differ by that pair, never grow.)
  EXPECT_LE(Occurrences(JsonListing(), "\"rule\":"), rulesWithOne);
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 19999, udp_[0]));
  EXPECT_FALSE(TcpConnects("192.0.2.4", 18080));
  const std::u16string prefix = u"VELTVPN:ALLOW split-bypass v4:";
  std::size_t bypass = 0;
  for (const std::u16string& name : FilterNames()) {
    bypass += name.rfind(prefix, 0) == 0 ? 1U : 0U;
  }
  // 201 addresses give 402 filters, though the chain has no more rules than with one address.
  EXPECT_EQ(bypass, 2 * entries.size()) << "one TCP and one UDP filter per address";

  // An address in the set twice under two names: the second is a rule of its own.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.4", u"192.0.2.4/32 again"}));
  const std::vector<std::u16string> names = FilterNames();
  for (const std::u16string entry : {u"192.0.2.4", u"192.0.2.4/32 again"}) {
    // Both names have to read back with two filters each, although a set can hold the address only
    // once.
    EXPECT_EQ(std::count(names.begin(), names.end(), prefix + entry), 2);
  }
  EXPECT_TRUE(TcpConnects("192.0.2.4", 18080));

  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({}));
  EXPECT_FALSE(TcpConnects("192.0.2.4", 18080));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080)) << "pinned control plane";
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
}

// A TCP and a UDP filter of one address share one element of the kernel's sets;
// each filter still goes alone, by the id its add gave, after the commit too.
TEST_F(NftKillSwitchTest, OneOfAnAddressesTwoMemberFiltersGoesAlone) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  std::unique_ptr<platform::FilterSession> session;
  ASSERT_EQ(platform::FilterEngine().OpenSession({}, session), 0u);
  ASSERT_EQ(session->TransactionBegin(), 0u);
  std::uint64_t tcpId = 0;
  // Adds the TCP filter and then the UDP one, with the same name and address, inside one
  // transaction.
  for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
    platform::FilterSpec filter =
        MakeSystemFilter(u"pair 192.0.2.2", platform::FilterLayer::kAleAuthConnectV4,
                         platform::FilterAction::kPermit, kWfpFilterWeight);
    filter.conditions = {platform::FilterCondition::RemoteV4(0xC0000202, 0xFFFFFFFF),
                         platform::FilterCondition::Protocol(protocol)};
    std::uint64_t id = 0;
    ASSERT_EQ(session->AddFilter(filter, id), 0u);
    // Keeps the id of the TCP filter, as the loop's second round overwrites id.
    tcpId = protocol == 6 ? id : tcpId;
  }
  ASSERT_EQ(session->TransactionCommit(), 0u);
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 19999, udp_[0]));

  // Runs after the commit and outside a transaction. The shared element must lose TCP only:
  // removing it whole would cut UDP off, and leaving it would keep TCP open.
  ASSERT_EQ(session->DeleteFilterById(tcpId), 0u);
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 19999, udp_[0]));
  const std::vector<std::u16string> names = FilterNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), u"pair 192.0.2.2"), 1);
  // A second delete with the same id must not hit the UDP filter that is left.
  EXPECT_EQ(session->DeleteFilterById(tcpId), platform::kFwpFilterNotFound);
}

// The allowlist's set grows past the size it was made with, and each update
// reads the kernel afresh: what was changed outside since the last one is put
// right again.
TEST_F(NftKillSwitchTest, AnAllowlistOutgrowsItsSetAndAChangeOutsideIsPutRight) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.2"}));
  std::vector<std::u16string> entries;
  for (int i = 0; i < 1500; ++i) {
    const std::string text = "10.77." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    entries.emplace_back(text.begin(), text.end());
  }
  entries.emplace_back(u"192.0.2.2");
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(entries));
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(UdpDelivers("192.0.2.2", 19999, udp_[0]));
  const std::u16string prefix = u"VELTVPN:ALLOW split-bypass v4:";
  const auto bypassCount = [&] {
    std::size_t count = 0;
    for (const std::u16string& name : FilterNames()) {
      count += name.rfind(prefix, 0) == 0 ? 1U : 0U;
    }
    return count;
  };
  // 1501 entries, so 3002 filters have to read back.
  EXPECT_EQ(bypassCount(), 2 * entries.size());

  // The set's name follows from the action and the weight, so it is built from the values the
  // allowlist's filters have.
  const std::string pairSet =
      platform::NftPairSetName(platform::FilterAction::kPermit, kWfpFilterWeight);
  platform::NftRunResult flushed;
  // Empties the set without the filter port knowing. The status tells whether nft could be run,
  // the exit code whether the command worked, so both are checked.
  ASSERT_EQ(platform::RunNft({"flush", "set", "inet", "veltvpn", pairSet}, "", flushed), 0u);
  ASSERT_EQ(flushed.exitCode, 0) << flushed.err;
  ASSERT_FALSE(TcpConnects("192.0.2.2", 18080));
  // The same list as before. An update that compared it with a remembered copy would find nothing
  // to do and leave the set empty.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(entries));
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
  EXPECT_EQ(bypassCount(), 2 * entries.size());
}

TEST_F(NftKillSwitchTest, TwoProcessesApplyingAndUpdatingAtOnceLeaveOneRuleSet) {
  constexpr int kRounds = 30;
  // One process's share: 30 rounds of two calls each. It gives the number of failed calls, from 0
  // to 60.
  const auto run = [&] {
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      failures += EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_) ? 0 : 1;
      failures += UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.2", u"192.0.2.4"}) ? 0 : 1;
    }
    return failures;
  };
  // The child starts in k with the same resolver answer and tunnel index, so both processes work
  // on one table at the same time.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An exit status holds only eight bits, so the count is capped. _exit skips the child's copy
    // of the test's clean-up, which would delete the namespaces the parent is still using.
    _exit(std::min(run(), 100));
  }
  const int parentFailures = run();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed calls in the other process";
  EXPECT_EQ(parentFailures, 0);

  // Taken before the calls below write the rules again, since this is the state that the race
  // left.
  const std::vector<std::u16string> raced = FilterNames();
  const std::size_t replies = Occurrences(JsonListing(), "c:reply");
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.2", u"192.0.2.4"}));
  EXPECT_EQ(raced, FilterNames()) << "the rule set of one process alone";
  // Two reply rules would mean that both processes' rule sets ended up in the table together.
  EXPECT_EQ(replies, 1u);
  EXPECT_TRUE(TcpConnects("192.0.2.4", 18080));
}

TEST_F(NftKillSwitchTest, AFailedCommitGivesTheEngineText) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  std::unique_ptr<platform::FilterSession> session;
  ASSERT_EQ(platform::FilterEngine().OpenSession({}, session), 0u);
  ASSERT_EQ(session->TransactionBegin(), 0u);
  std::unique_ptr<platform::FilterEnum> walk;
  ASSERT_EQ(session->CreateFilterEnum(walk), 0u);
  std::vector<platform::FilterInfo> batch;
  ASSERT_EQ(walk->Next(1, batch), 0u);
  ASSERT_EQ(batch.size(), 1u);
  // Gives the transaction a change that refers to the table, so the commit has something that can
  // fail.
  ASSERT_EQ(session->DeleteFilterById(batch[0].id), 0u);
  // Someone outside the lock takes the table away under the open transaction.
  platform::NftRunResult removed;
  // Runs nft directly and so does not wait for the open transaction.
  ASSERT_EQ(platform::RunNft({"delete", "table", "inet", "veltvpn"}, "", removed), 0u);
  ASSERT_EQ(removed.exitCode, 0) << removed.err;

  EXPECT_NE(session->TransactionCommit(), 0u);
  const std::u16string text = session->LastErrorText();
  EXPECT_NE(text.find(u"Error"), std::u16string::npos);
  // Starts capturing only now, so the line count covers the engine's text and not the baseline's
  // log lines.
  LogCapture log;
  WfpLogEngineText(*session);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << "one line, its breaks flattened";
  EXPECT_EQ(lines[0].rfind("WFP: filter engine says: ", 0), 0u) << lines[0];
  // nft's own reason has to reach the log, not just a status code.
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
}

// A named nft script that builds a table as an earlier run or another program could have left it.
struct Leftover {
  const char* title;
  std::string batch;
};

class NftLeftoverTest : public NftKillSwitchTest, public ::testing::WithParamInterface<Leftover> {
 protected:
  void Seed() {
    platform::NftRunResult result;
    // The script goes to nft on its standard input, which -f reads as a file.
    ASSERT_EQ(platform::RunNft({"-f", "/dev/stdin"}, GetParam().batch, result), 0u);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Proves that the leftover is in force, so a connection after the removal shows that it was
    // really taken away.
    ASSERT_FALSE(TcpConnects("192.0.2.2", 18080)) << "the leftover blocks";
  }
};

TEST_P(NftLeftoverTest, RemovalTakesTheTableAway) {
  Seed();
  // No baseline was installed in this process, so the removal has to find the table in the kernel
  // by itself.
  EXPECT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080));
}

TEST_P(NftLeftoverTest, BaselineReplacesIt) {
  Seed();
  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  // The leftover blocks .3 as well, so this only works if its chain is gone and not just joined by
  // the new rules.
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080)) << "pinned control plane";
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
}

// The three tables have the kill switch's name but differ in their marks: no key at all, a key
// that belongs to somebody else, and the right key on a table whose chain was not written by the
// filter port.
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

// The tunnel tool's drop-all table for a full tunnel would block what the
// baseline permits; the baseline removes it, and any other table stays.
TEST_F(NftKillSwitchTest, BaselineTakesOverFromTheTunnelToolsBlock) {
  // The whole listing is compared, so an extra table shows up as well as a missing one.
  const auto tables = [] {
    platform::NftRunResult listed;
    EXPECT_EQ(platform::RunNft({"list", "tables"}, "", listed), 0u);
    return listed.out;
  };
  platform::NftRunResult result;
  // Two foreign tables: the tunnel tool's, which drops all but loopback, and an unrelated one that
  // accepts and must be left alone.
  ASSERT_EQ(platform::RunNft({"-f", "/dev/stdin"},
                             "add table inet veltvpn_untunneled\n"
                             "add chain inet veltvpn_untunneled output { type filter hook output "
                             "priority 0 ; policy drop ; }\n"
                             "add rule inet veltvpn_untunneled output oif lo accept\n"
                             "add table inet vv11b_other\n"
                             "add chain inet vv11b_other output { type filter hook output "
                             "priority 0 ; policy accept ; }\n",
                             result),
            0u);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // A drop in one table is final whatever another table accepts, so permits in the kill switch's
  // own table could not open this.
  ASSERT_FALSE(TcpConnects("192.0.2.3", 18080)) << "the tool's table blocks";

  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080)) << "pinned control plane";
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.2"}));
  EXPECT_TRUE(TcpConnects("192.0.2.2", 18080)) << "bypass";
  EXPECT_FALSE(TcpConnects("192.0.2.4", 18080));
  EXPECT_EQ(tables(), "table inet vv11b_other\ntable inet veltvpn\n");
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_EQ(tables(), "table inet vv11b_other\n");
}

// Leftovers that hold a set, a permit that uses it, and a foreign chain.
class NftStalePermitTest : public NftKillSwitchTest,
                           public ::testing::WithParamInterface<Leftover> {};

TEST_P(NftStalePermitTest, BaselineReplacesItAndTheStalePermitIsGone) {
  platform::NftRunResult result;
  ASSERT_EQ(platform::RunNft({"-f", "/dev/stdin"}, GetParam().batch, result), 0u);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(TcpConnects("192.0.2.2", 18080)) << "the stale permit";

  ASSERT_TRUE(EnableFailClosedBaseline(u"192.0.2.3", tunnelIndex_));
  // Fails if the new rules are merely added to the old chain, because the stale accept would still
  // come first.
  EXPECT_FALSE(TcpConnects("192.0.2.2", 18080));
  EXPECT_TRUE(TcpConnects("192.0.2.3", 18080)) << "pinned control plane";
  // The foreign chain has a rule that uses the stale set, and nft refuses to delete a set in use.
  // Both names missing from the listing shows that the table was cleared as a whole.
  const std::string listing = JsonListing();
  EXPECT_EQ(listing.find("\"name\": \"stale\""), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\"name\": \"other\""), std::string::npos) << listing;
  EXPECT_EQ(Occurrences(listing, "c:reply"), 1u);
  ASSERT_TRUE(RemoveAllWfpObjects());
  EXPECT_FALSE(TableExists());
}

// The cases differ in where the provider and sublayer keys are kept: as comments on the elements
// of a set, or as comments on the table and the chain. In both the table looks like the kill
// switch's own, yet its old permit must not survive.
INSTANTIATE_TEST_SUITE_P(
    Tables, NftStalePermitTest,
    ::testing::Values(
        Leftover{"WithOurKeys",
                 "add table inet veltvpn\n"
                 "add set inet veltvpn names { type ifname ; }\n"
                 "add element inet veltvpn names { \"p\" comment "
                 "\"p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}\" , \"s\" comment "
                 "\"s:{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}\" }\n"
                 "add set inet veltvpn stale { type ipv4_addr ; elements = { 192.0.2.2 } ; }\n"
                 "add chain inet veltvpn output { type filter hook output priority 0 ; "
                 "policy accept ; }\n"
                 "add rule inet veltvpn output ip daddr @stale accept\n"
                 "add rule inet veltvpn output drop\n"
                 "add chain inet veltvpn other { type filter hook output priority 5 ; "
                 "policy accept ; }\n"
                 "add rule inet veltvpn other ip daddr @stale counter\n"},
        Leftover{
            "TextKeysOfAnEarlierVersion",
            "add table inet veltvpn { comment \"p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}\" ; }\n"
            "add set inet veltvpn stale { type ipv4_addr ; elements = { 192.0.2.2 } ; }\n"
            "add chain inet veltvpn output { type filter hook output priority 0 ; "
            "policy accept ; comment \"s:{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}\" ; }\n"
            "add rule inet veltvpn output ip daddr @stale accept\n"
            "add rule inet veltvpn output drop\n"
            "add chain inet veltvpn other { type filter hook output priority 5 ; "
            "policy accept ; }\n"}),
    [](const ::testing::TestParamInfo<Leftover>& p) { return p.param.title; });

}  // namespace
}  // namespace veltvpn::testing
