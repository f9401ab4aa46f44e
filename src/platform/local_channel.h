#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/port.h"

namespace veltvpn::platform {

// Who is on the other end, where the platform tells.
struct LocalPeer {
  bool hasUid = false;
  std::uint32_t uid = 0;
  bool hasPid = false;
  std::uint32_t pid = 0;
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

// At most this many instances at one name: the listening one and those being served.
inline constexpr std::uint32_t kLocalChannelMaxInstances = 16;

LocalChannelPort& NativeLocalChannel();
inline LocalChannelPort& LocalChannel() {
  return ResolvePort<LocalChannelPort>(&NativeLocalChannel);
}

}  // namespace veltvpn::platform
