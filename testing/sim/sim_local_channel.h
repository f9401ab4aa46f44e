#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/local_channel.h"

namespace veltvpn::sim {

struct SimPipe;

// The client's end of an in-memory connection. Reads wait in real time, so a
// test waiting for its reply never moves a virtual clock.
class SimClientEnd final : public platform::LocalConnection {
 public:
  explicit SimClientEnd(std::shared_ptr<SimPipe> pipe);
  ~SimClientEnd() override;
  SimClientEnd(const SimClientEnd&) = delete;
  SimClientEnd& operator=(const SimClientEnd&) = delete;

  platform::LocalReadResult Read(char* buffer, std::size_t capacity, std::size_t& got,
                                 std::uint32_t timeoutMs) override;
  bool Write(const std::string& bytes, std::uint32_t timeoutMs) override;
  // The server as the channel names it (root unless the test says otherwise).
  platform::LocalPeer Peer() const override;
  void TurnAway(const std::string& /*bytes*/) override {}

  // Ends the client's sending side while it can still read the reply.
  void CloseWrite();
  // Everything the server sent until it closed, or until timeoutMs of real time.
  std::string ReadAll(std::uint32_t timeoutMs);
  // True once the server has closed its end.
  bool ServerClosed() const;
  // Waits in real time until the server has read every byte sent so far or has
  // closed, so the next write starts a read of its own.
  bool WaitTaken(std::uint32_t timeoutMs) const;

 private:
  std::shared_ptr<SimPipe> pipe_;
};

// In-memory control channel: one name at a time, the same instance limit as
// the platform, reads on the server side timed by the clock port (so a virtual
// clock runs the request wait in no real time).
class SimLocalChannel final : public platform::LocalChannelPort {
 public:
  SimLocalChannel();
  ~SimLocalChannel() override;
  SimLocalChannel(const SimLocalChannel&) = delete;
  SimLocalChannel& operator=(const SimLocalChannel&) = delete;

  platform::LocalOpenResult OpenServer(const std::u16string& name,
                                       std::unique_ptr<platform::LocalServer>& server,
                                       std::u16string& error) override;
  bool Connect(const std::u16string& name, std::uint32_t timeoutMs,
               std::unique_ptr<platform::LocalConnection>& connection,
               std::uint32_t& error) override;

  // A client connection as its concrete type; null when no instance listened
  // within timeoutMs of real time.
  std::unique_ptr<SimClientEnd> ConnectClient(const std::u16string& name, std::uint32_t timeoutMs);
  // The same for a client the server sees as `caller`.
  std::unique_ptr<SimClientEnd> ConnectClientAs(const std::u16string& name, std::uint32_t timeoutMs,
                                                const platform::LocalPeer& caller);

  // Who ConnectClient and Connect connect as (root at the start), and who the
  // clients find serving.
  void SetDefaultCaller(const platform::LocalPeer& caller);
  void SetServerIdentity(const platform::LocalPeer& server);
  // Root as the Linux backend reports it.
  static platform::LocalPeer Root();
  // An ordinary Linux user.
  static platform::LocalPeer User(std::uint32_t uid);

  // Another process holds the name: servers cannot open it.
  void HoldNameElsewhere(const std::u16string& name, bool held);
  // A server that cannot be opened at all (for instance no security descriptor).
  void FailOpen(const std::u16string& error);

  // Instances at the name now: listening plus connected and not yet closed.
  std::uint32_t LiveInstances() const;
  // How often a server found every instance in use.
  std::uint64_t NoInstanceCount() const;
  // Connections the server turned away.
  std::uint64_t TurnedAwayCount() const;
  // Waits in real time until an instance listens.
  bool WaitListening(std::uint32_t timeoutMs) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltvpn::sim
