#pragma once

#include <memory>
#include <string>

#include "cp_state.h"

namespace veltvpn::testcp {

struct ServerOptions {
  std::string certFile;
  std::string keyFile;
  std::string adminToken;
  int port = 0;
  // Serve further requests on a connection (a client that reuses connections
  // then does), instead of one request per connection.
  bool keepAlive = false;
  Settings settings;
  WireGuardServer wireGuard;
};

// The TLS listener on 127.0.0.1: the API, the admin API under "/_admin/", the
// request record and the faults.
class ControlPlaneServer {
 public:
  explicit ControlPlaneServer(const ServerOptions& options);
  ~ControlPlaneServer();
  ControlPlaneServer(const ControlPlaneServer&) = delete;
  ControlPlaneServer& operator=(const ControlPlaneServer&) = delete;

  // Binds; returns the port, or -1.
  int Bind();
  // Serves until Stop().
  void Serve();
  void Stop();
  ControlPlaneState& state();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltvpn::testcp
