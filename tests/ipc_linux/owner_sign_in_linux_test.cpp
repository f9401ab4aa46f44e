// Who signed in decides who operates the service: a sign-in through the pipe
// server records its caller beside the session, a sign-out removes it, and
// while someone is signed in nobody else can sign in over them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/text.h"
#include "config/paths.h"
#include "controlplane/auth_session.h"
#include "controlplane/cp_base_url.h"
#include "controlplane_linux/cp_test_env.h"
#include "ipc/owner_file.h"
#include "ipc/pipe_server.h"
#include "sim/sim_local_channel.h"
#include "sim/sim_resolver.h"
#include "support/ipc_world.h"

namespace veltvpn::testing {
namespace {

constexpr char16_t kName[] = u"vv18-owner-pipe";
constexpr std::uint32_t kWaitMs = 30000;

class OwnerSignInTest : public CpLinuxTest {
 protected:
  void SetUp() override {
    CpLinuxTest::SetUp();
    ResetIpcSharedState();
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
    resolver_.SetAnswer(u"127.0.0.1", {u"127.0.0.1"});
    server_ = std::make_unique<PipeServerRunner>(kName);
  }
  void TearDown() override {
    EXPECT_TRUE(server_->Stop());
    server_.reset();
    defaultUrl_.reset();
    CpLinuxTest::TearDown();
    ResetIpcSharedState();
  }

  std::string Call(std::uint32_t uid, const std::string& request) {
    std::unique_ptr<sim::SimClientEnd> client =
        channel_.ConnectClientAs(kName, kWaitMs, sim::SimLocalChannel::User(uid));
    if (!client) {
      ADD_FAILURE() << "no instance listened";
      return {};
    }
    client->Write(request + "\n", kWaitMs);
    return client->ReadAll(kWaitMs);
  }
  std::string Login(std::uint32_t uid, const std::string& email, const std::string& password) {
    return Call(uid, R"({"id":1,"method":"POST /ui/login","email":")" + email +
                         R"(","password":")" + password + "\"}");
  }
  static bool OwnerFileExists() {
    return std::filesystem::exists(std::filesystem::path(config::ActivePaths().ownerFile));
  }

  IpcSimPorts ports_;
  sim::SimResolver resolver_;
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_{resolver_};
  sim::SimLocalChannel channel_;
  platform::ScopedPortOverride<platform::LocalChannelPort> channelOverride_{channel_};
  std::unique_ptr<ScopedDefaultCpBaseUrlForTesting> defaultUrl_;
  std::unique_ptr<PipeServerRunner> server_;
};

TEST_F(OwnerSignInTest, TheSignedInUserOwnsTheServiceUntilItSignsOut) {
  ASSERT_TRUE(cp_.AddAccount("owner@example.test", "Owner-Pw-18"));
  ASSERT_TRUE(cp_.AddAccount("other@example.test", "Other-Pw-18"));
  Secret("Owner-Pw-18");
  Secret("Other-Pw-18");
  const std::string signedIn =
      R"({"jsonrpc":"2.0","id":1,"result":{"ok":true,"auth_state":"AUTH_OK","message":"registered"},"error":null})"
      "\n";
  const std::string denied =
      R"({"jsonrpc":"2.0","id":1,"result":null,"error":{"message":"IPC: access denied"}})"
      "\n";

  // A failed sign-in records nobody.
  EXPECT_NE(Login(1000, "owner@example.test", "wrong"), signedIn);
  EXPECT_FALSE(OwnerFileExists());

  ASSERT_EQ(Login(1000, "owner@example.test", "Owner-Pw-18"), signedIn);
  EXPECT_EQ(ReadSignedInOwner(), u"1000");
  const std::u16string ownersToken = CopyAccessToken();
  ASSERT_FALSE(ownersToken.empty());

  EXPECT_EQ(Login(1002, "other@example.test", "Other-Pw-18"), denied);
  EXPECT_EQ(Call(1002, R"({"id":1,"method":"POST /ui/logout"})"), denied);
  EXPECT_EQ(CopyAccessToken(), ownersToken) << "the session was replaced";
  EXPECT_EQ(ReadSignedInOwner(), u"1000");
  EXPECT_NE(Call(1000, R"({"id":1,"method":"GET /ui/account-page-url"})"), denied);

  EXPECT_NE(Call(1000, R"({"id":1,"method":"POST /ui/logout"})"), denied);
  EXPECT_FALSE(OwnerFileExists());

  ASSERT_EQ(Login(1002, "other@example.test", "Other-Pw-18"), signedIn);
  EXPECT_EQ(ReadSignedInOwner(), u"1002");
  EXPECT_EQ(Call(1000, R"({"id":1,"method":"Connect"})"), denied) << "the former owner";

  // Root may sign in over anyone and then owns the session itself.
  ASSERT_EQ(Login(0, "owner@example.test", "Owner-Pw-18"), signedIn);
  EXPECT_EQ(ReadSignedInOwner(), u"0");
  EXPECT_EQ(Call(1002, R"({"id":1,"method":"Connect"})"), denied);
}

}  // namespace
}  // namespace veltvpn::testing
