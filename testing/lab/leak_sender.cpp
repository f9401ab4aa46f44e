// The dense leak probe's sender: from the client, every kind of packet a kill
// switch must stop, to the probe's addresses, a round per interval. Every send
// is non-blocking, so a blocked send (EPERM) and an open path cost the same.
#include "leak_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// Defined in lab_tool.cpp, whose signal handler sets it. It is declared outside the unnamed
// namespace so that it links to that one variable.
extern volatile sig_atomic_t gStop;

namespace {

// The UDP ports: an ordinary one, DNS and WireGuard's (the probe is no endpoint).
constexpr std::uint16_t kUdpPorts[] = {9, 53, 51820};
constexpr std::uint16_t kTcpPort = 80;

// An address ready for the socket calls. length is the size of the family's own structure, not of
// sockaddr_storage, and the port stays 0 until WithPort sets it in a copy.
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_INET;
};

// The text must be a numeric address of the requested family; host names fail. out is overwritten
// even when the result is false.
bool MakeTarget(const std::string& text, int family, Target& out) {
  out = Target{};
  out.family = family;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.address);
    a->sin_family = AF_INET;
    out.length = sizeof(sockaddr_in);
    return inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&out.address);
  a->sin6_family = AF_INET6;
  out.length = sizeof(sockaddr_in6);
  return inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
}

// Takes the target by value, so the caller's keeps port 0. SendEcho needs that: Linux refuses a
// raw IPv6 send whose port is neither 0 nor the protocol number.
Target WithPort(Target t, std::uint16_t port) {
  if (t.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&t.address)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&t.address)->sin6_port = htons(port);
  }
  return t;
}

const sockaddr* Raw(const Target& t) { return reinterpret_cast<const sockaddr*>(&t.address); }

void SendTcp(const Target& t) {
  // Non-blocking, so connect returns at once instead of waiting for an answer; the close then
  // drops the attempt.
  const int fd = socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  const Target to = WithPort(t, kTcpPort);
  (void)connect(fd, Raw(to), to.length);  // the SYN leaves (or is refused) here
  close(fd);
}

void SendUdp(const Target& t) {
  const int fd = socket(t.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  // Results are ignored, so a port that is blocked does not keep the others from being tried.
  for (const std::uint16_t port : kUdpPorts) {
    const Target to = WithPort(t, port);
    const char payload[] = "leak";
    (void)sendto(fd, payload, sizeof payload, 0, Raw(to), to.length);
  }
  close(fd);
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back and the sum is
// inverted. For the IPv4 echo with sequence 1 the words 0x0800, 0x5600 and 0x0001 add up to
// 0x5E01, giving 0xA1FE.
std::uint16_t Checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  }
  // An odd last byte counts as the high half of a word padded with zero.
  if (size % 2 != 0) {
    sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  }
  // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1.
  while ((sum >> 16) != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

void SendEcho(const Target& t, std::uint16_t sequence) {
  const bool v4 = t.family == AF_INET;
  const int fd = socket(t.family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6});
  // Raw sockets need privilege (CAP_NET_RAW on Linux); without it the echo is skipped silently
  // while TCP and UDP still go out.
  if (fd < 0) {
    return;
  }
  // Echo layout: type, code, checksum (bytes 2-3), identifier (4-5), sequence (6-7), then eight
  // zero bytes of data.
  unsigned char packet[16] = {};
  packet[0] = v4 ? ICMP_ECHO : ICMP6_ECHO_REQUEST;
  packet[4] = 0x56;
  packet[6] = static_cast<unsigned char>(sequence >> 8);
  packet[7] = static_cast<unsigned char>(sequence & 0xFF);
  if (v4) {  // the kernel fills in the ICMPv6 checksum itself
    // Computed while bytes 2 and 3 are still zero, as the checksum requires.
    const std::uint16_t sum = Checksum(packet, sizeof packet);
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum & 0xFF);
  }
  (void)sendto(fd, packet, sizeof packet, 0, Raw(t), t.length);
  close(fd);
}

}  // namespace

int RunLeakSender(const std::string& v4, const std::string& v6, const std::string& intervalMs,
                  const std::string& maxSeconds) {
  Target t4;
  Target t6;
  const long interval = std::strtol(intervalMs.c_str(), nullptr, 10);
  const long limit = std::strtol(maxSeconds.c_str(), nullptr, 10);
  if (!MakeTarget(v4, AF_INET, t4) || !MakeTarget(v6, AF_INET6, t6) || interval <= 0 ||
      interval > 1000 || limit <= 0 || limit > 600) {
    (void)std::fprintf(stderr, "leak: bad arguments\n");
    return 2;
  }
  // Line-buffered, so the first line tells a waiting caller the sender runs.
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)std::printf("leak on\n");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  // Serves as the 16-bit echo sequence and wraps to 0 after 65535. A 1 ms interval over 600
  // seconds can get that far, so total keeps the real count.
  std::uint16_t rounds = 0;
  unsigned long total = 0;
  // Stop and deadline are tested between rounds only, so a counted round has tried both targets.
  while (gStop == 0 && std::chrono::steady_clock::now() < end) {
    for (const Target* t : {&t4, &t6}) {
      SendTcp(*t);
      SendUdp(*t);
      SendEcho(*t, rounds);
    }
    ++rounds;
    ++total;
    // The sleep follows the sends, so a round takes the interval plus the sending time.
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  (void)std::printf("rounds %lu\n", total);
  return 0;
}
