// Who may call what, through the pipe server on the simulated channel, which
// hands the server each client's identity as a backend would.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/tunnel_state.h"
#include "config/paths.h"
#include "ipc/owner_file.h"
#include "ipc/pipe_server.h"
#include "platform/http.h"
#include "platform/port.h"
#include "sim/sim_local_channel.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

constexpr char16_t kName[] = u"vv18-policy-pipe";
// Generous: under Wine on two busy cores a call was seen to take over 10 s, and
// a late answer is not what this test is about.
constexpr std::uint32_t kWaitMs = 60000;

// No control plane here: every exchange fails at once, and is counted, so a
// refused request can be shown to have reached nothing.
class UnreachableHttp final : public platform::HttpPort {
 public:
  // Fails in the connect step without waiting, and counts first, so even a failed attempt leaves a
  // trace.
  void Exchange(const platform::HttpRequest& /*request*/, platform::HttpExchange& out) override {
    ++calls;
    out.failedStep = platform::HttpStep::kConnect;
    out.error = platform::kErrorWinHttpCannotConnect;
  }
  // The server's side adds to this while the test thread reads it, hence the atomic.
  std::atomic<int> calls{0};
};

// What a caller without admin standing needs. Owner methods stay shut to such callers even when
// nobody is signed in. WhileNobodyIsIn opens to everybody when signed out and to the owner alone
// when signed in. Admin callers pass in every case.
enum class Access { Anyone, Owner, WhileNobodyIsIn };

struct Method {
  const char* name;
  // Pasted directly behind the method's closing quote, so a value that is not empty has to begin
  // with a comma.
  const char* params;  // members beside "id" and "method"
  Access access;
};

// The sixteen methods with parameters that would let each of them do its work.
const std::vector<Method>& Methods() {
  // The passwords and the code in these rows are the strings the matrix test searches the log for
  // at its end; change them in both places or that search proves nothing.
  static const std::vector<Method> methods{
      {"GetState", "", Access::Anyone},
      {"GET /ui/status", "", Access::Anyone},
      {"GET /ui/locations", "", Access::Anyone},
      {"Connect", "", Access::Owner},
      {"Disconnect", "", Access::Owner},
      {"POST /ui/select-location", R"(,"server_id":"A")", Access::Owner},
      {"GET /ui/account-page-url", "", Access::Owner},
      {"GetRecentLogs", R"(,"limit":5)", Access::Owner},
      {"GET /ui/logs", R"(,"limit":5)", Access::Owner},
      {"POST /ui/logout", "", Access::Owner},
      {"StopService", "", Access::Owner},
      {"POST /ui/login", R"(,"email":"a@b.test","password":"Pw-Never-Logged-1")",
       Access::WhileNobodyIsIn},
      {"POST /ui/register", R"(,"email":"a@b.test","password":"Pw-Never-Logged-1")",
       Access::WhileNobodyIsIn},
      {"GET /ui/is-registered", R"(,"email":"a@b.test")", Access::WhileNobodyIsIn},
      {"POST /ui/password-reset/start", R"(,"email":"a@b.test")", Access::WhileNobodyIsIn},
      {"POST /ui/password-reset/confirm",
       R"(,"email":"a@b.test","request_id":"r","code":"Code-Never-Logged","new_password":"Pw-Never-Logged-2")",
       Access::WhileNobodyIsIn},
  };
  return methods;
}

// A caller known by SID only. The matrix test takes a non-empty sid as the sign of a Windows
// caller when it chooses which owner to record.
platform::LocalPeer WindowsUser(const char16_t* sid) {
  platform::LocalPeer peer;
  peer.hasPid = true;
  peer.pid = 4242;
  peer.sid = sid;
  return peer;
}

struct Caller {
  const char* name;
  platform::LocalPeer peer;
  bool admin;
};

// The names carry meaning: the matrix test treats a row whose name begins with "owner" as the
// signed-in user. The four admin rows use identities other than the recorded owner's, so their
// access can only come from their standing.
std::vector<Caller> Callers() {
  platform::LocalPeer operatorUser = sim::SimLocalChannel::User(1003);
  operatorUser.groups = {27, 5000};
  operatorUser.inOperatorGroup = true;
  platform::LocalPeer elevated = WindowsUser(u"S-1-5-21-7-7-7-500");
  elevated.elevatedAdmin = true;
  platform::LocalPeer system = WindowsUser(u"S-1-5-18");
  system.system = true;
  return {
      {"root", sim::SimLocalChannel::Root(), true},
      {"operator group", operatorUser, true},
      {"elevated administrator", elevated, true},
      {"SYSTEM", system, true},
      {"owner uid", sim::SimLocalChannel::User(1000), false},
      {"owner SID", WindowsUser(u"S-1-5-21-7-7-7-1001"), false},
      {"another uid", sim::SimLocalChannel::User(1002), false},
      {"another SID", WindowsUser(u"S-1-5-21-7-7-7-1002"), false},
      {"no identity", platform::LocalPeer{}, false},
  };
}

// The id is part of the expected text, so a refusal meant for another call cannot pass for this
// one.
std::string Denied(int id) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
         ",\"result\":null,\"error\":{\"message\":\"IPC: access denied\"}}\n";
}

class AccessPolicyTest : public ::testing::Test {
 protected:
  // Opens a fresh connection for each call, sends one line and reads until the server closes. If
  // no instance listens it returns an empty string, which fails both the allowed and the refused
  // branch of the matrix.
  std::string Call(const platform::LocalPeer& caller, const Method& method, int id) {
    std::unique_ptr<sim::SimClientEnd> client = channel_.ConnectClientAs(kName, kWaitMs, caller);
    if (!client) {
      ADD_FAILURE() << "no instance listened";
      return {};
    }
    client->Write("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method.name + "\"" +
                      method.params + "}\n",
                  kWaitMs);
    return client->ReadAll(kWaitMs);
  }

  // These globals are shared with the server, and an allowed Disconnect in one row would change
  // them for the next. The epoch starts at 5 so that both a step up and a reset to 0 would show.
  static void ResetTunnel() {
    gTunnelDesired.store(TunnelDesired::Connected);
    gTunnelState.store(TunnelState::Connected);
    gConnectionEpoch.store(5);
  }

  IpcWorld world_;
  UnreachableHttp http_;
  // Declared after the port it installs, so it is destroyed first and the port is never left
  // pointing at a dead object. The channel pair below follows the same order.
  platform::ScopedPortOverride<platform::HttpPort> httpOverride_{http_};
  sim::SimLocalChannel channel_;
  platform::ScopedPortOverride<platform::LocalChannelPort> channelOverride_{channel_};
};

TEST_F(AccessPolicyTest, EveryMethodForEveryRoleSignedInAndSignedOut) {
  // One server answers the whole matrix: 2 sign-in states, 9 callers and 16 methods make 288
  // calls, with ids 101 to 388.
  const PipeServerRunner server(kName);
  int id = 100;
  for (const bool signedIn : {true, false}) {
    for (const Caller& caller : Callers()) {
      for (const Method& method : Methods()) {
        const bool owner = signedIn && (std::string(caller.name).rfind("owner", 0) == 0);
        // The owner record is put in place again before each call, so no row depends on what an
        // earlier one, such as a logout, did to it. A caller without any identity has an empty sid
        // and is tested against the uid owner.
        if (signedIn) {
          // The owner of this row: a uid for Linux callers, a SID for Windows ones.
          ASSERT_TRUE(
              WriteSignedInOwner(caller.peer.sid.empty() ? u"1000" : u"S-1-5-21-7-7-7-1001"));
        } else {
          RemoveSignedInOwner();
        }
        ResetTunnel();
        // The expected policy, worked out apart from the server. For "another uid", login is
        // refused while somebody is signed in and allowed once nobody is, GetState is allowed in
        // both states, and Connect in neither.
        const bool allowed = caller.admin || owner || method.access == Access::Anyone ||
                             (method.access == Access::WhileNobodyIsIn && !signedIn);
        // Allowed calls raise this counter and log lines pile up over the matrix, so a refusal is
        // judged by the change since this point.
        const int httpBefore = http_.calls.load();
        const std::size_t deniedLinesBefore = world_.log.CountStartingWith("IPC: access denied");
        const std::string reply = Call(caller.peer, method, ++id);
        SCOPED_TRACE(std::string(caller.name) + " / " + method.name +
                     (signedIn ? " / signed in" : " / nobody signed in"));
        if (allowed) {
          // Being allowed does not mean succeeding: with no network many of these calls may answer
          // with an error, which is fine as long as it is not the denial.
          EXPECT_NE(reply, Denied(id));
          EXPECT_FALSE(reply.empty());
        } else {
          EXPECT_EQ(reply, Denied(id));
          EXPECT_EQ(http_.calls.load(), httpBefore) << "a refused request reached the network";
          EXPECT_EQ(world_.log.CountStartingWith("IPC: access denied") - deniedLinesBefore, 1u);
          // A refused Connect, Disconnect or logout must be stopped before it touches the tunnel,
          // not undone afterwards.
          EXPECT_EQ(gTunnelState.load(), TunnelState::Connected);
          EXPECT_EQ(gTunnelDesired.load(), TunnelDesired::Connected);
          EXPECT_EQ(gConnectionEpoch.load(), 5u);
        }
      }
    }
  }
  // Searched after all calls, so it covers the allowed requests that handled the secrets as well
  // as the refused ones.
  const std::string log = world_.log.Raw();
  for (const char* secret : {"Pw-Never-Logged-1", "Pw-Never-Logged-2", "Code-Never-Logged"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(AccessPolicyTest, ARefusalLogsTheCallerAndTheMethodOnly) {
  const PipeServerRunner server(kName);
  ASSERT_TRUE(WriteSignedInOwner(u"1000"));
  // In the raw string the backslash and n stay two characters, so the request is still one line
  // and only its JSON value decodes to a line break. That value must not appear in the log.
  const Method disconnect{"Disconnect", R"(,"x":"forged\nline")", Access::Owner};
  ResetTunnel();
  EXPECT_EQ(Call(sim::SimLocalChannel::User(1002), disconnect, 7), Denied(7));
  EXPECT_EQ(Call(WindowsUser(u"S-1-5-21-7-7-7-1002"), disconnect, 8), Denied(8));
  EXPECT_EQ(Call(platform::LocalPeer{}, disconnect, 9), Denied(9));
  // The whole log is compared, so an extra line fails as well. The three calls cover the three
  // ways a caller is written: by uid, by SID, and as unknown.
  EXPECT_EQ(world_.log.Lines(), (std::vector<std::string>{
                                    "IPC: access denied: uid 1002 called Disconnect",
                                    "IPC: access denied: SID S-1-5-21-7-7-7-1002 called Disconnect",
                                    "IPC: access denied: unknown caller called Disconnect",
                                }));
  EXPECT_EQ(world_.process.RunCount(WgUninstallCommand()), 0u) << "nothing was taken down";
}

}  // namespace
}  // namespace veltvpn::testing
