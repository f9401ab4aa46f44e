// The control-plane transport with values that end up in header lines (a
// token read back from disk, a content type) and answers of the server's
// choosing. First byte: the verb and the answer's status; then the token, the
// content type and the request body as pieces; the rest: the answer's body.
#include <string>

#include "controlplane/https_client.h"
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/http.h"

namespace veltvpn::fuzz {
namespace {

class RecordingServer final : public platform::HttpPort {
 public:
  RecordingServer(std::uint32_t status, std::string body)
      : status_(status), body_(std::move(body)) {}
  void Exchange(const platform::HttpRequest& request, platform::HttpExchange& out) override {
    ++calls;
    headers = request.headers;
    if (request.beforeHeaders) {
      request.beforeHeaders();
    }
    out = platform::HttpExchange{};
    out.host = u"cp.invalid";
    out.port = 443;
    out.path = u"/v1/x";
    out.status = status_;
    out.body = body_;
  }
  int calls = 0;
  std::u16string headers;

 private:
  std::uint32_t status_;
  std::string body_;
};

// Every header line ends with CR LF and holds no control character of its own.
bool HeaderLinesAreWhole(const std::u16string& block) {
  std::size_t start = 0;
  while (start < block.size()) {
    const std::size_t end = block.find(u"\r\n", start);
    if (end == std::u16string::npos) {
      return false;
    }
    for (std::size_t i = start; i < end; ++i) {
      if (block[i] < 0x20 || (block[i] >= 0x7F && block[i] <= 0x9F)) {
        return false;
      }
    }
    start = end + 2;
  }
  return true;
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  PrepareEnvironment();
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  const std::u16string token = AsUtf16(input.Piece());
  const std::u16string contentType = AsUtf16(input.Piece());
  const std::string requestBody = input.Piece();
  static constexpr std::uint32_t kStatuses[] = {200, 201, 204, 400, 401, 422, 500, 0};
  RecordingServer server(kStatuses[(mode >> 2) % 8], input.Rest());
  const platform::ScopedPortOverride<platform::HttpPort> http(server);
  Logged() = LogStats{};
  std::uint32_t status = 0;
  std::string body;
  switch (mode % 3) {
    case 0:
      HttpGetUtf8(u"https://cp.invalid/v1/x", token, status, body);
      break;
    case 1:
      HttpPostUtf8(u"https://cp.invalid/v1/x", token, requestBody, contentType, status, body);
      break;
    default:
      HttpPutUtf8(u"https://cp.invalid/v1/x", token, requestBody, contentType, status, body);
      break;
  }
  if (server.calls != 0) {
    Require(HeaderLinesAreWhole(server.headers), "no value adds or breaks a header line");
  }
  Require(!Logged().brokenLine, "remote text cannot start a log line");
  return 0;
}

const bool kRegistered = RegisterTarget("http_request", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
