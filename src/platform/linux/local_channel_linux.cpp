#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/linux/operator_group.h"
#include "platform/local_channel.h"

namespace veltvpn::platform {
namespace {

using fd_io::UniqueFd;

constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorPipeBusy = 231;
constexpr std::uint32_t kErrorConnectionRefused = 1225;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr int kDrainMs = 1000;
constexpr std::size_t kDrainMaxBytes = 1U << 20U;
constexpr const char* kOperatorGroup = "veltvpn";
constexpr std::size_t kMaxPeerGroups = 65536;

// ENOENT means there is no socket file, while ECONNREFUSED means the file is there but nothing
// listens on it.
std::uint32_t Win32FromConnectErrno(int err) {
  switch (err) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ECONNREFUSED:
      return kErrorConnectionRefused;
    case EAGAIN:
      return kErrorPipeBusy;
    default:
      return kErrorGenFailure;
  }
}

// For messages only: bytes that are not UTF-8 show as U+FFFD, so the result cannot be turned back
// into the path.
std::u16string Wide(const std::string& text) { return linux_text::FromUtf8Lenient(text); }

std::u16string ErrnoText(int err) {
  return Wide(std::error_code(err, std::generic_category()).message());
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The length must leave room for the closing NUL, which the memset above supplies. An empty path
  // is refused because a leading NUL in sun_path means an abstract name on Linux, not a file.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// Waits for `events` on fd; 1 ready, 0 timed out, -1 error.
int WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const int n = ::poll(&p, 1, timeoutMs);
    // poll also reports a hang-up or a socket error as ready, so 1 does not promise data; the recv
    // or send that follows finds out which it is.
    if (n >= 0) {
      return n > 0 ? 1 : 0;
    }
    if (errno != EINTR) {
      return -1;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    // A signal must not restart the full wait: 250 ms interrupted after 100 goes on with 150. With
    // nothing left, one last poll with 0 still picks up an event that is already there.
    timeoutMs = spent >= timeoutMs ? 0 : timeoutMs - static_cast<int>(spent);
  }
}

// A plain cast could turn a large value negative, and poll takes a negative timeout as waiting
// forever.
int ClampMs(std::uint32_t ms) { return ms > 0x7FFFFFFFU ? 0x7FFFFFFF : static_cast<int>(ms); }

// The supplementary groups the peer had when it connected (or listened).
std::vector<std::uint32_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    auto length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || length / sizeof(gid_t) <= groups.size() ||
        length / sizeof(gid_t) > kMaxPeerGroups) {
      return {};
    }
    groups.resize(length / sizeof(gid_t));
  }
  return {groups.begin(), groups.end()};
}

// What the kernel recorded of the other end: its credentials at connect() for
// a client, at listen() for a server.
LocalPeer PeerOf(int fd) {
  LocalPeer peer;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return peer;
  }
  peer.hasUid = true;
  peer.uid = cred.uid;
  peer.hasGid = true;
  peer.gid = cred.gid;
  peer.hasPid = cred.pid > 0;
  peer.pid = static_cast<std::uint32_t>(cred.pid);
  peer.groups = PeerGroups(fd);
  gid_t operators = 0;
  // Root is an administrator whatever its groups: no lookup for it.
  if (cred.uid != 0 && OperatorGroupId(kOperatorGroup, operators)) {
    peer.inOperatorGroup = cred.gid == operators;
    for (const std::uint32_t g : peer.groups) {
      peer.inOperatorGroup = peer.inOperatorGroup || g == operators;
    }
  }
  return peer;
}

// Connections being served, shared with connections that outlive the server.
using ServedCount = std::shared_ptr<std::atomic<std::uint32_t>>;

class UnixConnection final : public LocalConnection {
 public:
  UnixConnection(UniqueFd fd, ServedCount served, LocalPeer peer)
      : fd_(std::move(fd)), served_(std::move(served)), peer_(std::move(peer)) {}

  ~UnixConnection() override {
    if (served_) {
      if (fd_.valid()) {
        // Closing with unread bytes would reset the connection and could cost
        // the client its reply: end our side, then let the client finish.
        ::shutdown(fd_.get(), SHUT_WR);
        Drain();
        fd_.Close();
      }
      served_->fetch_sub(1);
    }
  }
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;

  // Returns whatever has arrived, up to `capacity`; a stream keeps no message borders, so the
  // caller must put messages together. `capacity` must not be 0, because recv would then return 0
  // and that reads as Closed. Errors are reported as Closed too.
  LocalReadResult Read(char* buffer, std::size_t capacity, std::size_t& got,
                       std::uint32_t timeoutMs) override {
    got = 0;
    const int ready = WaitFd(fd_.get(), POLLIN, ClampMs(timeoutMs));
    if (ready == 0) {
      return LocalReadResult::TimedOut;
    }
    if (ready < 0) {
      return LocalReadResult::Closed;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, capacity, 0);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return LocalReadResult::Closed;
      }
      got = static_cast<std::size_t>(n);
      return LocalReadResult::Data;
    }
  }

  // Sends first and waits only when the socket buffer is full. The timeout covers each such wait,
  // not the whole call, so a slow reader can stretch it. After false, part of the bytes may
  // already have gone out.
  bool Write(const std::string& bytes, std::uint32_t timeoutMs) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The socket itself is in blocking mode, so MSG_DONTWAIT is what lets the timeout work.
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
      // end the process.
      const ssize_t n =
          ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitFd(fd_.get(), POLLOUT, ClampMs(timeoutMs)) == 1) {
        continue;
      }
      return false;
    }
    return true;
  }

  LocalPeer Peer() const override { return peer_; }

  void TurnAway(const std::string& bytes) override {
    if (!fd_.valid()) {
      return;
    }
    static_cast<void>(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
    ::shutdown(fd_.get(), SHUT_WR);
    // What the client has sent so far, so that the close does not reset the
    // connection before it reads the line; nothing is waited for.
    char sink[4096];
    for (std::size_t total = 0; total < kDrainMaxBytes;) {
      const ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) {
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    fd_.Close();
  }

 private:
  // Reads and discards until the client closes, the deadline passes or the byte limit is reached.
  // The deadline is fixed at the start, so a client that keeps sending cannot extend it.
  void Drain() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
    char sink[4096];
    std::size_t total = 0;
    while (total < kDrainMaxBytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || WaitFd(fd_.get(), POLLIN, static_cast<int>(left)) != 1) {
        return;
      }
      const ssize_t n = ::recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      total += static_cast<std::size_t>(n);
    }
  }

  UniqueFd fd_;
  // Null on the client side.
  ServedCount served_;
  LocalPeer peer_;
};

class UnixServer final : public LocalServer {
 public:
  UnixServer(UniqueFd listener, UniqueFd lock, UniqueFd stopWake, std::string path, dev_t dev,
             ino_t ino)
      : listener_(std::move(listener)),
        lock_(std::move(lock)),
        stopWake_(std::move(stopWake)),
        path_(std::move(path)),
        dev_(dev),
        ino_(ino),
        served_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

  // The body runs before the members are destroyed, so `lock_` is still held while the file is
  // checked and removed, and no other instance can get past the lock in between.
  ~UnixServer() override {
    // Only the socket file this server made; a successor's is left alone.
    struct stat st {};
    // Device and inode together identify the file; the path alone could by now name another one.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  // Blocks on the listener and on the stop event's wake-up descriptor together:
  // an idle server does not wake until a client or the stop comes.
  LocalAcceptResult Accept(ManualResetEvent& stop,
                           std::unique_ptr<LocalConnection>& client) override {
    client.reset();
    if (served_->load() >= kLocalChannelMaxSocketClients) {
      return LocalAcceptResult::NoInstance;
    }
    const int wakeFd = stopWake_.get();
    const ManualResetEvent::SetWatch watch(stop, [wakeFd] {
      const std::uint64_t one = 1;
      // Non-blocking: a counter that is full still wakes the poll.
      static_cast<void>(::write(wakeFd, &one, sizeof one));
    });
    for (;;) {
      if (stop.IsSet()) {
        return LocalAcceptResult::Stopped;
      }
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        return LocalAcceptResult::Failed;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // A wake of an earlier Set (the event since reset) only costs a look.
        std::uint64_t count = 0;
        static_cast<void>(::read(wakeFd, &count, sizeof count));
      }
      // Anything on the listener, an error too, is for accept to tell.
      if (fds[0].revents != 0) {
        break;
      }
    }
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      return LocalAcceptResult::Failed;
    }
    LocalPeer peer = PeerOf(fd.get());
    served_->fetch_add(1);
    client = std::make_unique<UnixConnection>(std::move(fd), served_, std::move(peer));
    return LocalAcceptResult::Connected;
  }

 private:
  UniqueFd listener_;
  UniqueFd lock_;
  UniqueFd stopWake_;
  std::string path_;
  // Identity of the socket file as recorded in OpenServer, compared again on destruction.
  dev_t dev_;
  ino_t ino_;
  ServedCount served_;
};

// True when something accepts connections at the path.
bool SomeoneServes(const sockaddr_un& address) {
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    return true;  // cannot tell: assume the worst
  }
  for (;;) {
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    // Only a refusal (a file with no listener) or a missing file counts as nobody. Every other
    // error answers true, because false lets OpenServer delete the file.
    return errno != ECONNREFUSED && errno != ENOENT;
  }
}

// Something other than a socket at our path (a file, a link, a folder) is renamed,
// never followed or opened, to the first free "<path>.aside[.N]"; nothing is replaced.
bool MoveAside(const std::string& path, std::string& aside) {
  constexpr int kAttempts = 100;
  for (int n = 0; n < kAttempts; ++n) {
    // Built by appending: GCC 12 at -O3 warns wrongly about a literal joined to a temporary.
    aside = path;
    aside += ".aside";
    if (n > 0) {
      aside += '.';
      aside += std::to_string(n);
    }
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

// The socket's folder: made root-owned 0755 when missing. One that exists must
// be a real directory of ours that nobody else can write to, since whoever can
// write there could replace the socket; its mode is otherwise left alone.
bool PrepareDirectory(const std::string& dir, std::u16string& error) {
  // Remembered so that only a folder made here gets its mode set: under umask 0077, mkdir would
  // leave it 0700 and other users could not reach the socket.
  bool created = false;
  // Makes one level only; a missing parent ends in the error below.
  if (::mkdir(dir.c_str(), 0755) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    error = u"IPC: cannot create the control socket folder " + Wide(dir) + u": " + ErrnoText(errno);
    return false;
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the S_ISDIR test even when
  // it points to a good directory.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = u"IPC: the control socket folder " + Wide(dir) +
            u" is not a directory that only this service can write to; not serving";
    return false;
  }
  // The umask may have taken bits that every local client needs.
  if (created && ::chmod(dir.c_str(), 0755) != 0) {
    error = u"IPC: cannot set the mode of " + Wide(dir) + u": " + ErrnoText(errno);
    return false;
  }
  return true;
}

class LinuxLocalChannel final : public LocalChannelPort {
 public:
  LocalOpenResult OpenServer(const std::u16string& name, std::unique_ptr<LocalServer>& server,
                             std::u16string& error) override {
    server.reset();
    std::string path;
    sockaddr_un address{};
    if (!linux_text::ToNativePath(name, path) || !FillAddress(path, address)) {
      error = u"IPC: unusable control socket path " + name;
      return LocalOpenResult::Failed;
    }
    if (!PrepareDirectory(fd_io::ParentOf(path), error)) {
      return LocalOpenResult::Failed;
    }
    // Held for the server's life: a second instance of the service finds it taken.
    const std::string lockPath = path + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) {
      error = u"IPC: cannot open " + Wide(lockPath) + u": " + ErrnoText(errno);
      return LocalOpenResult::Failed;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? LocalOpenResult::NameInUse : LocalOpenResult::Failed;
    }
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
      error = u"IPC: socket failed: " + ErrnoText(errno);
      return LocalOpenResult::Failed;
    }
    UniqueFd stopWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopWake.valid()) {
      error = u"IPC: eventfd failed: " + ErrnoText(errno);
      return LocalOpenResult::Failed;
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EADDRINUSE) {
        error = u"IPC: cannot bind " + name + u": " + ErrnoText(errno);
        return LocalOpenResult::Failed;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        std::string aside;
        if (!MoveAside(path, aside)) {
          error = u"IPC: " + name + u" exists and is not a socket, and cannot be moved aside: " +
                  ErrnoText(errno) + u"; not serving";
          return LocalOpenResult::Failed;
        }
        error = u"IPC: " + name + u" was not a socket; moved it aside to " + Wide(aside);
      } else if (SomeoneServes(address)) {
        // A file left by a daemon that died is replaced; a live one is never.
        return LocalOpenResult::NameInUse;
      } else {
        ::unlink(path.c_str());
      }
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0) {
        error = u"IPC: cannot bind " + name + u": " + ErrnoText(errno);
        return LocalOpenResult::Failed;
      }
    }
    struct stat made {};
    if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &made) != 0 ||
        ::listen(listener.get(), static_cast<int>(kLocalChannelMaxSocketClients)) != 0) {
      error = u"IPC: cannot listen on " + name + u": " + ErrnoText(errno);
      ::unlink(path.c_str());
      return LocalOpenResult::Failed;
    }
    server = std::make_unique<UnixServer>(std::move(listener), std::move(lock), std::move(stopWake),
                                          path, made.st_dev, made.st_ino);
    return LocalOpenResult::Ok;
  }

  bool Connect(const std::u16string& name, std::uint32_t /*timeoutMs*/,
               std::unique_ptr<LocalConnection>& connection, std::uint32_t& error) override {
    connection.reset();
    error = 0;
    std::string path;
    sockaddr_un address{};
    if (!linux_text::ToNativePath(name, path) || !FillAddress(path, address)) {
      error = kErrorInvalidName;
      return false;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      error = kErrorGenFailure;
      return false;
    }
    for (;;) {
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        break;
      }
      if (errno == EINTR) {
        continue;
      }
      error = Win32FromConnectErrno(errno);
      return false;
    }
    LocalPeer server = PeerOf(fd.get());
    connection = std::make_unique<UnixConnection>(std::move(fd), nullptr, std::move(server));
    return true;
  }
};

}  // namespace

LocalChannelPort& NativeLocalChannel() {
  // Made on the first call, which C++ keeps safe across threads, and shared by all callers; the
  // class has no fields, so they share no state through it.
  static LinuxLocalChannel port;
  return port;
}

}  // namespace veltvpn::platform
