#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Win32 / WinHTTP codes the backends report; the linux backend maps its own
// failures onto the nearest of them.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr std::uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr std::uint32_t kErrorWinHttpInvalidUrl = 12005;
inline constexpr std::uint32_t kErrorWinHttpUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kErrorWinHttpNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorWinHttpCannotConnect = 12029;
inline constexpr std::uint32_t kErrorWinHttpConnectionError = 12030;
inline constexpr std::uint32_t kErrorWinHttpHeaderNotFound = 12150;
inline constexpr std::uint32_t kErrorWinHttpInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorWinHttpSecureFailure = 12175;

// Sizes of the URL cracking buffers, terminator included.
inline constexpr std::size_t kHttpHostBufferUnits = 256;
inline constexpr std::size_t kHttpPathBufferUnits = 2048;

enum class HttpProxyMode {
  kPlatformDefault,  // the machine's proxy configuration
  kNone,             // direct
};

// How the header block reaches the request.
enum class HttpHeaderMode {
  kWithSend,       // passed with the send call
  kAddBeforeSend,  // added to the request first, replacing headers of the same name
};

// How the body reaches the wire.
enum class HttpBodyMode {
  kNone,            // no body, total length 0
  kWithSend,        // the send call's data, total length = body length
  kWriteAfterSend,  // send with total length = body length, then one write of the whole body
};

// The steps of one exchange, in the order they run.
enum class HttpStep {
  kNone,  // every step succeeded
  kCrackUrl,
  kOpenSession,
  kConnect,
  kOpenRequest,
  kAddHeaders,
  kSend,
  kWrite,
  kReceive,
  kQueryDataAvailable,
  kReadData,
};

struct HttpRequest {
  std::u16string verb;  // "GET", "POST", "PUT"
  std::u16string url;
  std::u16string userAgent;
  HttpProxyMode proxy = HttpProxyMode::kPlatformDefault;
  std::u16string headers;  // whole header block, each line ended by CR LF
  HttpHeaderMode headerMode = HttpHeaderMode::kWithSend;
  std::string body;
  HttpBodyMode bodyMode = HttpBodyMode::kNone;
  // Extra trusted CA (PEM) beside the system store; empty for none. Backends
  // whose platform only trusts the system store ignore it.
  std::u16string extraCaFile;
  // Called once the request is open, just before its headers are given.
  std::function<void()> beforeHeaders;
};

struct HttpExchange {
  HttpStep failedStep = HttpStep::kNone;
  std::uint32_t error = 0;  // platform code of the failed step
  // The cracked URL, filled once cracking succeeded.
  std::u16string host;
  std::uint32_t port = 0;
  std::u16string path;  // path with query: the request target
  // The status when its query succeeded; 0 otherwise.
  std::uint32_t status = 0;
  // Bytes read, also when reading stopped on a failure.
  std::string body;
  // The body passed config::kHttpMaxBodyBytes: reading stopped (failedStep kReadData)
  // and body holds nothing.
  bool bodyTooLarge = false;
};

// One blocking exchange: its own session, connection and request, all closed
// before the call returns. No state survives between calls.
class HttpPort {
 public:
  virtual ~HttpPort() = default;
  // Runs the steps in order until one fails; the result names it. A read
  // returning no bytes ends the body normally.
  virtual void Exchange(const HttpRequest& request, HttpExchange& out) = 0;
};

HttpPort& NativeHttp();
inline HttpPort& Http() { return ResolvePort<HttpPort>(&NativeHttp); }

}  // namespace veltvpn::platform
