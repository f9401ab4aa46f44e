// The control plane's server catalog answer, read the way the service reads
// it, and a WireGuard profile naming the assigned server.
#include "controlplane/server_catalog.h"

#include <mutex>
#include <string>
#include <vector>

#include "config/limits.h"
#include "controlplane/auth_session.h"
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/http.h"

namespace veltvpn::fuzz {
namespace {

class CannedAnswer final : public platform::HttpPort {
 public:
  explicit CannedAnswer(std::string body) : body_(std::move(body)) {}
  void Exchange(const platform::HttpRequest& /*request*/, platform::HttpExchange& out) override {
    out = platform::HttpExchange{};
    out.host = u"cp.invalid";
    out.port = 443;
    out.path = u"/v1/servers/locations";
    out.status = 200;
    out.body = body_;
  }

 private:
  std::string body_;
};

int OneInput(const std::uint8_t* data, std::size_t size) {
  PrepareEnvironment();
  const std::string body = AsBytes(data, size);
  {
    const std::lock_guard<std::mutex> lock(gAuthMutex);
    gAccessToken = u"fuzz-token";
  }
  CannedAnswer answer(body);
  const platform::ScopedPortOverride<platform::HttpPort> http(answer);
  std::vector<UiServer> servers;
  Logged() = LogStats{};
  if (CpGetServerLocations(u"https://cp.invalid", servers)) {
    for (const UiServer& server : servers) {
      Require(!server.id.empty(), "listed servers have an id");
      ServerJson(server);
    }
  }
  // The transport's status line, the per-entry lines, one line counting the
  // rest, the summary.
  Require(Logged().lines <= config::kMaxLoggedEntriesPerAnswer + 3,
          "one answer logs a bounded number of lines");
  Require(!Logged().brokenLine, "remote text cannot start a log line");
  ApplyAssignedServer(body);
  {
    const std::lock_guard<std::mutex> lock(gUiServersMutex);
    gUiSelectedServerId.clear();
    gUiSelectedServerValid = false;
  }
  return 0;
}

const bool kRegistered = RegisterTarget("server_catalog", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
