/*
 * Accepts loopback connections on a port the kernel picks and serves them one after another on a
 * background thread, either granting a CONNECT and hanging up or reading without ever replying.
 * The constructor starts the thread only once the port is known; a failed setup leaves the port at
 * 0 and no thread. Waits are cut into short polls that check the stop flag, so the destructor can
 * join soon and close the listener afterwards.
 */
#include "http_linux/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace veltvpn::testing {
namespace {

constexpr int kPollMs = 100;
constexpr int kMaxWaitMs = 120000;  // beyond any client limit under test
constexpr int kMaxConnections = 8;

// Waits for input on fd in steps, so that stop is seen; false on timeout or stop.
bool WaitReadable(int fd, const std::atomic<bool>& stop, int limitMs) {
  for (int waited = 0; waited < limitMs && !stop.load(); waited += kPollMs) {
    pollfd p{fd, POLLIN, 0};
    // Only 0 means that nothing happened in this step. An error also counts as readable, and the
    // accept or recv that follows reports it.
    if (::poll(&p, 1, kPollMs) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

LoopbackPeer::LoopbackPeer(Role role) : role_(role) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LoopbackPeer::~LoopbackPeer() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
  }
}

void LoopbackPeer::Run() {
  while (accepted_.load() < kMaxConnections && WaitReadable(listener_, stop_, kMaxWaitMs)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    // Counted before serving, so accepted() already includes a client that is still being held.
    ++accepted_;
    Serve(client);
    ::close(client);
  }
}

void LoopbackPeer::Serve(int client) const {
  char buffer[1024];
  if (role_ == Role::kSilent) {
    // What the client sends is read and ignored; its close ends the wait.
    while (WaitReadable(client, stop_, kMaxWaitMs) &&
           ::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
         WaitReadable(client, stop_, 10000)) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // Looking only at position 0 makes this a prefix test.
  if (request.rfind("CONNECT ", 0) == 0) {
    static constexpr char kReply[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
  }
}

}  // namespace veltvpn::testing
