/*
 * Sends GetState, Connect, Disconnect and StopService through DispatchIpcRequest and compares the
 * replies with exact JSON. The requests that change something are also judged by their traces: the
 * state and desired atomics, the connection epoch, the log, the programs run, the filters and the
 * intent file. Tests put the globals into a starting state by hand first, since these outlive a
 * single request. Simulated ports stand in for the clock, processes, filters and service manager.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/connection_intent.h"
#include "base/tunnel_state.h"
#include "ipc/dispatch.h"
#include "sim/sim_clock.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

using sim::SimProgramResult;
using Installed = sim::SimServiceManager::ServiceSetup;

// The result argument is raw JSON, not text to be quoted: Result(4, "true") yields the boolean
// true, and a string would need its own quotes.
std::string Result(int id, const std::string& result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + result +
         ",\"error\":null}";
}

// Takes gTunnelStateMutex itself, so a caller must not already hold it.
void SetLastError(const std::u16string& text) {
  const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
  gLastError = text;
}

class TunnelMethodsTest : public ::testing::Test {
 protected:
  // Writes the two atomics directly, past the request handlers, so the epoch and the intent file
  // stay as they were.
  void SetState(TunnelState state, TunnelDesired desired) {
    gTunnelState.store(state);
    gTunnelDesired.store(desired);
  }
  // Stores the bytes as given, so tests can add stray whitespace. Only the device id file's folder
  // is created; the key file has to live there or in a folder that already exists.
  void WriteIdentity(const std::string& deviceId, const std::string& publicKey) {
    const std::filesystem::path idFile(world_.root.paths().deviceIdFile);
    std::filesystem::create_directories(idFile.parent_path());
    WriteAll(idFile, deviceId);
    WriteAll(world_.root.paths().wgPublicKeyFile, publicKey);
  }

  IpcWorld world_;
  sim::SimClock clock_;
  // Must stay below clock_: members are destroyed in reverse order, so the override ends while its
  // clock still exists.
  platform::ScopedPortOverride<platform::ClockPort> clockOverride_{clock_};
};

// The raw values 7 and -1 check that an unexpected number is reported as disconnected. The
// connected state is left out because it would run wg and break the final check.
TEST_F(TunnelMethodsTest, GetStateWithoutFilesAndInEveryState) {
  struct Case {
    std::int32_t raw;
    const char* text;
  } cases[] = {{0, "disconnected"},
               {1, "connecting"},
               {3, "error"},
               {7, "disconnected"},
               {-1, "disconnected"}};
  for (const Case& c : cases) {
    gTunnelState.store(static_cast<TunnelState>(c.raw));
    EXPECT_EQ(
        DispatchIpcRequest(R"({"id":7,"method":"GetState"})"),
        Result(7, std::string(R"({"deviceId":null,"wgPublicKey":null,"state":")") + c.text +
                      R"(","protocol":"WireGuard","rxBytes":0,"txBytes":0,"lastError":null})"))
        << c.raw;
  }
  EXPECT_TRUE(world_.process.Runs().empty()) << "wg runs only while connected";
}

TEST_F(TunnelMethodsTest, GetStateWithIdentityFilesAndStatusText) {
  // Spaces, tabs and line ends around the values must not reach the reply.
  WriteIdentity("  0f1e-device \r\n", "\tPUBKEY+/=\r\n");
  SetLastError(u" HANDSHAKE_TIMEOUT\r\n");
  // A request without an id is answered with id 0.
  EXPECT_EQ(
      DispatchIpcRequest(R"({"method":"GetState"})"),
      Result(0,
             R"({"deviceId":"0f1e-device","wgPublicKey":"PUBKEY+/=","state":"disconnected",)"
             R"("protocol":"WireGuard","rxBytes":0,"txBytes":0,"lastError":"HANDSHAKE_TIMEOUT"})"));
  // Files that exist but hold only whitespace count as missing, giving null and not an empty
  // string. The same goes for the status text.
  WriteIdentity(" \r\n", "\r\n");
  SetLastError(u" \t");
  EXPECT_EQ(DispatchIpcRequest(R"({"method":"GetState"})"),
            Result(0, R"({"deviceId":null,"wgPublicKey":null,"state":"disconnected",)"
                      R"("protocol":"WireGuard","rxBytes":0,"txBytes":0,"lastError":null})"));
}

TEST_F(TunnelMethodsTest, GetStateCountersOnlyWhenConnected) {
  world_.process.SetProgram(WgTransferCommand(),
                            SimProgramResult{true, 0, "PEER1\t10\t20\nPEER2\t5\t7\n", ""});
  SetState(TunnelState::Connected, TunnelDesired::Connected);
  EXPECT_EQ(DispatchIpcRequest(R"({"id":1,"method":"GetState"})"),
            Result(1, R"({"deviceId":null,"wgPublicKey":null,"state":"connected",)"
                      R"("protocol":"WireGuard","rxBytes":15,"txBytes":27,"lastError":null})"));
  // Exactly one run per GetState; the count is read again below to show that the connecting state
  // adds none.
  EXPECT_EQ(world_.process.RunCount(WgTransferCommand()), 1u);

  SetState(TunnelState::Connecting, TunnelDesired::Connected);
  EXPECT_NE(DispatchIpcRequest(R"({"method":"GetState"})").find(R"("rxBytes":0,"txBytes":0)"),
            std::string::npos);
  EXPECT_EQ(world_.process.RunCount(WgTransferCommand()), 1u) << "no wg run while connecting";

  // When wg fails, the counters drop to 0 and the 15 and 27 read earlier are not repeated.
  world_.process.SetProgram(WgTransferCommand(), SimProgramResult{true, 1, "", "no device"});
  SetState(TunnelState::Connected, TunnelDesired::Connected);
  EXPECT_NE(DispatchIpcRequest(R"({"method":"GetState"})").find(R"("rxBytes":0,"txBytes":0)"),
            std::string::npos);
}

// A Connect is a no-op only if the wish is already Connected and the state is Connected or
// Connecting, so from Error it starts a new attempt. A Disconnect is a no-op only if both values
// are already Disconnected. The reply is true either way, so callers can't tell the difference
// from it.
TEST_F(TunnelMethodsTest, ConnectAndDisconnectWriteTheStateOnlyWhenItChanges) {
  struct Case {
    const char* method;
    TunnelState state;
    TunnelDesired desired;
    bool changes;
    TunnelState stateAfter;
    TunnelDesired desiredAfter;
  } cases[] = {
      {"Connect", TunnelState::Connected, TunnelDesired::Connected, false, TunnelState::Connected,
       TunnelDesired::Connected},
      {"Connect", TunnelState::Connecting, TunnelDesired::Connected, false, TunnelState::Connecting,
       TunnelDesired::Connected},
      {"Connect", TunnelState::Error, TunnelDesired::Connected, true, TunnelState::Connecting,
       TunnelDesired::Connected},
      {"Connect", TunnelState::Connected, TunnelDesired::Disconnected, true,
       TunnelState::Connecting, TunnelDesired::Connected},
      {"Connect", TunnelState::Disconnected, TunnelDesired::Disconnected, true,
       TunnelState::Connecting, TunnelDesired::Connected},
      {"Disconnect", TunnelState::Disconnected, TunnelDesired::Disconnected, false,
       TunnelState::Disconnected, TunnelDesired::Disconnected},
      {"Disconnect", TunnelState::Disconnected, TunnelDesired::Connected, true,
       TunnelState::Disconnected, TunnelDesired::Disconnected},
      {"Disconnect", TunnelState::Connected, TunnelDesired::Connected, true,
       TunnelState::Disconnected, TunnelDesired::Disconnected},
      {"Disconnect", TunnelState::Error, TunnelDesired::Disconnected, true,
       TunnelState::Disconnected, TunnelDesired::Disconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " from state " +
                 std::to_string(static_cast<int>(c.state)) + " desired " +
                 std::to_string(static_cast<int>(c.desired)));
    // A new world for each case keeps the log, process runs and filter calls of one case out of
    // the next one's checks.
    const IpcWorld world;
    SetState(c.state, c.desired);
    // An arbitrary start value that makes the step visible: a request that changes something moves
    // 41 to 42 exactly once, a no-op leaves 41.
    gConnectionEpoch.store(41);
    EXPECT_EQ(DispatchIpcRequest(std::string(R"({"id":4,"method":")") + c.method + "\"}"),
              Result(4, "true"));
    EXPECT_EQ(gTunnelState.load(), c.stateAfter);
    EXPECT_EQ(gTunnelDesired.load(), c.desiredAfter);
    EXPECT_EQ(gConnectionEpoch.load(), c.changes ? 42u : 41u);
    const std::vector<std::string> lines = world.log.Lines();
    if (c.changes) {
      ASSERT_FALSE(lines.empty());
      // Only the first line is fixed, so the request must be logged before anything its handling
      // writes.
      EXPECT_EQ(lines.front(), std::string("IPC: ") + c.method + " requested");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    const bool connect = std::string(c.method) == "Connect";
    EXPECT_EQ(!world.process.Runs().empty(), c.changes && !connect)
        << "only a Disconnect that changes something removes the tunnel";
    EXPECT_EQ(world.filters.CallCount(sim::FilterOp::kOpenSession) > 0, c.changes)
        << "a Connect puts the block in place at once, a Disconnect removes it";
    // Opening a filter session is common to both methods, so the block filter itself is looked up
    // by name to tell adding it from removing it.
    bool blocked = false;
    for (const platform::FilterInfo& f : world.filters.Filters()) {
      blocked = blocked || f.name == u"BLOCK all outbound connect (v4)";
    }
    EXPECT_EQ(blocked, c.changes && connect);
  }
}

// The wish goes to disk with every request, before the worker acts on it, so a
// crash right after still knows it; a restart resumes only an unclean end.
TEST_F(TunnelMethodsTest, ConnectAndDisconnectRecordTheWishForARestart) {
  const IpcWorld world;
  const std::filesystem::path intent =
      std::filesystem::path(world.root.paths().dataRoot) / "connection_intent.txt";
  // Reads the file anew on each call, so every check sees what the last request left on disk.
  const auto read = [&] {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(intent.u16string(), bytes));
    return bytes;
  };
  SetState(TunnelState::Disconnected, TunnelDesired::Disconnected);
  ASSERT_EQ(DispatchIpcRequest(R"({"id":1,"method":"Connect"})"), Result(1, "true"));
  EXPECT_EQ(read(), "connected\n");
  EXPECT_TRUE(TakeResumeDecision()) << "a crash now: the next start resumes";
  // A clean stop suppresses one resume without erasing the wish: the first decision after it is
  // false, and the second is true again with no new Connect in between.
  ASSERT_TRUE(RecordCleanStop());
  EXPECT_FALSE(TakeResumeDecision()) << "a clean stop: the next start is disconnected";
  EXPECT_TRUE(TakeResumeDecision()) << "the marker counts for one start only";
  ASSERT_EQ(DispatchIpcRequest(R"({"id":2,"method":"Disconnect"})"), Result(2, "true"));
  EXPECT_EQ(read(), "disconnected\n");
  // No clean stop was recorded this time, so the false comes from the stored wish alone.
  EXPECT_FALSE(TakeResumeDecision());
}

// The reply reports whether the service really stopped, but the wish, the state and the epoch are
// reset in all three cases, even when the reply is false.
TEST_F(TunnelMethodsTest, StopServiceResetsTheStateWhateverTheStopDoes) {
  struct Case {
    const char* name;
    bool installed;
    bool neverStops;
    const char* result;
  } cases[] = {
      {"stops in 2 s", true, false, "true"},
      {"never stops", true, true, "false"},
      {"not installed", false, false, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpcWorld world;
    // A clock per case makes TotalSleptMs count this case's waiting alone. The overrides follow
    // the objects they point to, so they are undone first.
    sim::SimClock clock;
    const platform::ScopedPortOverride<platform::ClockPort> o(clock);
    const platform::ScopedPortOverride<platform::ServiceManagerPort> scm(world.scm);
    if (c.installed) {
      // The service needs 2000 ms to stop unless neverStops is set, so the handler has to wait for
      // it before it can answer true.
      world.scm.Install(u"VELTVPN", Installed{platform::kServiceRunning, 2000, 0, c.neverStops});
    }
    SetState(TunnelState::Connected, TunnelDesired::Connected);
    gConnectionEpoch.store(9);
    EXPECT_EQ(DispatchIpcRequest(R"({"id":2,"method":"StopService"})"), Result(2, c.result));
    EXPECT_EQ(gTunnelDesired.load(), TunnelDesired::Disconnected);
    EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
    EXPECT_EQ(gConnectionEpoch.load(), 10u);
    EXPECT_EQ(world.log.Lines().front(), "IPC: StopService requested");
    if (c.neverStops) {
      // A lower bound on simulated time: the handler must keep waiting at least 8 s before giving
      // up, and the test itself doesn't sleep that long.
      EXPECT_GE(clock.TotalSleptMs(), 8000u);
    }
  }
}

}  // namespace
}  // namespace veltvpn::testing
