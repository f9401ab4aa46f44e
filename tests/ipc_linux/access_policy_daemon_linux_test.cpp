// The shipped daemon in the daemon tests' lab (private network and mount
// namespaces) driven by veltvpnctl as root, as a member of the operator group,
// as the signed-in user and as a third user: every method against the access
// table, a refused Disconnect that leaves the kill switch in place, other
// users holding connections open, and the sign-out that frees the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ctl_runner.h"
#include "daemon_linux/daemon_lab.h"
#include "other_user.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {
namespace {

constexpr const char* kDeniedLine =
    "veltvpnctl: access denied: the service is signed in as another user; run this as that "
    "user or as an administrator\n";

enum class Access { Anyone, Owner, WhileNobodyIsIn };

struct Method {
  const char* name;
  const char* params;  // JSON object or ""
  Access access;
};

// Fifteen of the sixteen methods; "POST /ui/logout" and "StopService" change
// what the rest sees and run at the end.
const std::vector<Method>& Methods() {
  static const std::vector<Method> methods{
      {"GetState", "", Access::Anyone},
      {"GET /ui/status", "", Access::Anyone},
      {"GET /ui/locations", "", Access::Anyone},
      {"Connect", "", Access::Owner},
      {"Disconnect", "", Access::Owner},
      {"POST /ui/select-location", R"({"server_id":"lab-ams"})", Access::Owner},
      {"GET /ui/account-page-url", "", Access::Owner},
      {"GetRecentLogs", R"({"limit":5})", Access::Owner},
      {"GET /ui/logs", R"({"limit":5})", Access::Owner},
      {"POST /ui/login", R"({"email":"u@example.test","password":"Daemon-Pw-18"})",
       Access::WhileNobodyIsIn},
      {"POST /ui/register", R"({"email":"u@example.test","password":"Daemon-Pw-18"})",
       Access::WhileNobodyIsIn},
      {"GET /ui/is-registered", R"({"email":"u@example.test"})", Access::WhileNobodyIsIn},
      {"POST /ui/password-reset/start", R"({"email":"u@example.test"})", Access::WhileNobodyIsIn},
      {"POST /ui/password-reset/confirm",
       R"({"email":"u@example.test","request_id":"r","code":"Code-18","new_password":"New-Pw-18"})",
       Access::WhileNobodyIsIn},
  };
  return methods;
}

struct Who {
  const char* name;
  CtlIdentity identity;
  bool admin;
  bool owner;  // while the owner file names it
};

std::vector<Who> Everyone() {
  return {
      {"a third user", AsUser(kOtherUid), false, false},
      {"the signed-in user", AsUser(kOwnerUid), false, true},
      {"the operator group", AsUser(kOperatorUid, {kOperatorGid}), true, false},
      {"root", CtlIdentity{}, true, false},
  };
}

class AccessPolicyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab_.unavailable().empty()) {
      GTEST_SKIP() << lab_.unavailable();
    }
    // The operator group exists only in the daemon's world: a group file of
    // the test over /etc/group in its mount namespace.
    std::ifstream hostGroups("/etc/group", std::ios::binary);
    std::string groups((std::istreambuf_iterator<char>(hostGroups)),
                       std::istreambuf_iterator<char>());
    groups += "veltvpn:x:" + std::to_string(kOperatorGid) + ":\n";
    WriteAll(lab_.root() / "group", groups);
    lab_.BindForChildren(lab_.root() / "group", "/etc/group");
    // Other users reach the socket (the daemon makes /run/veltvpn itself).
    ASSERT_EQ(::chmod(lab_.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(lab_.RunDir().c_str(), 0755), 0);
    // Signed in as kOwnerUid, as a sign-in of that user leaves it.
    std::filesystem::create_directories(OwnerFile().parent_path());
    WriteAll(OwnerFile(), std::to_string(kOwnerUid) + "\n");

    daemon_ = lab_.Start(true);
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(lab_.WaitForNotify("READY=1", 20000)) << lab_.Log();
    for (int i = 0; i < 500 && Call({}, {"GetState", "", Access::Anyone}).exitCode != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(Call({}, {"GetState", "", Access::Anyone}).exitCode, 0) << lab_.Log();
  }

  void TearDown() override {
    if (daemon_ > 0 && ::kill(daemon_, SIGTERM) == 0) {
      int status = 0;
      EXPECT_TRUE(lab_.WaitExit(daemon_, status, 20000));
    }
    if (!lab_.unavailable().empty()) {
      return;
    }
    const std::string log = lab_.Log();
    for (const char* secret : {"Daemon-Pw-18", "Code-18", "New-Pw-18"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log";
    }
  }

  std::filesystem::path OwnerFile() const {
    return lab_.VarLibDir() / "veltvpn" / "auth" / "owner.txt";
  }
  std::string Socket() const { return (lab_.RunDir() / "veltvpn" / "veltvpn.sock").string(); }

  CtlRun Call(const CtlIdentity& who, const Method& method) const {
    std::vector<std::string> args{"--pipe", Socket(), "--json", "call", method.name};
    if (*method.params != '\0') {
      args.emplace_back(method.params);
    }
    return RunCtlAs(who, args);
  }

  // The call was refused, or it was not, as the table says.
  void ExpectAccess(const Who& who, const Method& method, bool signedIn) {
    const bool allowed = who.admin || (signedIn && who.owner) || method.access == Access::Anyone ||
                         (method.access == Access::WhileNobodyIsIn && !signedIn);
    const CtlRun r = Call(who.identity, method);
    SCOPED_TRACE(std::string(who.name) + " calls " + method.name +
                 (signedIn ? " (signed in)" : " (nobody signed in)"));
    if (allowed) {
      EXPECT_EQ(r.err.find("access denied"), std::string::npos) << r.err;
      EXPECT_NE(r.exitCode, 3) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_EQ(r.err, kDeniedLine);
      EXPECT_EQ(r.out, "");
    }
  }

  LogCapture testLog_;
  DaemonLab lab_;
  pid_t daemon_ = -1;
};

TEST_F(AccessPolicyDaemonTest, EveryMethodAsRootTheOperatorsTheOwnerAndAThirdUser) {
  for (const Method& method : Methods()) {
    for (const Who& who : Everyone()) {
      if (std::string(method.name) == "Disconnect" && !who.owner && !who.admin) {
        // The kill switch of a connection attempt stays when someone else asks.
        // Between its connect attempts (no control plane here) the worker
        // leaves the filters alone; an idle worker would remove them.
        ASSERT_EQ(Call({}, {"Connect", "", Access::Owner}).exitCode, 0);
        ASSERT_TRUE(lab_.WaitForLog(
            "Bootstrap not ready (likely AUTH_REQUIRED); staying DISCONNECTED/CONNECTING and "
            "retrying.",
            20000))
            << lab_.Log();
        ASSERT_TRUE(lab_.InstallBaselineInNamespace()) << testLog_.Raw();
        ExpectAccess(who, method, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(lab_.FilterTableExists()) << "a refused Disconnect removed the kill switch";
        continue;
      }
      ExpectAccess(who, method, true);
      if (std::string(method.name) == "Disconnect" && who.owner) {
        EXPECT_FALSE(lab_.FilterTableExists()) << "the owner's Disconnect left the kill switch";
      }
    }
  }
  const std::string log = lab_.Log();
  EXPECT_NE(
      log.find("] IPC: access denied: uid " + std::to_string(kOtherUid) + " called Disconnect\r\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("access denied: uid " + std::to_string(kOwnerUid)), std::string::npos);
  EXPECT_EQ(log.find("access denied: uid " + std::to_string(kOperatorUid)), std::string::npos);

  // Sign-out: refused for the third user, done by the owner, after which the
  // sign-in methods are open to anyone and the owner has no more rights.
  const Method logout{"POST /ui/logout", "", Access::Owner};
  ExpectAccess(Everyone()[0], logout, true);
  EXPECT_TRUE(std::filesystem::exists(OwnerFile()));
  ExpectAccess(Everyone()[1], logout, true);
  EXPECT_FALSE(std::filesystem::exists(OwnerFile())) << "the sign-out kept the owner";
  for (const Method& method : Methods()) {
    ExpectAccess(Everyone()[0], method, false);
    ExpectAccess(Everyone()[1], method, false);
  }

  // StopService: refused for the third user, the daemon answers on; root's
  // stops it (the reply may go down with it).
  const Method stop{"StopService", "", Access::Owner};
  ExpectAccess(Everyone()[0], stop, false);
  EXPECT_EQ(Call({}, {"GetState", "", Access::Anyone}).exitCode, 0);
  const CtlRun stopped = Call({}, stop);
  EXPECT_EQ(stopped.err.find("access denied"), std::string::npos) << stopped.err;
  int status = 0;
  EXPECT_TRUE(lab_.WaitExit(daemon_, status, 20000)) << "root's StopService left it running";
  daemon_ = -1;
}

TEST_F(AccessPolicyDaemonTest, OtherUsersHoldingConnectionsOpenDoNotStarveTheOwner) {
  std::vector<std::unique_ptr<ConnectionsHeldAs>> holders;
  for (uid_t uid = kHolderUid; uid < kHolderUid + 5; ++uid) {
    holders.push_back(std::make_unique<ConnectionsHeldAs>(Socket(), uid, 8));
    ASSERT_EQ(holders.back()->connected(), 8) << "uid " << uid;
  }
  const CtlRun state = Call(AsUser(kOwnerUid), {"GetState", "", Access::Anyone});
  EXPECT_EQ(state.exitCode, 0) << state.err;
  EXPECT_NE(state.out.find("\"state\":"), std::string::npos) << state.out;
  const CtlRun status = RunCtlAs(AsUser(kOwnerUid), {"--pipe", Socket(), "status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;

  // A holder asking for more is told at once that it is busy.
  const CtlRun busy = RunCtlAs(AsUser(kHolderUid), {"--pipe", Socket(), "status"});
  EXPECT_EQ(busy.exitCode, 1) << busy.out << busy.err;
  EXPECT_EQ(busy.err, "veltvpnctl: IPC: busy: this user already has 4 requests in progress\n");
}

}  // namespace
}  // namespace veltvpn::testing
