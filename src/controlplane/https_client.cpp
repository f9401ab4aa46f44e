#include "controlplane/https_client.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/log_redact.h"
#include "base/text.h"
#include "config/limits.h"
#include "config/paths.h"
#include "platform/http.h"
#include "platform/storage.h"

namespace veltvpn {
namespace {

using platform::HttpStep;

constexpr const char16_t* kUserAgent = u"VELTVPN/1.0";
constexpr const char16_t* kAcceptLine = u"Accept: application/json\r\n";
// Stands in for the real Authorization line in logged headers, so the token itself does not reach
// the log.
constexpr const char16_t* kRedactedAuthorizationLine = u"Authorization: Bearer <redacted>\r\n";
constexpr std::size_t kGetLogBodyHeadBytes = 400;

std::u16string Decimal(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string AuthorizationLine(const std::u16string& token) {
  return u"Authorization: Bearer " + token + u"\r\n";
}

std::u16string ContentTypeLine(const std::u16string& contentType) {
  return u"Content-Type: " + contentType + u"\r\n";
}

// Fills the fields common to the three verbs. Proxy, headers, header mode and body mode are left
// for the caller to set before the exchange.
platform::HttpRequest BaseRequest(const char16_t* verb, const std::u16string& url) {
  platform::HttpRequest request;
  request.verb = verb;
  request.url = url;
  request.userAgent = kUserAgent;
  request.extraCaFile = config::ActivePaths().cpCaFile;
  return request;
}

// Set by an answer whose reading took more than kLargeAnswerBytes of heap.
std::atomic<bool> gLargeAnswerSeen{false};
constexpr std::size_t kLargeAnswerBytes = std::size_t{1024} * 1024;

// Hands the exchange's outputs to the caller; the status is 0 unless its query succeeded.
void TakeOutputs(platform::HttpExchange& exchange, std::uint32_t& status, std::string& body) {
  status = exchange.status;
  if (exchange.bodyTooLarge || exchange.body.size() > kLargeAnswerBytes) {
    gLargeAnswerSeen.store(true);
  }
  body = std::move(exchange.body);
}

// A value holding a line break would end its header line and start one of the
// sender's choosing; no legitimate token or content type holds a control character.
bool IsSafeHeaderValue(const std::u16string& value) {
  for (const char16_t c : value) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
  }
  return true;
}

// Returns true when the request must not be sent. It runs before the request is built, so on
// refusal the caller sees status 0 and an empty body. Empty values pass, which lets GET give an
// empty content type and lets calls go out without a token. The log line names the helper but not
// the value.
bool RefuseUnsafeHeaders(const char16_t* helper, const std::u16string& bearerToken,
                         const std::u16string& contentType) {
  if (IsSafeHeaderValue(bearerToken) && IsSafeHeaderValue(contentType)) {
    return false;
  }
  Log(std::u16string(helper) +
      u": refused a header value holding a control character; nothing sent");
  return true;
}

bool RefuseOversizedBody(const char16_t* helper, const platform::HttpExchange& exchange,
                         std::string& body) {
  if (!exchange.bodyTooLarge) {
    return false;
  }
  body.clear();
  body.shrink_to_fit();
  Log(std::u16string(helper) + u": response body longer than " +
      Decimal(config::kHttpMaxBodyBytes) + u" bytes; refused");
  return true;
}

// True for every step except the two body-reading ones, so a failed send or connect also gives
// true. The PUT helper negates it to pick out failures that happened after the response had
// arrived.
bool ReadEndedCleanly(HttpStep step) {
  return step != HttpStep::kQueryDataAvailable && step != HttpStep::kReadData;
}

}  // namespace

bool HttpGetUtf8(const std::u16string& url, const std::u16string& bearerToken,
                 std::uint32_t& status, std::string& body) {
  status = 0;
  body.clear();
  if (RefuseUnsafeHeaders(u"HttpGetUtf8", bearerToken, u"")) {
    return false;
  }

  platform::HttpRequest request = BaseRequest(u"GET", url);
  request.proxy = platform::HttpProxyMode::kPlatformDefault;
  request.headers = kAcceptLine;
  // A second copy of the headers for the log. Whatever is added to request.headers needs its
  // loggable form added here too, since the send failure line prints this copy.
  std::u16string loggedHeaders = kAcceptLine;
  if (!bearerToken.empty()) {
    request.headers += AuthorizationLine(bearerToken);
    loggedHeaders += kRedactedAuthorizationLine;
  }
  request.headerMode = platform::HttpHeaderMode::kWithSend;
  request.bodyMode = platform::HttpBodyMode::kNone;

  platform::HttpExchange exchange;
  platform::Http().Exchange(request, exchange);
  TakeOutputs(exchange, status, body);
  if (RefuseOversizedBody(u"HttpGetUtf8", exchange, body)) {
    return false;
  }

  // Each failed step logs what helps to find the cause: the URL for the early steps, then host or
  // path, and the error code once sending has begun. A failed body read returns false without a
  // line of its own, while status and body keep what the exchange gave.
  switch (exchange.failedStep) {
    case HttpStep::kCrackUrl:
      Log(u"CrackUrl: " + url);
      return false;
    case HttpStep::kOpenSession:
      Log(u"WinHttpOpen: " + url);
      return false;
    case HttpStep::kConnect:
      Log(u"WinHttpConnect: " + exchange.host);
      return false;
    case HttpStep::kOpenRequest:
      Log(u"WinHttpOpenRequest: " + exchange.path);
      return false;
    case HttpStep::kAddHeaders:
    case HttpStep::kSend:
    case HttpStep::kWrite:
      Log(u"WinHttpSendRequest FAILED gle=" + Decimal(exchange.error) + u" host=" + exchange.host +
          u" port=" + Decimal(exchange.port) + u" path=" + exchange.path + u" headers=" +
          loggedHeaders);
      return false;
    case HttpStep::kReceive:
      Log(u"WinHttpReceiveResponse failed GLE=" + Decimal(exchange.error));
      return false;
    case HttpStep::kQueryDataAvailable:
    case HttpStep::kReadData:
      return false;
    case HttpStep::kNone:
      break;
  }

  // The cut is made in bytes before conversion, which keeps the line short; the remote text is
  // masked and escaped before it is logged.
  Log(u"HTTP GET status=" + Decimal(status) + u" body-head=" +
      LogSafeRemoteText(Utf8ToWide(body.substr(0, kGetLogBodyHeadBytes))));
  return status == 200;
}

// Goes out with no proxy, unlike GET and PUT, and hands headers and body over together with the
// send. Callers must check the status themselves, since a 401 or 500 that was read in full also
// returns true.
bool HttpPostUtf8(const std::u16string& url, const std::u16string& bearerToken,
                  const std::string& requestBody, const std::u16string& contentType,
                  std::uint32_t& status, std::string& body) {
  status = 0;
  body.clear();
  if (RefuseUnsafeHeaders(u"HttpPostUtf8", bearerToken, contentType)) {
    return false;
  }

  platform::HttpRequest request = BaseRequest(u"POST", url);
  request.proxy = platform::HttpProxyMode::kNone;
  request.headers = kAcceptLine;
  // An empty content type leaves the header out here, whereas PUT writes its Content-Type line
  // unconditionally.
  if (!contentType.empty()) {
    request.headers += ContentTypeLine(contentType);
  }
  if (!bearerToken.empty()) {
    request.headers += AuthorizationLine(bearerToken);
  }
  request.headerMode = platform::HttpHeaderMode::kWithSend;
  request.body = requestBody;
  request.bodyMode = platform::HttpBodyMode::kWithSend;

  platform::HttpExchange exchange;
  platform::Http().Exchange(request, exchange);
  TakeOutputs(exchange, status, body);
  if (RefuseOversizedBody(u"HttpPostUtf8", exchange, body)) {
    return false;
  }

  switch (exchange.failedStep) {
    case HttpStep::kAddHeaders:
    case HttpStep::kSend:
    case HttpStep::kWrite:
    case HttpStep::kReceive:
      LogWin32Error(u"HttpPostUtf8 transport failure", exchange.error);
      return false;
    case HttpStep::kNone:
      return true;
    // Covers the steps before the headers and the two body-reading steps. They return false
    // without logging, and a status received before a failed body read remains visible to the
    // caller.
    default:
      return false;
  }
}

bool HttpPutUtf8(const std::u16string& url, const std::u16string& bearerToken,
                 const std::string& requestBody, const std::u16string& contentType,
                 std::uint32_t& status, std::string& body) {
  status = 0;
  body.clear();
  if (RefuseUnsafeHeaders(u"HttpPutUtf8", bearerToken, contentType)) {
    return false;
  }

  platform::HttpRequest request = BaseRequest(u"PUT", url);
  request.proxy = platform::HttpProxyMode::kPlatformDefault;
  // No Accept line is sent with PUT, so the content type starts the header text.
  request.headers = ContentTypeLine(contentType);
  if (!bearerToken.empty()) {
    request.headers += AuthorizationLine(bearerToken);
  }
  // Headers are added to the request before the send and the body is written after it, so header,
  // send and write failures are separate steps here.
  request.headerMode = platform::HttpHeaderMode::kAddBeforeSend;
  request.body = requestBody;
  request.bodyMode = platform::HttpBodyMode::kWriteAfterSend;
  // Only the length is captured, by value, so the callback holds neither the token nor a reference
  // to it, and the log shows just how long it was.
  const std::size_t tokenLength = bearerToken.size();
  request.beforeHeaders = [tokenLength] {
    Log(u"[CP REQUEST] access_len=" + Decimal(tokenLength));
  };

  platform::HttpExchange exchange;
  platform::Http().Exchange(request, exchange);
  TakeOutputs(exchange, status, body);
  if (RefuseOversizedBody(u"HttpPutUtf8", exchange, body)) {
    return false;
  }

  // Once a response arrived, a failed body read only ends the reading.
  return exchange.failedStep == HttpStep::kNone || !ReadEndedCleanly(exchange.failedStep);
}

void ReleaseMemoryOfLargeAnswers() {
  if (gLargeAnswerSeen.exchange(false)) {
    platform::Storage().ReleaseFreeHeapMemory();
  }
}

}  // namespace veltvpn
