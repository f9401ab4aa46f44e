#pragma once

// A TCP listener on 127.0.0.1 that plays a misbehaving peer for the transport
// tests. It serves a few connections on one thread; every wait is bounded and
// the destructor stops and joins it.

#include <atomic>
#include <thread>

namespace veltvpn::testing {

class LoopbackPeer {
 public:
  enum class Role {
    kConnectOkThenClose,  // a proxy: answers the CONNECT request with 200, then closes
    kSilent,              // accepts, reads, and never sends a byte until the client closes
  };

  explicit LoopbackPeer(Role role);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool listening() const { return port_ > 0; }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Run();
  void Serve(int client) const;

  Role role_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace veltvpn::testing
