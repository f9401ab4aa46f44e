/*
 * Runs the pipe server on a simulated channel to fix how it cuts one request out of the incoming
 * bytes, answers once and closes, and how it shares its instances among callers. The fixture
 * installs the channel before a test starts its server, and the server, being local to the test,
 * is gone before the fixture's members are. Tests talk through Exchange for one complete round, or
 * hold client ends themselves when connections have to stay open. Results are read from the reply
 * bytes, the channel's counters, the log and the global tunnel state. Checks such as an epoch of 1
 * count on those globals starting afresh in each test.
 */
#include "ipc/pipe_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tunnel_state.h"
#include "ipc/envelope.h"
#include "platform/port.h"
#include "sim/sim_clock.h"
#include "sim/sim_local_channel.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

constexpr char16_t kName[] = u"vv9-sim-pipe";
constexpr std::uint32_t kWaitMs = 10000;

// The constant has no line feed, while the server ends every reply with one.
const std::string kNoRequest = std::string(kNoRequestReply) + "\n";

std::string TrueReply(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":true,\"error\":null}\n";
}

class PipeServerTest : public ::testing::Test {
 protected:
  // Writes the pieces in turn, optionally ends the client's sending side, and
  // returns everything the server sent before it closed.
  std::string Exchange(const std::vector<std::string>& pieces, bool closeWrite = false) {
    // A null client means that no instance listened within the wait. The empty string returned
    // then matches none of the expected replies.
    std::unique_ptr<sim::SimClientEnd> client = channel_.ConnectClient(kName, kWaitMs);
    if (!client) {
      ADD_FAILURE() << "no instance listened";
      return {};
    }
    // Each piece is taken by a read of its own, so a table row fixes where the
    // chunks of the server's reads end.
    for (const std::string& piece : pieces) {
      client->Write(piece, kWaitMs);
      EXPECT_TRUE(client->WaitTaken(kWaitMs));
    }
    // Ends only the sending side, so the reply can still be read. A request without a line feed
    // needs this, or the server would go on waiting for the rest.
    if (closeWrite) {
      client->CloseWrite();
    }
    std::string reply = client->ReadAll(kWaitMs);
    EXPECT_TRUE(client->ServerClosed()) << "the server closes after one reply";
    return reply;
  }

  IpcWorld world_;
  sim::SimLocalChannel channel_;
  // Comes after channel_ so that the port is restored before the channel is destroyed.
  platform::ScopedPortOverride<platform::LocalChannelPort> channelOverride_{channel_};
};

// A request padded to exactly `bytes` bytes, without its line feed.
std::string RequestOfSize(int id, const std::string& method, std::size_t bytes) {
  const std::string head =
      "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"pad\":\"";
  // The 2 stands for the closing quote and brace. For id 5 and Disconnect the head has 37 bytes,
  // so a size of 200000 takes 199961 fill bytes. The size must be at least the head plus 2, or the
  // unsigned subtraction wraps.
  return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

// How the server cuts one request out of what a client sends. The socket test
// keeps only what the socket adds.
TEST_F(PipeServerTest, FramingOfOneRequestPerConnection) {
  const PipeServerRunner server(kName);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool closeWrite;
    std::string reply;
  } cases[] = {
      {"cr lf, numeric id",
       {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"Disconnect\"}\r\n"},
       false,
       TrueReply(7)},
      {"string id", {"{\"id\":\"7\",\"method\":\"Disconnect\"}\n"}, false, TrueReply(0)},
      {"negative id", {"{\"id\":-3,\"method\":\"Disconnect\"}\n"}, false, TrueReply(-3)},
      {"no id", {"{\"method\":\"Disconnect\"}\n"}, false, TrueReply(0)},
      {"cr inside the line", {"{\"id\":\r4,\"meth\rod\":\"Disconnect\"}\n"}, false, TrueReply(4)},
      {"split across writes",
       {"{\"i", "d\":1", "2,\"method\":", "\"Discon", "nect\"", "}", "\r", "\n"},
       false,
       TrueReply(12)},
      {"a line feed alone",
       {"\n"},
       false,
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":null,\"error\":{\"message\":\"IPC: missing "
       "method\"}}\n"},
      {"no line feed, then the client ends",
       {"{\"id\":1,\"method\":\"Connect\"}"},
       true,
       kNoRequest},
      {"nothing, then the client ends", {}, true, kNoRequest},
      {"exactly 200000 bytes, the line feed in a later read",
       {RequestOfSize(5, "Disconnect", kIpcMaxRequestBytes), "\n"},
       false,
       TrueReply(5)},
      {"200001 bytes without a line feed",
       {RequestOfSize(6, "Connect", kIpcMaxRequestBytes + 1), "\n"},
       false,
       kNoRequest},
  };
  // The rows also fix the less obvious rules: an id that is a string or absent is answered as 0, a
  // CR is dropped wherever it stands in the line, and the size bound counts the bytes before the
  // line feed, so 200000 pass and 200001 do not.
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.pieces, c.closeWrite), c.reply) << c.name;
  }
  // The rows that must not be dispatched ask for Connect where they name a method, so one that
  // slipped through would show here.
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected) << "no Connect was dispatched";
}

TEST_F(PipeServerTest, GetStateReplyLineEndsWithOneLineFeed) {
  const PipeServerRunner server(kName);
  // Compared as a whole, so the order of the keys and the use of null for absent values are fixed
  // too.
  EXPECT_EQ(Exchange({"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"GetState\"}\r\n"}),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"deviceId\":null,\"wgPublicKey\":null,"
            "\"state\":\"disconnected\",\"protocol\":\"WireGuard\",\"rxBytes\":0,\"txBytes\":0,"
            "\"lastError\":null},\"error\":null}\n");
}

TEST_F(PipeServerTest, OnlyTheFirstOfTwoLinesIsAnswered) {
  const PipeServerRunner server(kName);
  // Both lines arrive in one write, so the second is probably in the server's hands already and
  // has to be dropped on purpose.
  EXPECT_EQ(Exchange({"{\"id\":1,\"method\":\"Connect\"}\n{\"id\":2,\"method\":\"Disconnect\"}\n"}),
            TrueReply(1));
  // Had the Disconnect run as well, the state would not have stayed at Connecting.
  EXPECT_EQ(gTunnelState.load(), TunnelState::Connecting) << "the second line never ran";
  EXPECT_EQ(gConnectionEpoch.load(), 1u);
}

TEST_F(PipeServerTest, AnOverlongLineIsAbandoned) {
  const PipeServerRunner server(kName);
  // Has no line feed and no closing brace, so the reply can only come from the server giving up
  // once the bound is passed.
  const std::string big = "{\"id\":1,\"method\":\"Connect\",\"pad\":\"" + std::string(300000, 'x');
  EXPECT_EQ(Exchange({big}), kNoRequest);
  // 199990 bytes plus the closing quote and brace make 199992 before the line feed, 8 under the
  // bound of 200000.
  EXPECT_EQ(Exchange({big.substr(0, 199990) + "\"}\n"}), TrueReply(1))
      << "a line just under the bound is served";
  EXPECT_EQ(gConnectionEpoch.load(), 1u) << "only the second one ran";
}

TEST_F(PipeServerTest, ASilentClientGetsTheNoRequestReplyAfterTenSeconds) {
  // The wait is measured on this clock, so the test need not spend ten real seconds on each round.
  sim::SimClock clock;
  const platform::ScopedPortOverride<platform::ClockPort> o(clock);
  const PipeServerRunner server(kName);
  // One client sends nothing and the other stops in the middle of a request; a partial line must
  // not earn a different answer.
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{}, std::vector<std::string>{"{\"id\":1,\"method\":\"Conn"}}) {
    const std::uint64_t before = clock.TickCountMs();
    EXPECT_EQ(Exchange(pieces), kNoRequest);
    EXPECT_GE(clock.TickCountMs() - before, kIpcRequestWaitMs);
  }
  EXPECT_EQ(gTunnelState.load(), TunnelState::Disconnected);
}

// Four users with four connections each: every instance is taken, and the
// server waits for one to be freed instead of trying again and again.
TEST_F(PipeServerTest, SixteenHeldClientsKeepTheSeventeenthOutUntilOneLeaves) {
  const PipeServerRunner server(kName);
  std::vector<std::unique_ptr<sim::SimClientEnd>> held;
  for (std::uint32_t i = 0; i < 16; ++i) {
    // The integer division gives clients 0 to 3 the uid 1000, 4 to 7 the uid 1001, and so on.
    // Under a single uid the limit for each caller would turn the fifth away before the instances
    // ran out.
    held.push_back(
        channel_.ConnectClientAs(kName, kWaitMs, sim::SimLocalChannel::User(1000 + i / 4)));
    ASSERT_NE(held.back(), nullptr) << "client " << i;
  }
  // The server finds out on its own thread that no instance is left, so the test gives it up to 5
  // seconds to run into that once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (channel_.NoInstanceCount() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(channel_.LiveInstances(), 16u);
  // A short wait, since this connection is meant to fail. It also gives a polling server time to
  // raise the count checked next.
  EXPECT_EQ(channel_.ConnectClient(kName, 300), nullptr) << "a 17th client found an instance";
  EXPECT_EQ(channel_.NoInstanceCount(), 1u) << "the server polled while all were busy";

  // Ending its input is how a held client gets its connection finished; erasing it then lets go of
  // the client's end.
  held.front()->CloseWrite();
  EXPECT_EQ(held.front()->ReadAll(kWaitMs), kNoRequest);
  held.erase(held.begin());
  // An answer here shows that the server noticed the freed instance and went back to listening.
  EXPECT_EQ(Exchange({"{\"id\":17,\"method\":\"Disconnect\"}\n"}), TrueReply(17));
}

// One user holding connections open gets four served; a fifth is answered at
// once that it is busy, and everybody else is served as usual.
TEST_F(PipeServerTest, OneCallerIsServedFourAtATimeAndStarvesNobody) {
  const PipeServerRunner server(kName);
  const platform::LocalPeer holder = sim::SimLocalChannel::User(1002);
  std::vector<std::unique_ptr<sim::SimClientEnd>> held;
  for (int i = 0; i < kIpcMaxServedPerCaller; ++i) {
    held.push_back(channel_.ConnectClientAs(kName, kWaitMs, holder));
    ASSERT_NE(held.back(), nullptr);
  }
  // The id is 0 because the extra clients send nothing: the server turns them away without waiting
  // for a request.
  const std::string busy =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":null,\"error\":{\"message\":\"" +
      std::string(kIpcBusyMessage) + "\"}}\n";
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<sim::SimClientEnd> extra = channel_.ConnectClientAs(kName, kWaitMs, holder);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->ReadAll(kWaitMs), busy);
    EXPECT_TRUE(extra->ServerClosed());
  }
  EXPECT_EQ(channel_.TurnedAwayCount(), 3u);

  // Root and the signed-in user are served while the four are held.
  EXPECT_EQ(Exchange({"{\"id\":5,\"method\":\"Disconnect\"}\n"}), TrueReply(5));
  std::unique_ptr<sim::SimClientEnd> other =
      channel_.ConnectClientAs(kName, kWaitMs, sim::SimLocalChannel::User(1000));
  ASSERT_NE(other, nullptr);
  other->Write("{\"id\":6,\"method\":\"GetState\"}\n", kWaitMs);
  // Only the start of the reply is compared, as the state inside it does not matter here. It is
  // enough to tell a result from the busy error.
  EXPECT_EQ(other->ReadAll(kWaitMs).rfind("{\"jsonrpc\":\"2.0\",\"id\":6,\"result\":{", 0), 0u);

  // Once one of its requests is done the holder is served again.
  held.front()->CloseWrite();
  EXPECT_EQ(held.front()->ReadAll(kWaitMs), kNoRequest);
  held.erase(held.begin());
  std::string reply;
  // Up to 200 tries with 5 ms between them. A busy answer is accepted along the way but fails the
  // check after the loop if it never changes.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::unique_ptr<sim::SimClientEnd> again = channel_.ConnectClientAs(kName, kWaitMs, holder);
    ASSERT_NE(again, nullptr);
    again->Write("{\"id\":7,\"method\":\"GetState\"}\n", kWaitMs);
    reply = again->ReadAll(kWaitMs);
    if (reply != busy) {
      break;  // the freed slot may take a moment to be counted as free
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(reply.rfind("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{", 0), 0u) << reply;
}

TEST_F(PipeServerTest, StopEndsTheServerAndClientsThatHaveNotSentAnswerAtOnce) {
  PipeServerRunner server(kName);
  std::unique_ptr<sim::SimClientEnd> idle = channel_.ConnectClient(kName, kWaitMs);
  ASSERT_NE(idle, nullptr);
  // Once another instance is listening, the server has handed the idle client over. The stop then
  // has to end both a waiting handler and an open listener.
  ASSERT_TRUE(channel_.WaitListening(kWaitMs));
  EXPECT_TRUE(server.Stop());
  // The idle client still gets a proper reply instead of a bare close.
  EXPECT_EQ(idle->ReadAll(kWaitMs), kNoRequest);
  EXPECT_EQ(channel_.LiveInstances(), 0u);
}

TEST_F(PipeServerTest, ANameHeldElsewhereIsReportedOnceAndServedOnceFree) {
  // Lets the pauses between attempts to claim the name pass on simulated time.
  sim::SimClock clock;
  const platform::ScopedPortOverride<platform::ClockPort> o(clock);
  // Set before the server starts, or the server would take the name first.
  channel_.HoldNameElsewhere(kName, true);
  const PipeServerRunner server(kName);
  EXPECT_EQ(channel_.ConnectClient(kName, 300), nullptr);
  channel_.HoldNameElsewhere(kName, false);
  EXPECT_EQ(Exchange({"{\"id\":3,\"method\":\"Disconnect\"}\n"}), TrueReply(3));
  // The server has to try more than once to get the name, yet the log holds a single line.
  EXPECT_EQ(world_.log.Lines(),
            std::vector<std::string>{
                "IPC: vv9-sim-pipe is held by another process; not serving until this service "
                "can create it"});
}

TEST_F(PipeServerTest, AChannelThatCannotBeOpenedEndsTheServerWithOneLine) {
  channel_.FailOpen(u"ERROR: failed to build pipe security descriptor");
  // Called directly on the test's thread: it returns only because opening fails, so a server that
  // kept trying would hang here. The channel's error text is expected in the log word for word.
  RunPipeServerAt(kName);
  EXPECT_EQ(world_.log.Lines(),
            std::vector<std::string>{"ERROR: failed to build pipe security descriptor"});
}

}  // namespace
}  // namespace veltvpn::testing
