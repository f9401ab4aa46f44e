// One request line from the GUI's pipe, through the dispatcher. Only methods
// that change nothing on this machine run here (the others would drive the
// real tunnel, filters and routes); any other method name takes the unknown-
// method path. The control plane answers with the input's tail.
#include <string>

#include "base/json.h"
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "ipc/dispatch.h"
#include "platform/http.h"
#include "platform/process.h"

namespace veltvpn::fuzz {
namespace {

// A method named here may succeed or fail, since the canned answer it reads is fuzz input. A new
// read-only method belongs in this list, or a successful reply trips the check that unknown
// methods give an error.
constexpr const char* kReadOnlyMethods[] = {"GetState",          "GetRecentLogs",
                                            "GET /ui/status",    "GET /ui/logs",
                                            "GET /ui/locations", "GET /ui/is-registered"};
// These are skipped before dispatch. A method that changes the machine and is absent from this
// list would be run by the fuzzer.
constexpr const char* kOtherMethods[] = {"Connect",
                                         "Disconnect",
                                         "StopService",
                                         "POST /ui/login",
                                         "POST /ui/register",
                                         "POST /ui/password-reset/start",
                                         "POST /ui/password-reset/confirm",
                                         "GET /ui/account-page-url",
                                         "POST /ui/logout",
                                         "POST /ui/select-location"};

// Gives every request the same status 200 and body, whatever its URL or verb.
class CannedServer final : public platform::HttpPort {
 public:
  explicit CannedServer(std::string body) : body_(std::move(body)) {}
  void Exchange(const platform::HttpRequest& /*request*/, platform::HttpExchange& out) override {
    out = platform::HttpExchange{};
    out.host = u"cp.invalid";
    out.port = 443;
    out.status = 200;
    out.body = body_;
  }

 private:
  std::string body_;
};

// Reports every program as not run, with both outputs emptied, so a caller finds no stale text.
class NoPrograms final : public platform::ProcessPort {
 public:
  bool RunCaptured(const std::u16string& /*commandLine*/, std::uint32_t& exitCode,
                   std::string& stdoutBytes, std::string& stderrBytes) override {
    exitCode = 0;
    stdoutBytes.clear();
    stderrBytes.clear();
    return false;
  }
};

bool IsOneOf(const std::string& method, const char* const* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (method == names[i]) {
      return true;
    }
  }
  return false;
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  PrepareEnvironment();
  FuzzInput input(data, size);
  // The length byte caps the request at 255 bytes: a first byte of 5 makes the next five the
  // request and leaves the remainder for the server's body.
  const std::string request = input.Piece();
  std::string method;
  // A method left empty matches neither list, so the request is still dispatched and has to come
  // back as an error.
  JsonGetString(request, "method", method);
  if (IsOneOf(method, kOtherMethods, std::size(kOtherMethods))) {
    return 0;
  }
  // Both fakes are declared before their overrides, so the overrides are destroyed first and never
  // outlive the objects they refer to.
  CannedServer server(input.Rest());
  NoPrograms programs;
  const platform::ScopedPortOverride<platform::HttpPort> http(server);
  const platform::ScopedPortOverride<platform::ProcessPort> process(programs);
  // Reset right before the dispatch, so the check at the end judges this request's lines alone.
  Logged() = LogStats{};
  const std::string reply = DispatchIpcRequest(request);
  Require(reply.find_first_of("\r\n") == std::string::npos, "a reply is one line");
  // The size test comes first because front and back need a non-empty string.
  Require(reply.size() >= 2 && reply.front() == '{' && reply.back() == '}',
          "a reply is one JSON object");
  Require(reply.find("\"jsonrpc\":\"2.0\"") != std::string::npos, "a reply is in the envelope");
  if (!IsOneOf(method, kReadOnlyMethods, std::size(kReadOnlyMethods))) {
    Require(reply.find("\"error\"") != std::string::npos, "an unknown method is an error");
  }
  Require(!Logged().brokenLine, "request text cannot start a log line");
  return 0;
}

const bool kRegistered = RegisterTarget("ipc_request", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
