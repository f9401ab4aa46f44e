#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/port.h"

namespace veltvpn::platform {

// Who is on the other end, where the platform tells: on a server's connection
// the client, on a client's the server. Facts only; what they allow is decided
// by the caller.
struct LocalPeer {
  bool hasUid = false;
  std::uint32_t uid = 0;
  bool hasPid = false;
  std::uint32_t pid = 0;
  // Linux: the primary group and the supplementary groups.
  bool hasGid = false;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
  // Linux: the gid or a supplementary group is the group "veltvpn", whose
  // members may operate the service like root.
  bool inOperatorGroup = false;
  // Windows: the user SID of the peer's token in string form ("S-1-5-...").
  std::u16string sid;
  // Windows: the token's user is LocalSystem.
  bool system = false;
  // Windows: an elevated token with the Administrators group enabled.
  bool elevatedAdmin = false;
};

enum class LocalReadResult { Data, Closed, TimedOut };

// One connected client of the control channel, or the client's own end. The
// destructor flushes, disconnects and closes; a connection is never reused.
class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // Up to `capacity` bytes, waiting at most timeoutMs for the first of them.
  // Closed covers a read error and an orderly end.
  virtual LocalReadResult Read(char* buffer, std::size_t capacity, std::size_t& got,
                               std::uint32_t timeoutMs) = 0;
  // Every byte, or false; gives up after timeoutMs without progress.
  virtual bool Write(const std::string& bytes, std::uint32_t timeoutMs) = 0;
  virtual LocalPeer Peer() const = 0;
  // Server side: hands `bytes` over without waiting for the client to take
  // them and ends the connection at once (a client that is turned away must
  // not hold a thread). The connection is unusable afterwards.
  virtual void TurnAway(const std::string& bytes) = 0;
};

enum class LocalAcceptResult {
  Connected,
  NoInstance,  // no free instance (all in use) or it could not be made
  Failed,      // the wait for a client failed; the instance is gone
  NameInUse,   // the name is held by something this server did not create
  Stopped,     // the stop event was set while waiting
};

// The listening side at one name. Connections it hands out may outlive it.
class LocalServer {
 public:
  virtual ~LocalServer() = default;
  // Makes one listening instance and waits for a client until `stop` is set.
  virtual LocalAcceptResult Accept(ManualResetEvent& stop,
                                   std::unique_ptr<LocalConnection>& client) = 0;
};

enum class LocalOpenResult { Ok, NameInUse, Failed };

class LocalChannelPort {
 public:
  virtual ~LocalChannelPort() = default;
  // Prepares serving at `name` (security, directory, exclusive claim). On
  // Failed, `error` holds the line to log; on Ok it may hold one worth logging
  // (something in the way was moved aside).
  virtual LocalOpenResult OpenServer(const std::u16string& name,
                                     std::unique_ptr<LocalServer>& server,
                                     std::u16string& error) = 0;
  // A client's connection; `error` is a platform code on failure.
  virtual bool Connect(const std::u16string& name, std::uint32_t timeoutMs,
                       std::unique_ptr<LocalConnection>& connection, std::uint32_t& error) = 0;
};

// At most this many instances at one name: the listening one and those being
// served. A named pipe cannot have more; a unix socket has no such limit and
// serves up to kLocalChannelMaxSocketClients at once.
inline constexpr std::uint32_t kLocalChannelMaxInstances = 16;
inline constexpr std::uint32_t kLocalChannelMaxSocketClients = 128;

LocalChannelPort& NativeLocalChannel();
inline LocalChannelPort& LocalChannel() {
  return ResolvePort<LocalChannelPort>(&NativeLocalChannel);
}

}  // namespace veltvpn::platform
