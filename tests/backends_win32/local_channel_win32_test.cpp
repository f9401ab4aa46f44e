// The named pipe backend: who each end finds on the other, and an instance
// that always listens while a client is being served.
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs the types of windows.h first.
#include <sddl.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_channel.h"

namespace veltvpn {
namespace {

std::u16string PipeName(const char16_t* suffix) {
  const std::string pid = std::to_string(GetCurrentProcessId());
  return u"\\\\.\\pipe\\vv18-" + std::u16string(suffix) + u"-" +
         std::u16string(pid.begin(), pid.end());
}

// This process's token as the tests expect the backend to read it.
struct OwnToken {
  std::u16string sid;
  bool elevated = false;
};

OwnToken ReadOwnToken() {
  OwnToken own;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return own;
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  wchar_t* text = nullptr;
  if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0 &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text) != 0) {
    own.sid = reinterpret_cast<const char16_t*>(text);
    LocalFree(text);
  }
  TOKEN_ELEVATION elevation{};
  size = sizeof elevation;
  own.elevated = GetTokenInformation(token, TokenElevation, &elevation, size, &size) != 0 &&
                 elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return own;
}

HANDLE OpenClient(const std::u16string& name) {
  return CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), GENERIC_READ | FILE_WRITE_DATA,
                     0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(PipeBackend, EachEndNamesTheProcessAndUserOnTheOther) {
  const std::u16string name = PipeName(u"peer");
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(name, server, error),
            platform::LocalOpenResult::Ok);
  std::unique_ptr<platform::LocalConnection> client;
  std::uint32_t connectError = 0;
  ASSERT_TRUE(platform::LocalChannel().Connect(name, 1000, client, connectError)) << connectError;
  std::unique_ptr<platform::LocalConnection> served;
  platform::ManualResetEvent never;
  ASSERT_EQ(server->Accept(never, served), platform::LocalAcceptResult::Connected);

  const OwnToken own = ReadOwnToken();
  ASSERT_FALSE(own.sid.empty());
  for (const platform::LocalPeer& peer : {served->Peer(), client->Peer()}) {
    EXPECT_TRUE(peer.hasPid);
    EXPECT_EQ(peer.pid, GetCurrentProcessId());
    EXPECT_FALSE(peer.hasUid);
    EXPECT_EQ(peer.sid, own.sid);
    EXPECT_EQ(peer.system, own.sid == u"S-1-5-18");
    if (!own.elevated) {
      EXPECT_FALSE(peer.elevatedAdmin);
    }
  }
}

// Once a client is handed over the next instance already listens, so the name
// never lacks one of ours (someone else could create it in that gap).
TEST(PipeBackend, AnotherInstanceListensBeforeAClientIsHandedOver) {
  const std::u16string name = PipeName(u"instances");
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(name, server, error),
            platform::LocalOpenResult::Ok);
  platform::ManualResetEvent never;
  std::vector<HANDLE> clients;
  std::vector<std::unique_ptr<platform::LocalConnection>> served;
  for (int i = 0; i < 3; ++i) {
    const HANDLE client = OpenClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "client " << i << ": " << GetLastError();
    clients.push_back(client);
    served.emplace_back();
    ASSERT_EQ(server->Accept(never, served.back()), platform::LocalAcceptResult::Connected);
  }
  // No Accept is running now, yet a client finds an instance at once.
  const HANDLE waiting = OpenClient(name);
  EXPECT_NE(waiting, INVALID_HANDLE_VALUE) << GetLastError();
  if (waiting != INVALID_HANDLE_VALUE) {
    CloseHandle(waiting);
  }
  for (const HANDLE client : clients) {
    CloseHandle(client);
  }
}

// Accept waits on the client and the stop together: a stop set during the wait
// ends it, and once the stop is reset the next wait ends only with a client.
TEST(PipeBackend, AcceptEndsWithAClientOrAStop) {
  const std::u16string name = PipeName(u"stop");
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(name, server, error),
            platform::LocalOpenResult::Ok);
  platform::ManualResetEvent stop;
  std::unique_ptr<platform::LocalConnection> served;
  platform::LocalAcceptResult result = platform::LocalAcceptResult::Failed;
  const auto acceptOnThread = [&] {
    return std::thread([&] { result = server->Accept(stop, served); });
  };

  std::thread waiting = acceptOnThread();
  // Long enough for the thread to be in its wait most of the time; the
  // outcome must be the same if it is not there yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.Set();
  waiting.join();
  EXPECT_EQ(result, platform::LocalAcceptResult::Stopped);
  stop.Reset();

  waiting = acceptOnThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const HANDLE client = OpenClient(name);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  if (client == INVALID_HANDLE_VALUE) {
    stop.Set();
  }
  waiting.join();
  EXPECT_EQ(result, platform::LocalAcceptResult::Connected);
  served.reset();
  if (client != INVALID_HANDLE_VALUE) {
    CloseHandle(client);
  }
}

TEST(PipeBackend, ATurnedAwayClientSeesThePipeEnd) {
  const std::u16string name = PipeName(u"away");
  std::unique_ptr<platform::LocalServer> server;
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(name, server, error),
            platform::LocalOpenResult::Ok);
  std::unique_ptr<platform::LocalConnection> client;
  std::uint32_t connectError = 0;
  ASSERT_TRUE(platform::LocalChannel().Connect(name, 1000, client, connectError));
  std::unique_ptr<platform::LocalConnection> served;
  platform::ManualResetEvent never;
  ASSERT_EQ(server->Accept(never, served), platform::LocalAcceptResult::Connected);
  served->TurnAway("busy\n");
  char buffer[16];
  std::size_t got = 0;
  EXPECT_EQ(client->Read(buffer, sizeof buffer, got, 2000), platform::LocalReadResult::Closed);
  served.reset();  // after a turn-away the close does not wait for the client
}

}  // namespace
}  // namespace veltvpn
