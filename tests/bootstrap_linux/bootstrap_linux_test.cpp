// The bootstrap against the stand-in control plane over real TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/cp_base_url.h"
#include "controlplane_linux/cp_test_env.h"
#include "netenforce/tunnel_dns.h"
#include "platform/http.h"
#include "platform/resolve.h"
#include "platform/storage.h"
#include "provisioning/wg_keys.h"
#include "sim/sim_resolver.h"
#include "tunnel/bootstrap.h"

namespace veltvpn::testing {
namespace {

constexpr const char* kEmail = "boot@example.test";
// The star stands for the device id, so one path serves for any device.
constexpr const char* kProfilePath = "/v1/devices/*/wg-profile";
constexpr const char* kServerKey = "c2VydmVyLWtleS0zMi1ieXRlcy1sb25nLXh4eHh4eHg=";

// The real HTTP backend with a hook that runs once after the first answer
// whose status matches, as if something changed while the request was out.
class HookedHttp final : public platform::HttpPort {
 public:
  void Exchange(const platform::HttpRequest& request, platform::HttpExchange& out) override {
    // The real exchange is finished before the hook runs, so the hook changes the world only for
    // later requests; the answer in out stays as it was received.
    platform::NativeHttp().Exchange(request, out);
    if (hook_ && out.status == hookStatus_ &&
        request.url.find(u"/wg-profile") != std::u16string::npos) {
      // The hook is taken out and the member emptied before the call, so it runs once even if it
      // sends a request itself. The explicit nullptr is needed because a moved-from std::function
      // may still hold something.
      auto hook = std::move(hook_);
      hook_ = nullptr;
      hook();
    }
  }
  // Arms the hook for the next wg-profile answer with this status. Only one can be waiting: a
  // second call replaces the first.
  void AfterProfileStatus(std::uint32_t status, std::function<void()> hook) {
    hookStatus_ = status;
    hook_ = std::move(hook);
  }

 private:
  std::uint32_t hookStatus_ = 0;
  std::function<void()> hook_;
};

// The machine's storage with the free space of every volume fixed.
class FixedFreeSpace final : public platform::StoragePort {
 public:
  explicit FixedFreeSpace(std::uint64_t bytes) : bytes_(bytes) {}
  bool AvailableBytes(const std::u16string& /*path*/, std::uint64_t& bytes) override {
    bytes = bytes_;
    return true;
  }
  void ReleaseFreeHeapMemory() override { platform::NativeStorage().ReleaseFreeHeapMemory(); }

 private:
  std::uint64_t bytes_;
};

// The two values of the [Peer] section that depend on which server was chosen.
struct Peer {
  std::string publicKey;
  std::string endpoint;
};

// Runs Bootstrap() over the real HTTP backend against the control plane, with name lookups
// answered by the sim resolver and with a signed-in account. Tests shape the run through faults,
// server settings or files under root_, then compare the written configuration, the log and the
// recorded requests.
class BootstrapTest : public CpLinuxTest {
 protected:
  void SetUp() override {
    CpLinuxTest::SetUp();
    // The base has to be set up first, as its control plane supplies the URL. This makes it the
    // default, while the stale URL stored at the end of SetUp is what Bootstrap() has to replace.
    defaultUrl_ = std::make_unique<ScopedDefaultCpBaseUrlForTesting>(cp_.baseUrl16());
    resolver_.SetAnswer(u"127.0.0.1", {u"127.0.0.1"});
    tokens_ = SignedIn(kEmail, 3000);
    SetCpBaseUrl(u"https://stale.example.test");
  }

  void TearDown() override {
    // The default URL is restored before the base is torn down, the reverse of the order in SetUp.
    defaultUrl_.reset();
    CpLinuxTest::TearDown();
  }

  std::filesystem::path ConfigFile() const {
    return std::filesystem::path(root_.paths().wgConfigFile);
  }
  std::string ConfigBytes() const { return ReadAll(ConfigFile()); }

  // Goes through the same key file as the service, so the expected text carries the key of this
  // run. EXPECT is used because ASSERT cannot return from a function with a result.
  std::string PrivateKey() {
    std::string key;
    EXPECT_TRUE(LoadOrCreateWgPrivateKey(root_.paths().wgPrivateKeyFile, key));
    return key;
  }

  // Builds the whole file with its CRLF line ends, so the comparison also catches added, missing
  // or reordered lines. With no DNS entries the DNS line is left out, but a keepalive of 0 is
  // still written out.
  std::string Expected(const std::string& address, const std::vector<std::string>& dns,
                       const Peer& peer, const std::string& allowed, int keepalive) {
    std::string text =
        "[Interface]\r\nPrivateKey = " + PrivateKey() + "\r\nAddress = " + address + "\r\n";
    if (!dns.empty()) {
      text += "DNS = " + JoinWithComma(dns) + "\r\n";
    }
    text += "\r\n[Peer]\r\nPublicKey = " + peer.publicKey + "\r\nAllowedIPs = " + allowed +
            "\r\nEndpoint = " + peer.endpoint +
            "\r\nPersistentKeepalive = " + std::to_string(keepalive) + "\r\n";
    return text;
  }

  // Replaces the control plane's own profile with a hand-written body at status 200, for shapes
  // its settings would not produce.
  void ServeProfile(const std::string& body) {
    ASSERT_TRUE(cp_.SetFault(Answer("GET", kProfilePath, 200, body))) << cp_.error();
  }

  std::string LastError() {
    // gLastError is read under the mutex that guards the tunnel state.
    const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
    return WideToUtf8(gLastError);
  }

  std::size_t ProfileRequests() {
    std::size_t n = 0;
    for (const CpRequestRecord& r : cp_.Requests()) {
      // The whole && expression is the condition of the ?:, so only a GET for a profile adds one.
      n += r.method == "GET" && r.path.find("/wg-profile") != std::string::npos ? 1U : 0U;
    }
    return n;
  }

  sim::SimResolver resolver_;
  // Declared after resolver_ because members are destroyed in reverse: the override goes first and
  // never points to a dead object. The same holds for http_ and its override.
  platform::ScopedPortOverride<platform::ResolverPort> resolverOverride_{resolver_};
  HookedHttp http_;
  platform::ScopedPortOverride<platform::HttpPort> httpOverride_{http_};
  // Held by pointer since it can only be made once the control plane runs, and has to go before
  // the base is torn down.
  std::unique_ptr<ScopedDefaultCpBaseUrlForTesting> defaultUrl_;
  CpSessionTokens tokens_;
};

TEST_F(BootstrapTest, WritesTheConfigurationFromTheProfile) {
  struct Case {
    const char* name;
    std::vector<std::string> dns;
    std::vector<std::string> allowed;
    std::optional<int> keepalive;
    std::string allowedLine;
    int keepaliveLine;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"full, two DNS entries",
       {"10.8.0.1", "10.8.0.2"},
       {"0.0.0.0/0", "::/0"},
       21,
       "0.0.0.0/0, ::/0",
       21,
       {}},
      {"no DNS",
       {},
       {"10.8.0.0/16"},
       25,
       "10.8.0.0/16",
       25,
       {"Bootstrap: DNS missing; skipping (bootstrap-safe)."}},
      {"no allowed_ips",
       {"10.8.0.1"},
       {},
       25,
       "10.8.0.0/24",
       25,
       {"Bootstrap: allowed_ips missing; defaulting to 10.8.0.0/24 (bootstrap-safe)."}},
      {"keepalive 0", {"10.8.0.1"}, {"0.0.0.0/0"}, 0, "0.0.0.0/0", 0, {}},
      {"keepalive missing", {"10.8.0.1"}, {"0.0.0.0/0"}, std::nullopt, "0.0.0.0/0", 25, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpWireGuardServer wg;
    wg.publicKey = kServerKey;
    wg.endpoint = "198.51.100.7:51999";
    wg.clientAddress = "10.8.0.9/32";
    wg.dns = c.dns;
    wg.allowedIps = c.allowed;
    wg.persistentKeepalive = c.keepalive;
    ASSERT_TRUE(cp_.SetWireGuardServer(wg)) << cp_.error();
    LogCapture log;
    ASSERT_TRUE(Bootstrap());
    EXPECT_EQ(ConfigBytes(), Expected("10.8.0.9/32", c.dns, {kServerKey, "198.51.100.7:51999"},
                                      c.allowedLine, c.keepaliveLine));
    for (const std::string& note : c.notes) {
      EXPECT_TRUE(log.Contains(note)) << note;
    }
    EXPECT_EQ(log.Contains("Bootstrap: DNS missing; skipping (bootstrap-safe)."), c.dns.empty());
    // The kill switch lets DNS out only to the servers of the file just written.
    std::vector<std::uint32_t> dnsV4;
    for (const std::string& server : c.dns) {
      dnsV4.push_back(server == "10.8.0.1" ? 0x0A080001u : 0x0A080002u);
    }
    EXPECT_EQ(TunnelDnsServersV4(), dnsV4);
  }
}

TEST_F(BootstrapTest, AConfigurationThatCannotBeWrittenFailsTheBootstrap) {
  SetTunnelDnsServers({"10.9.9.9"});
  // A folder holding a file where the configuration goes: the rename over it fails.
  std::filesystem::create_directories(ConfigFile());
  testing::WriteAll(ConfigFile() / "inside", "x");
  EXPECT_FALSE(Bootstrap());
  EXPECT_TRUE(log_.Contains("Bootstrap: failed writing wg conf")) << log_.Raw();
  EXPECT_FALSE(log_.Contains("Bootstrap: wg conf created/updated."));
  EXPECT_EQ(TunnelDnsServersV4(), std::vector<std::uint32_t>{0x0A090909u})
      << "the DNS list follows only a file that was written";
  std::filesystem::remove_all(ConfigFile());
  SetTunnelDnsServers({});
}

TEST_F(BootstrapTest, LogsEveryStepInOrderAndNormalisesTheBaseUrl) {
  ASSERT_TRUE(Bootstrap());
  // The stale URL from SetUp must have been replaced by the default.
  EXPECT_EQ(GetCpBaseUrl(), cp_.baseUrl16());
  const std::string device = WideToUtf8(
      TrimAsciiWhitespace(Utf8ToWide(ReadAll(std::filesystem::path(root_.paths().deviceIdFile)))));
  EXPECT_TRUE(log_.ContainsInOrder({
      "Bootstrap: CP base URL = " + cp_.baseUrl(),
      "Bootstrap: device_id = " + device,
      "Bootstrap: selecting server_id=test-1 (persisting to CP)",
      "Bootstrap: writing wg conf to ProgramData...",
      "Bootstrap: wg conf created/updated.",
  }));
  // The move away from the stale URL must not be logged as a change.
  EXPECT_FALSE(log_.ContainsPrefix("Bootstrap: CP base URL CHANGED"));
  CpDevice stored;
  // Asks the control plane itself, so the selection is known to have arrived there and not just to
  // have been logged.
  ASSERT_TRUE(cp_.GetDevice(device, stored)) << cp_.error();
  EXPECT_EQ(stored.selectedServerId, "test-1");
  // The private key is in the file, which only the service may read, never in the log.
  Secret(PrivateKey());
}

TEST_F(BootstrapTest, PicksThePeerFromTheProfileBody) {
  const std::string servers =
      R"("servers":[{"server_id":"a","endpoint":"192.0.2.1:51820","server_public_key":"KEYA"},)"
      R"({"server_id":"b","endpoint":"192.0.2.2:51820","server_public_key":"KEYB"}])";
  struct Case {
    const char* name;
    std::string body;
    Peer peer;
  };
  // The assigned server wins if it is listed and complete: "b" gives KEYB. An id that is unknown
  // ("zz"), absent, or listed without a key ("c") falls back to the first server, KEYA.
  const std::vector<Case> cases = {
      {"assigned server",
       R"({"client_address":"10.8.0.3/32","assigned_server_id":"b",)" + servers + "}",
       {"KEYB", "192.0.2.2:51820"}},
      {"assigned id matching no server",
       R"({"client_address":"10.8.0.3/32","assigned_server_id":"zz",)" + servers + "}",
       {"KEYA", "192.0.2.1:51820"}},
      {"no assigned id",
       R"({"client_address":"10.8.0.3/32",)" + servers + "}",
       {"KEYA", "192.0.2.1:51820"}},
      {"assigned server without a key falls back",
       R"({"client_address":"10.8.0.3/32","assigned_server_id":"c","servers":[)"
       R"({"server_id":"a","endpoint":"192.0.2.1:51820","server_public_key":"KEYA"},)"
       R"({"server_id":"c","endpoint":"192.0.2.3:51820"}]})",
       {"KEYA", "192.0.2.1:51820"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProfile(c.body);
    ASSERT_TRUE(Bootstrap());
    EXPECT_EQ(ConfigBytes(), Expected("10.8.0.3/32", {}, c.peer, "10.8.0.0/24", 25));
  }
}

TEST_F(BootstrapTest, RefusesProfilesItCannotUse) {
  struct Case {
    const char* name;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"neither assigned id nor servers", R"({"client_address":"10.8.0.3/32"})",
       "Bootstrap: could not select server_public_key/endpoint from wg-profile response"},
      {"no client_address",
       R"({"servers":[{"server_id":"a","endpoint":"192.0.2.1:51820","server_public_key":"K"}]})",
       "Bootstrap: missing client_address in wg-profile response"},
      // Raw control bytes inside the strings: the profile's values are taken as
      // received, so these would reach the file unchanged.
      {"line break in endpoint",
       "{\"client_address\":\"10.8.0.3/32\",\"servers\":[{\"server_id\":\"a\","
       "\"endpoint\":\"192.0.2.1:51820\r\nPostUp = touch /tmp/vv7-owned\","
       "\"server_public_key\":\"K\"}]}",
       "Bootstrap: refusing wg-profile: field \"endpoint\" holds a control character; wg conf not "
       "written"},
      {"tab in a DNS entry",
       "{\"client_address\":\"10.8.0.3/32\",\"dns\":[\"10.8.0.1\t\"],\"servers\":[{"
       "\"server_id\":\"a\",\"endpoint\":\"192.0.2.1:51820\",\"server_public_key\":\"K\"}]}",
       "Bootstrap: refusing wg-profile: field \"dns\" holds a control character; wg conf not "
       "written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ServeProfile(c.body);
    EXPECT_FALSE(Bootstrap());
    EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
    EXPECT_TRUE(log.Contains(c.line)) << log.Raw();
    EXPECT_FALSE(log.Contains("Bootstrap: writing wg conf to ProgramData..."));
    EXPECT_EQ(LastError(), "PROFILE_FAILED");
  }
}

TEST_F(BootstrapTest, StepFailures) {
  struct Case {
    const char* name;
    std::vector<CpFault> faults;
    bool written;
    std::string line;
    std::string lastError;
  };
  const auto dropped = [](const char* method, const char* path) {
    CpFault fault;
    fault.method = method;
    fault.path = path;
    fault.kind = CpFaultKind::kDrop;
    return fault;
  };
  const std::vector<Case> cases = {
      {"catalog",
       {Answer("GET", "/v1/servers/locations", 500, "{}")},
       true,
       "Bootstrap: CpGetServerLocations failed (non-fatal).",
       ""},
      {"selection",
       {Answer("PUT", "/v1/devices/*/wg-server", 500, "{}"),
        Answer("PUT", "/v1/devices/*/server", 500, "{}"),
        Answer("POST", "/v1/servers/select", 500, "{}")},
       true,
       "Bootstrap: CpSelectServer failed (non-fatal); may fall back to prior assignment.",
       ""},
      {"registration",
       {Answer("POST", "/v1/devices", 500, "{}")},
       false,
       "Bootstrap: EnsureDeviceRegistered failed",
       "PROFILE_FAILED"},
      {"registration without an answer",
       {dropped("POST", "/v1/devices")},
       false,
       "Bootstrap: EnsureDeviceRegistered failed",
       "CP_UNREACHABLE"},
      {"key upload",
       {Answer("PUT", "/v1/devices/*/wg-key", 500, "{}")},
       false,
       "Bootstrap: EnsureWgKeyUploaded failed",
       "PROFILE_FAILED"},
      {"profile other than 401",
       {Answer("GET", kProfilePath, 404, R"({"error":"nf"})")},
       false,
       R"(Bootstrap: wg-profile HTTP 404 head={"error":"nf"})",
       "PROFILE_FAILED"},
      {"profile 500",
       {Answer("GET", kProfilePath, 500, "{}")},
       false,
       "Bootstrap: wg-profile failed",
       "PROFILE_FAILED"},
      {"profile without an answer",
       {dropped("GET", kProfilePath)},
       false,
       "Bootstrap: wg-profile failed",
       "CP_UNREACHABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_TRUE(cp_.ClearFaults()) << cp_.error();
    for (const CpFault& fault : c.faults) {
      ASSERT_TRUE(cp_.SetFault(fault)) << cp_.error();
    }
    std::filesystem::remove(ConfigFile());
    // A value left by the case before: a written configuration clears it.
    {
      const std::lock_guard<std::mutex> lock(gTunnelStateMutex);
      gLastError = u"CP_UNREACHABLE";
    }
    EXPECT_EQ(Bootstrap(), c.written);
    EXPECT_EQ(std::filesystem::exists(ConfigFile()), c.written);
    EXPECT_TRUE(log.Contains(c.line)) << log.Raw();
    EXPECT_EQ(LastError(), c.lastError);
    EXPECT_FALSE(
        log.Contains("Bootstrap: token invalid/expired; re-login and retry wg-profile once"));
  }
}

TEST_F(BootstrapTest, ADataDirectoryThatCannotBeMadeIsAStorageFailure) {
  testing::WriteAll(root_.dir().path() / "blocker", "a file, not a folder");
  const config::ScopedPathsForTesting blocked(
      config::PathsUnderRoot(root_.dir().u16() + u"/blocker/root"));
  EXPECT_FALSE(Bootstrap());
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"Bootstrap: data directories could not be created"});
  EXPECT_EQ(LastError(), "STORAGE_FAILED");
  EXPECT_TRUE(cp_.Requests().empty());
}

// A configuration that cannot be written is put down to a full disk only when
// the volume has next to nothing left.
TEST_F(BootstrapTest, AFailedWriteOnAFullVolumeIsDiskFull) {
  struct Case {
    std::uint64_t freeBytes;
    const char* line;
    const char* lastError;
  };
  const Case cases[] = {
      {4096, "Bootstrap: failed writing wg conf (disk full)", "DISK_FULL"},
      {std::uint64_t{1} << 30, "Bootstrap: failed writing wg conf", "STORAGE_FAILED"},
  };
  // A folder where the file goes: the replacement fails as on a volume without room.
  std::filesystem::create_directories(ConfigFile() / "occupied");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastError);
    LogCapture log;
    FixedFreeSpace space(c.freeBytes);
    const platform::ScopedPortOverride<platform::StoragePort> storage(space);
    EXPECT_FALSE(Bootstrap());
    EXPECT_TRUE(log.Contains(c.line)) << log.Raw();
    EXPECT_EQ(LastError(), c.lastError);
  }
}

// The CP revoked the access token while its expiry still calls it good: the 401
// forces a refresh instead of sending the same token again.
TEST_F(BootstrapTest, ATokenRevokedByTheCpIsRefreshed) {
  StoreAccessToken(Utf8ToWide(tokens_.accessToken));
  ASSERT_TRUE(cp_.ExpireAccessTokens()) << cp_.error();
  ASSERT_TRUE(Bootstrap()) << log_.Raw();
  EXPECT_EQ(RequestsTo("POST", "/v1/auth/refresh").size(), 1u);
  EXPECT_NE(CopyAccessToken(), Utf8ToWide(tokens_.accessToken));
  Secret(WideToUtf8(CopyAccessToken()));
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
  EXPECT_EQ(LastError(), "");
}

TEST_F(BootstrapTest, A401OnTheProfileIsRetriedOnce) {
  // The last argument limits the fault to one answer, so the retry gets the control plane's own
  // profile.
  ASSERT_TRUE(cp_.SetFault(Answer("GET", kProfilePath, 401, R"({"error":"unauthorized"})", 1)));
  ASSERT_TRUE(Bootstrap());
  EXPECT_EQ(ProfileRequests(), 2u);
  EXPECT_TRUE(log_.ContainsInOrder({
      R"(Bootstrap: wg-profile HTTP 401 head={"error":"unauthorized"})",
      "Bootstrap: token invalid/expired; re-login and retry wg-profile once",
      "Bootstrap: wg conf created/updated.",
  }));

  // A second 401 ends the run.
  std::filesystem::remove(ConfigFile());
  // Two answers this time, one for the first request and one for the retry.
  ASSERT_TRUE(cp_.SetFault(Answer("GET", kProfilePath, 401, "nope", 2)));
  EXPECT_FALSE(Bootstrap());
  EXPECT_TRUE(log_.Contains("Bootstrap: wg-profile retry HTTP 401 head=nope"));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(BootstrapTest, A401WhoseRefreshFailsAsksForSignIn) {
  ASSERT_TRUE(cp_.SetFault(Answer("GET", kProfilePath, 401, "{}", 1)));
  // The session has to be good up to the 401, or the run would stop at an earlier step. Only then
  // does the hook move the clock 10 seconds past the token's expiry and end the refresh tokens, so
  // the refresh has nothing to work with.
  http_.AfterProfileStatus(401, [this] {
    clock_.SetUtcNowEpochSeconds(tokens_.expiresAt + 10);
    EXPECT_TRUE(cp_.ExpireRefreshTokens());
  });
  EXPECT_FALSE(Bootstrap());
  EXPECT_EQ(LastError(), "SESSION_EXPIRED");
  EXPECT_TRUE(log_.Contains(
      "[BOOTSTRAP] AUTH_REQUIRED (SESSION_EXPIRED) \xE2\x80\x94 waiting for GUI login."))
      << log_.Raw();
  // Without a new token the profile is not asked for a second time.
  EXPECT_EQ(ProfileRequests(), 1u);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(BootstrapTest, NoSessionStopsBeforeAnyDeviceCall) {
  std::filesystem::remove(std::filesystem::path(root_.paths().sessionFile));
  // The session is taken away in both places, the file and the stored access token.
  StoreAccessToken(u"");
  EXPECT_FALSE(Bootstrap());
  EXPECT_EQ(LastError(), "AUTH_REQUIRED");
  EXPECT_TRUE(log_.ContainsPrefix("[BOOTSTRAP] AUTH_REQUIRED (no session: "));
  EXPECT_TRUE(RequestsTo("POST", "/v1/devices").empty());
}

TEST_F(BootstrapTest, NoSelectionAndNoOnlineServerSkipsTheSelection) {
  CpServer offline;
  offline.serverId = "down-1";
  offline.online = false;
  offline.lastSeenAgeSeconds = 3600;
  ASSERT_TRUE(cp_.SetCatalog({offline})) << cp_.error();
  ASSERT_TRUE(Bootstrap());
  EXPECT_TRUE(log_.Contains(
      "Bootstrap: no desired server_id (no user selection and no online servers cached)."));
  for (const CpRequestRecord& r : cp_.Requests()) {
    // Both endings are needed: "/wg-server" does not end with "/server", as a hyphen stands before
    // the word.
    const bool selection =
        r.path == "/v1/servers/select" ||
        (r.method == "PUT" && (r.path.ends_with("/wg-server") || r.path.ends_with("/server")));
    EXPECT_FALSE(selection) << r.method << " " << r.path;
  }
  // Skipping the selection does not end the run; the profile is still fetched and used.
  EXPECT_EQ(ProfileRequests(), 1u);
}

TEST_F(BootstrapTest, UpperCaseDeviceIdIsLoweredForTheProfileAndTheSelection) {
  // The spaces and the line break around the id have to be trimmed. Key upload and registration
  // then use the id in its own case, while the profile request and the log use it in lower case.
  WriteAll(std::filesystem::path(root_.paths().deviceIdFile), "  VV7-Host-ABC \r\n");
  ASSERT_TRUE(Bootstrap());
  EXPECT_EQ(RequestsTo("PUT", "/v1/devices/VV7-Host-ABC/wg-key").size(), 1u);
  EXPECT_EQ(RequestsTo("GET", "/v1/devices/vv7-host-abc/wg-profile").size(), 1u);
  EXPECT_TRUE(RequestsTo("GET", "/v1/devices/VV7-Host-ABC/wg-profile").empty());
  EXPECT_TRUE(log_.Contains("Bootstrap: device_id = vv7-host-abc"));
  const std::vector<CpRequestRecord> registrations = RequestsTo("POST", "/v1/devices");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_NE(registrations[0].body.find("\"VV7-Host-ABC\""), std::string::npos);
}

TEST_F(BootstrapTest, AnUnresolvableHostWaits3750MsAndKeepsTheBaseUrl) {
  resolver_.SetFailure(u"127.0.0.1", sim::SimResolver::kHostNotFound);
  // Drops sleeps recorded during SetUp, so the list below holds only those of this run.
  clock_.ClearSleeps();
  ASSERT_TRUE(Bootstrap());
  // Five lookups, each followed by a wait that grows by 250 ms, the last one included: 250 + 500 +
  // 750 + 1000 + 1250 = 3750. The failure is not fatal; the run goes on and succeeds, but the
  // stored URL stays as it was.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::uint32_t>{250, 500, 750, 1000, 1250}));
  EXPECT_EQ(resolver_.LookupCount(u"127.0.0.1"), 5u);
  EXPECT_EQ(GetCpBaseUrl(), u"https://stale.example.test");
}

}  // namespace
}  // namespace veltvpn::testing
