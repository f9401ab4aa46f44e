// The build's own channel (named pipe on Windows, unix socket elsewhere) with
// the pipe server on one side and the port's client on the other.
#ifdef _WIN32
#include <windows.h>
// aclapi.h needs the types of windows.h first.
#include <aclapi.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_event.h"
#include "ipc/pipe_server.h"
#include "platform/local_channel.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

std::u16string ChannelName(const TempDir& dir) {
#ifdef _WIN32
  // Pipe names live in a namespace of their own and not in a folder, so the temporary folder only
  // lends its unique name. The socket is a real file inside the folder, which therefore has to
  // outlive the server.
  return u"\\\\.\\pipe\\vv9-" + dir.path().filename().u16string();
#else
  return dir.Child(u"vv9.sock");
#endif
}

// Wine creates a pipe instance even with FILE_FLAG_FIRST_PIPE_INSTANCE when the
// name exists, so the claim on the name can only be shown on Windows itself.
bool FirstInstanceIsEnforced() {
#ifdef _WIN32
  // Wine's ntdll exports wine_get_version and the one in Windows does not. If the module cannot be
  // found, the check assumes Windows and the test runs.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// The server opens its channel on its own thread, so the first tries may come too early. Makes up
// to 500 tries with 10 ms between them and returns null if none succeeds; the error codes are
// dropped.
std::unique_ptr<platform::LocalConnection> ConnectWhenServing(const std::u16string& name) {
  std::unique_ptr<platform::LocalConnection> connection;
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::uint32_t error = 0;
    if (platform::LocalChannel().Connect(name, 1000, connection, error)) {
      return connection;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// Everything until the server closes.
std::string ReadToEnd(platform::LocalConnection& connection) {
  std::string out;
  char chunk[512];
  for (;;) {
    std::size_t got = 0;
    // A closed connection, an error and a 10 second timeout all end the loop alike. Callers
    // therefore compare the full text, so that a reply cut short is noticed.
    if (connection.Read(chunk, sizeof chunk, got, 10000) != platform::LocalReadResult::Data) {
      return out;
    }
    out.append(chunk, got);
  }
}

TEST(NativeChannel, ClientsGetOneReplyEach) {
  const IpcWorld world;
  const TempDir dir;
  const std::u16string name = ChannelName(dir);
  PipeServerRunner server(name);

  // All three clients are connected before the first one writes, so the server has to keep three
  // connections open at once.
  std::vector<std::unique_ptr<platform::LocalConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(ConnectWhenServing(name));
    ASSERT_NE(clients.back(), nullptr) << "client " << i;
  }
  // Answered in any order: each connection has its own handler.
  for (int i = 2; i >= 0; --i) {
    // The last client goes first. A server working strictly in order of arrival would sit waiting
    // for client 0 and never answer this one.
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->Write(
        "{\"id\":" + std::to_string(i) + ",\"method\":\"Disconnect\"}\r\n", 5000));
    EXPECT_EQ(
        ReadToEnd(*clients[static_cast<std::size_t>(i)]),
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"result\":true,\"error\":null}\n");
  }
}

TEST(NativeChannel, ASecondServerStaysOut) {
  if (!FirstInstanceIsEnforced()) {
    GTEST_SKIP() << "this Windows layer does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
  const IpcWorld world;
  const TempDir dir;
  const std::u16string name = ChannelName(dir);
  PipeServerRunner server(name);
  // Proves that the first server owns the name before the second one starts; otherwise either
  // could win. The connection itself is dropped at once.
  ASSERT_NE(ConnectWhenServing(name), nullptr);
  // RunPipeServerAt stays in its call while the name is taken, so it needs a thread of its own.
  std::thread second([&name] { RunPipeServerAt(name); });
  // Waits up to 5 seconds for the second server's report.
  for (int i = 0; i < 500 && world.log.Lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Copying the name character by character into a narrow string is right only because it is plain
  // ASCII.
  EXPECT_EQ(world.log.Lines(),
            std::vector<std::string>{"IPC: " + std::string(name.begin(), name.end()) +
                                     " is held by another process; not serving until this "
                                     "service can create it"});
  // The failed attempt must not have disturbed the first server, which still has to answer.
  std::unique_ptr<platform::LocalConnection> after = ConnectWhenServing(name);
  ASSERT_NE(after, nullptr);
  ASSERT_TRUE(after->Write("{\"id\":9,\"method\":\"Disconnect\"}\n", 5000));
  EXPECT_EQ(ReadToEnd(*after), "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":true,\"error\":null}\n");
  // The second server is still waiting for the name, so without this the join would never return.
  gStopEvent.Set();
  second.join();
  EXPECT_TRUE(server.Stop());
}

#ifdef _WIN32
// The pipe's access list as a client can read it: authenticated users may read
// and write but not create server instances of their own.
TEST(NativeChannel, AuthenticatedUsersCannotCreateInstances) {
  const IpcWorld world;
  const TempDir dir;
  const std::u16string name = ChannelName(dir);
  std::unique_ptr<platform::LocalServer> server;
  // No server loop is needed here: an open instance is enough for a client to read its access
  // list.
  std::u16string error;
  ASSERT_EQ(platform::LocalChannel().OpenServer(name, server, error),
            platform::LocalOpenResult::Ok);
  // Asks only for the right to read the security descriptor, not for data access. The cast holds
  // because wchar_t is 16 bits wide on Windows.
  const HANDLE pipe = CreateFileW(reinterpret_cast<const wchar_t*>(name.c_str()), READ_CONTROL, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  // Will point into the descriptor returned as sd, so it is not freed itself and must not be used
  // after sd is.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  BYTE sidBuffer[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sidBuffer;
  ASSERT_NE(CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, sidBuffer, &sidSize), 0);
  bool found = false;
  // A null list would mean access for everyone. The loop is then skipped, found stays false, and
  // the test fails as it should.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(dacl, i, &ace) == 0) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The type is checked first, because the SID lies at SidStart only in entries of this layout.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        EqualSid(&allowed->SidStart, sidBuffer) == 0) {
      continue;
    }
    found = true;
    // This right shares its bit with FILE_APPEND_DATA, so granting generic write would hand it out
    // too. The list has to name the read and write rights more narrowly.
    EXPECT_EQ(allowed->Mask & FILE_CREATE_PIPE_INSTANCE, 0u) << std::hex << allowed->Mask;
    EXPECT_EQ(allowed->Mask & (FILE_READ_DATA | FILE_WRITE_DATA),
              static_cast<DWORD>(FILE_READ_DATA | FILE_WRITE_DATA));
  }
  // Without this, a list with no matching entry would pass with nothing checked.
  EXPECT_TRUE(found) << "no entry for authenticated users";
  LocalFree(sd);
  CloseHandle(pipe);
}
#endif

}  // namespace
}  // namespace veltvpn::testing
