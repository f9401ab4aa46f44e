// The control channel over real unix sockets: framing as a client sees it,
// the instance limit, modes, peer credentials and the claim on the name.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_event.h"
#include "base/tunnel_state.h"
#include "ipc/envelope.h"
#include "ipc/pipe_server.h"
#include "other_user.h"
#include "platform/local_channel.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

const std::string kNoRequest = std::string(kNoRequestReply) + "\n";

std::string TrueReply(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":true,\"error\":null}\n";
}

// A raw client socket; -1 when the connect failed.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }
  ~RawClient() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }
  void Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  bool HasDataNow() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
  }
  // Everything until the server closes (or 10 s pass).
  std::string ReadAll() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  int error_ = 0;
};

class UnixChannelTest : public ::testing::Test {
 protected:
  std::string SocketPath() const { return (dir_.path() / "vv9run" / "veltvpn.sock").string(); }
  std::u16string SocketName() const { return Utf8Name(SocketPath()); }
  static std::u16string Utf8Name(const std::string& s) { return {s.begin(), s.end()}; }

  // Waits until the server accepts connections.
  bool WaitServing() const {
    for (int i = 0; i < 500; ++i) {
      if (RawClient probe(SocketPath()); probe.connected()) {
        probe.ShutdownWrite();
        probe.ReadAll();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Exchange(const std::vector<std::string>& pieces, bool shutdownWrite = false) {
    RawClient client(SocketPath());
    EXPECT_TRUE(client.connected()) << "errno " << client.error();
    for (const std::string& piece : pieces) {
      client.Send(piece);
    }
    if (shutdownWrite) {
      client.ShutdownWrite();
    }
    return client.ReadAll();
  }

  IpcWorld world_;
  TempDir dir_;
};

// The framing table runs on the simulated channel (tests/ipc); here only what
// the socket adds: writes the kernel may join, a half-closed client, and a
// sender still writing when the server gives up on it.
TEST_F(UnixChannelTest, FramingOverTheSocket) {
  PipeServerRunner server(SocketName());
  ASSERT_TRUE(WaitServing());
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool shutdownWrite;
    std::string reply;
  } cases[] = {
      {"split across writes",
       {"{\"id\":", "5,\"meth", "od\":\"Disco", "nnect\"}", "\n"},
       false,
       TrueReply(5)},
      {"no line feed, then the client ends",
       {"{\"id\":1,\"method\":\"Connect\"}"},
       true,
       kNoRequest},
      {"300000 bytes without a line feed",
       {"{\"id\":1,\"method\":\"Connect\",\"x\":\"" + std::string(300000, 'x')},
       false,
       kNoRequest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.pieces, c.shutdownWrite), c.reply) << c.name;
  }
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected) << "no Connect ran";
  EXPECT_EQ(gConnectionEpoch.load(), 0u);
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(std::filesystem::exists(SocketPath())) << "the socket file is removed at stop";
}

// A socket has no instance limit: four users holding connections open (more
// than a pipe's sixteen in all) starve nobody, and one user holding more than
// four is answered at once that it is busy.
TEST_F(UnixChannelTest, ConnectionsHeldOpenByOtherUsersStarveNobody) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as other users";
  }
  PipeServerRunner server(SocketName());
  ASSERT_TRUE(WaitServing());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::vector<std::unique_ptr<ConnectionsHeldAs>> holders;
  for (uid_t uid = kHolderUid; uid < kHolderUid + 5; ++uid) {
    holders.push_back(std::make_unique<ConnectionsHeldAs>(SocketPath(), uid, 4));
    ASSERT_EQ(holders.back()->connected(), 4) << "uid " << uid;
  }
  EXPECT_EQ(Exchange({"{\"id\":21,\"method\":\"Disconnect\"}\n"}), TrueReply(21))
      << "20 held connections kept the 21st out";

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kIpcMaxServedPerCaller; ++i) {
    held.push_back(std::make_unique<RawClient>(SocketPath()));
    ASSERT_TRUE(held.back()->connected());
  }
  // The server counts a connection once it has accepted it.
  std::string reply;
  for (int attempt = 0; attempt < 100; ++attempt) {
    reply = Exchange({"{\"id\":5,\"method\":\"Disconnect\"}\n"});
    if (reply != TrueReply(5)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reply, "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":null,\"error\":{\"message\":\"" +
                       std::string(kIpcBusyMessage) + "\"}}\n");
  held.front()->ShutdownWrite();
  EXPECT_EQ(held.front()->ReadAll(), kNoRequest);
}

TEST_F(UnixChannelTest, ModesAndPeerCredentials) {
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(SocketName(), server, error),
            platform::LocalOpenResult::Ok)
      << std::string(error.begin(), error.end());
  struct stat dirStat {};
  struct stat sockStat {};
  ASSERT_EQ(::stat((dir_.path() / "vv9run").c_str(), &dirStat), 0);
  ASSERT_EQ(::lstat(SocketPath().c_str(), &sockStat), 0);
  EXPECT_EQ(dirStat.st_mode & 07777, 0755u) << "made for every local user to reach";
  EXPECT_EQ(dirStat.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISSOCK(sockStat.st_mode));
  EXPECT_EQ(sockStat.st_mode & 0777, 0666u);

  RawClient client(SocketPath());
  ASSERT_TRUE(client.connected());
  std::unique_ptr<platform::LocalConnection> accepted;
  platform::ManualResetEvent never;
  ASSERT_EQ(server->Accept(never, accepted), platform::LocalAcceptResult::Connected);
  const platform::LocalPeer peer = accepted->Peer();
  EXPECT_TRUE(peer.hasUid);
  EXPECT_EQ(peer.uid, ::getuid());
  EXPECT_TRUE(peer.hasPid);
  EXPECT_EQ(peer.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(peer.hasGid);
  EXPECT_EQ(peer.gid, ::getgid());
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(
      static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  EXPECT_EQ(peer.groups, std::vector<std::uint32_t>(groups.begin(), groups.end()));
  client.ShutdownWrite();

  // The client's side of a connection names the server.
  std::unique_ptr<platform::LocalConnection> mine;
  std::uint32_t connectError = 0;
  ASSERT_TRUE(platform::LocalChannel().Connect(SocketName(), 1000, mine, connectError));
  const platform::LocalPeer serving = mine->Peer();
  EXPECT_TRUE(serving.hasUid);
  EXPECT_EQ(serving.uid, ::geteuid());
  EXPECT_EQ(serving.pid, static_cast<std::uint32_t>(::getpid()));
}

// Accept sleeps on the socket and the stop event together, so it ends with a
// client or a stop and nothing else: a stop set during the wait ends it, the
// wake-up a stop left behind does not end the next one once the stop is reset,
// and a Set after Accept returned reaches nothing of it.
TEST_F(UnixChannelTest, AcceptEndsWithAClientOrAStop) {
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(SocketName(), server, error),
            platform::LocalOpenResult::Ok)
      << std::string(error.begin(), error.end());
  platform::ManualResetEvent stop;
  std::unique_ptr<platform::LocalConnection> accepted;
  const auto acceptOnThread = [&server, &stop, &accepted](platform::LocalAcceptResult& result) {
    return std::thread(
        [&server, &stop, &accepted, &result] { result = server->Accept(stop, accepted); });
  };

  for (int round = 0; round < 2; ++round) {
    platform::LocalAcceptResult result = platform::LocalAcceptResult::Failed;
    std::thread waiting = acceptOnThread(result);
    // Long enough for the thread to be in its wait most of the time; the
    // outcome must be the same if it is not there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.Set();
    waiting.join();
    EXPECT_EQ(result, platform::LocalAcceptResult::Stopped) << "round " << round;
    stop.Reset();
  }

  platform::LocalAcceptResult result = platform::LocalAcceptResult::Failed;
  std::thread waiting = acceptOnThread(result);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    RawClient client(SocketPath());
    EXPECT_TRUE(client.connected()) << "errno " << client.error();
    if (!client.connected()) {
      stop.Set();
    }
    waiting.join();
  }
  EXPECT_EQ(result, platform::LocalAcceptResult::Connected)
      << "an earlier stop, since reset, does not end the wait";
  EXPECT_NE(accepted, nullptr);
  accepted.reset();
  stop.Set();
  stop.Reset();
}

TEST_F(UnixChannelTest, AFolderOthersCouldWriteToIsRefusedAndAPrivateOneKept) {
  const std::filesystem::path folder = dir_.path() / "vv9run";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    ::mode_t mode;
    bool ok;
  } cases[] = {
      {"world-writable (like /tmp)", 01777, false},
      {"group-writable", 0775, false},
      {"private", 0700, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    std::unique_ptr<platform::LocalServer> server;
    std::u16string error;
    EXPECT_EQ(platform::LocalChannel().OpenServer(SocketName(), server, error),
              c.ok ? platform::LocalOpenResult::Ok : platform::LocalOpenResult::Failed)
        << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name << ": an existing folder keeps its mode";
    if (!c.ok) {
      EXPECT_NE(error.find(u"is not a directory that only this service can write to"),
                std::u16string::npos);
      EXPECT_FALSE(std::filesystem::exists(SocketPath()));
    }
  }
}

TEST_F(UnixChannelTest, AFolderOfSomeoneElseIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the folder away";
  }
  const std::filesystem::path folder = dir_.path() / "vv9run";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  EXPECT_EQ(platform::LocalChannel().OpenServer(SocketName(), server, error),
            platform::LocalOpenResult::Failed);
  EXPECT_NE(error.find(u"is not a directory that only this service can write to"),
            std::u16string::npos);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(UnixChannelTest, AStaleSocketIsReplacedAndALiveOneIsNeverTakenOver) {
  const std::filesystem::path folder = dir_.path() / "vv9run";
  std::filesystem::create_directories(folder);
  {
    // A socket file whose server has gone: bound, never listening, closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));
  std::unique_ptr<platform::LocalServer> first;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(SocketName(), first, error),
            platform::LocalOpenResult::Ok);

  // A second server, as a second daemon would be: refused while the first serves.
  std::unique_ptr<platform::LocalServer> second;
  EXPECT_EQ(platform::LocalChannel().OpenServer(SocketName(), second, error),
            platform::LocalOpenResult::NameInUse);
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));

  // A live listener that holds no claim (another build, say) is not taken over either.
  const int live = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(live, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(live, 4), 0);
  EXPECT_EQ(platform::LocalChannel().OpenServer(SocketName(), second, error),
            platform::LocalOpenResult::NameInUse);
  EXPECT_TRUE(std::filesystem::exists(SocketPath()));
  ::close(live);
  EXPECT_EQ(platform::LocalChannel().OpenServer(SocketName(), second, error),
            platform::LocalOpenResult::Ok)
      << "replaced once nobody listens";
}

TEST_F(UnixChannelTest, ASecondServerLogsOnceAndLeavesTheFirstServing) {
  PipeServerRunner first(SocketName());
  ASSERT_TRUE(WaitServing());
  std::thread second([name = SocketName()] { RunPipeServerAt(name); });
  for (int i = 0; i < 500 && world_.log.CountStartingWith("IPC: ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Exchange({"{\"id\":2,\"method\":\"Disconnect\"}\n"}), TrueReply(2));
  EXPECT_EQ(world_.log.Lines(),
            std::vector<std::string>{"IPC: " + SocketPath() +
                                     " is held by another process; not serving until this "
                                     "service can create it"});
  gStopEvent.Set();
  second.join();
  EXPECT_TRUE(first.Stop());
}

}  // namespace
}  // namespace veltvpn::testing
