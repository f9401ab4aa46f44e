#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/limits.h"
#include "platform/http.h"
#include "platform/linux/curl_library.h"
#include "platform/linux/linux_text.h"
#include "platform/linux/service_traffic_tag.h"

namespace veltvpn::platform {
namespace {

// Only reached once the library has loaded: every handle comes from it.
const CurlLibrary& Lib() { return *LoadCurlLibrary(); }

struct EasyDeleter {
  void operator()(CURL* easy) const { Lib().easyCleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { Lib().urlCleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { Lib().slistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  ~CurlText() { Lib().free(text); }
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
};

// The outcome of the one global initialisation, written inside call_once and read after it. A
// failure sticks: later calls return the same false without trying again.
std::once_flag gCurlInitOnce;
bool gCurlInitOk = false;

// One cache of open connections, TLS sessions and names for every request of
// the process: the control-plane calls of a connect reuse one connection instead
// of a TCP and TLS handshake each. The library reuses a connection only for a
// request of the same host, port, TLS settings (the CA file among them) and proxy.
CURLSH* gCurlShare = nullptr;
std::mutex gShareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* /*user*/) {
  gShareLocks[data].lock();
}

void UnlockShare(CURL* /*easy*/, curl_lock_data data, void* /*user*/) {
  gShareLocks[data].unlock();
}

CURLSH* MakeShare() {
  CURLSH* share = Lib().shareInit();
  if (share == nullptr) {
    return nullptr;
  }
  const bool ok =
      Lib().shareSetopt(share, CURLSHOPT_LOCKFUNC, &LockShare) == CURLSHE_OK &&
      Lib().shareSetopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShare) == CURLSHE_OK &&
      Lib().shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      Lib().shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      Lib().shareSetopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) {
    Lib().shareCleanup(share);
    return nullptr;
  }
  return share;
}

bool EnsureCurlGlobalInit() {
  std::call_once(gCurlInitOnce, [] {
    gCurlInitOk = Lib().globalInit(CURL_GLOBAL_DEFAULT) == 0;
    if (gCurlInitOk) {
      gCurlShare = MakeShare();  // without it, each request connects anew
    }
  });
  return gCurlInitOk;
}

// The connection sockets the library has open. A shared connection outlives the
// request that opened it, so its close cannot call back into that request.
std::mutex gOpenSocketsMutex;
std::vector<curl_socket_t> gOpenSockets;

bool SocketOpen(curl_socket_t fd) {
  const std::lock_guard<std::mutex> lock(gOpenSocketsMutex);
  return std::find(gOpenSockets.begin(), gOpenSockets.end(), fd) != gOpenSockets.end();
}

// Length in UTF-16 units, because the buffer limits count those and not bytes. Text that is not
// valid UTF-8 counts one unit per byte, the same length Wide gives it, so the size checked is the
// size stored.
std::size_t Utf16Units(const std::string& utf8) {
  std::u16string wide;
  if (!linux_text::FromUtf8Strict(utf8, wide)) {
    return utf8.size();
  }
  return wide.size();
}

std::u16string Wide(const std::string& utf8) {
  std::u16string wide;
  if (!linux_text::FromUtf8Strict(utf8, wide)) {
    wide.assign(utf8.begin(), utf8.end());
  }
  return wide;
}

bool GetPart(CURLU* url, CURLUPart part, unsigned flags, std::string& out) {
  CurlText value;
  if (Lib().urlGet(url, part, &value.text, flags) != CURLUE_OK || value.text == nullptr) {
    return false;
  }
  out = value.text;
  return true;
}

// Splits the URL as the platform's URL cracker would, with its two fixed
// buffers: a host or a path (with query) that does not fit fails.
bool CrackUrl(const std::u16string& wideUrl, UrlHandle& url, HttpExchange& out) {
  url.reset(Lib().url());
  if (!url) {
    out.error = kErrorNotEnoughMemory;
    return false;
  }
  const std::string utf8 = linux_text::ToUtf8Lenient(wideUrl);
  if (Lib().urlSet(url.get(), CURLUPART_URL, utf8.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    out.error = kErrorWinHttpInvalidUrl;
    return false;
  }
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  std::string query;
  // Nothing but https: a token or password must never travel in clear.
  if (!GetPart(url.get(), CURLUPART_SCHEME, 0, scheme) || scheme != "https") {
    out.error = kErrorWinHttpUnrecognizedScheme;
    return false;
  }
  if (!GetPart(url.get(), CURLUPART_HOST, 0, host) ||
      !GetPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port) ||
      !GetPart(url.get(), CURLUPART_PATH, 0, path)) {
    out.error = kErrorWinHttpInvalidUrl;
    return false;
  }
  if (GetPart(url.get(), CURLUPART_QUERY, 0, query)) {
    path += '?';
    path += query;
  }
  if (Utf16Units(host) >= kHttpHostBufferUnits || Utf16Units(path) >= kHttpPathBufferUnits) {
    out.error = kErrorInsufficientBuffer;
    return false;
  }
  out.host = Wide(host);
  out.port = static_cast<std::uint32_t>(std::stoul(port));
  out.path = Wide(path);
  return true;
}

// Compares names without regard to ASCII case; lowerName must already be in lower case. The colon
// must follow the name directly, so "Accept-Language: en" does not count as "accept": its
// character at index 6 is '-'.
bool HasHeader(const std::vector<std::string>& lines, const std::string& lowerName) {
  for (const std::string& line : lines) {
    if (line.size() > lowerName.size() && line[lowerName.size()] == ':') {
      bool same = true;
      for (std::size_t i = 0; i < lowerName.size() && same; ++i) {
        const char c = line[i];
        same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lowerName[i];
      }
      if (same) {
        return true;
      }
    }
  }
  return false;
}

// Cuts the block at each CRLF and drops empty lines, since an empty entry is no header. "A:
// 1\r\n\r\nB: 2" gives two lines: the cuts start at 0, 6 and 8, and the one at 6 is empty. The
// last line needs no CRLF; start then passes the end of the text and the loop stops.
std::vector<std::string> SplitHeaderBlock(const std::u16string& block) {
  std::vector<std::string> lines;
  const std::string utf8 = linux_text::ToUtf8Lenient(block);
  std::size_t start = 0;
  while (start < utf8.size()) {
    std::size_t end = utf8.find("\r\n", start);
    if (end == std::string::npos) {
      end = utf8.size();
    }
    if (end > start) {
      lines.push_back(utf8.substr(start, end - start));
    }
    start = end + 2;
  }
  return lines;
}

// Only the header lines the caller gives go out: the library's own Accept,
// Content-Type and Expect defaults are switched off, as the platform sends none.
bool BuildHeaderList(const HttpRequest& request, HeaderList& list) {
  std::vector<std::string> lines = SplitHeaderBlock(request.headers);
  if (!HasHeader(lines, "accept")) {
    lines.emplace_back("Accept:");
  }
  if (!HasHeader(lines, "content-type")) {
    lines.emplace_back("Content-Type:");
  }
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* next = Lib().slistAppend(list.get(), line.c_str());
    if (next == nullptr) {
      return false;
    }
    static_cast<void>(list.release());
    list.reset(next);
  }
  return true;
}

struct Progress {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  bool bodyTooLarge = false;
  long lastStatus = 0;
  bool headersDone = false;
  std::vector<curl_socket_t> sockets;  // connection sockets this request opened
  curl_off_t connectedAtUs = -1;       // transfer time when TCP was first seen up
};

// Called once per header line, status lines and the closing blank line included. "HTTP/1.1 200 OK"
// has its space at index 8, and strtol reads 200 from there. A 100 followed by a 200 leaves
// headersDone false after the first block and true after the second. A status that cannot be read
// counts as 0 and is treated as final. Returning anything but n would abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const std::size_t n = size * count;
  const std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // Each status line opens a new header block (after an interim answer).
    progress->headersDone = false;
    const std::size_t space = line.find(' ');
    progress->lastStatus =
        space == std::string::npos ? 0 : std::strtol(line.c_str() + space, nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // Interim (1xx) answers are followed by the real one.
    if (progress->lastStatus >= 200 || progress->lastStatus == 0) {
      progress->headersDone = true;
    }
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const std::size_t n = size * count;
  // The subtraction cannot wrap, because the body never grows past the limit. With a limit of 10
  // and 8 bytes held, a chunk of 2 is taken and a chunk of 3 is refused whole.
  if (n > config::kHttpMaxBodyBytes - progress->body->size()) {
    progress->bodyTooLarge = true;
    return 0;  // stops the transfer
  }
  progress->body->append(data, n);
  return n;
}

int OnSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    static_cast<Progress*>(user)->sockets.push_back(fd);
    const std::lock_guard<std::mutex> lock(gOpenSocketsMutex);
    gOpenSockets.push_back(fd);
  }
  return CURL_SOCKOPT_OK;
}

int OnSocketClose(void* /*user*/, curl_socket_t fd) {
  {
    const std::lock_guard<std::mutex> lock(gOpenSocketsMutex);
    gOpenSockets.erase(std::remove(gOpenSockets.begin(), gOpenSockets.end(), fd),
                       gOpenSockets.end());
  }
  return ::close(fd);
}

bool AnySocketConnected(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t fd : sockets) {
    if (!SocketOpen(fd)) {
      continue;  // closed meanwhile; the number may belong to another file now
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      return true;
    }
  }
  return false;
}

// The platform stops a send that makes no progress after its send limit; the
// library's connect limit would otherwise cover a stalled TLS handshake. The
// library's own connect time is only set once TLS is up, hence the sockets.
int OnTransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* progress = static_cast<Progress*>(user);
  curl_off_t handshakeUs = 0;
  curl_off_t totalUs = 0;
  if (Lib().easyGetinfo(progress->easy, CURLINFO_APPCONNECT_TIME_T, &handshakeUs) != CURLE_OK ||
      Lib().easyGetinfo(progress->easy, CURLINFO_TOTAL_TIME_T, &totalUs) != CURLE_OK ||
      handshakeUs > 0) {
    return 0;
  }
  if (progress->connectedAtUs < 0) {
    if (AnySocketConnected(progress->sockets)) {
      progress->connectedAtUs = totalUs;
    }
    return 0;
  }
  const curl_off_t limitUs = static_cast<curl_off_t>(config::kHttpSendTimeoutMs) * 1000;
  return totalUs - progress->connectedAtUs >= limitUs ? 1 : 0;
}

// The default also receives the write error that OnBody causes by refusing a chunk; Exchange
// replaces that result when bodyTooLarge is set.
std::uint32_t MapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kErrorWinHttpUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
      return kErrorWinHttpInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return kErrorWinHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kErrorWinHttpCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // only the handshake limit aborts
      return kErrorWinHttpTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kErrorWinHttpSecureFailure;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return kErrorWinHttpInvalidServerResponse;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kErrorWinHttpConnectionError;
    case CURLE_OUT_OF_MEMORY:
      return kErrorNotEnoughMemory;
    default:
      return kErrorWinHttpInternalError;
  }
}

// Which step of the platform's sequence a failed transfer corresponds to.
// gotResponse: the server (not a proxy) sent a status line.
HttpStep FailedStep(CURLcode code, const Progress& progress, bool gotResponse, bool requestSent,
                    const HttpRequest& request) {
  // Once a status line has come, the progress of the headers decides and the library's code no
  // longer matters: a timeout in the middle of the body is a read failure, one between status line
  // and blank line a receive failure.
  if (gotResponse) {
    return progress.headersDone ? HttpStep::kReadData : HttpStep::kReceive;
  }
  switch (code) {
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpStep::kReceive;
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
      // The same code means different steps: a timeout before any request byte went out belongs to
      // sending, which also covers connect and TLS, and one after that to waiting for the answer.
      return requestSent ? HttpStep::kReceive : HttpStep::kSend;
    case CURLE_SEND_ERROR:
      return requestSent && request.bodyMode == HttpBodyMode::kWriteAfterSend &&
                     !request.body.empty()
                 ? HttpStep::kWrite
                 : HttpStep::kSend;
    default:
      return HttpStep::kSend;
  }
}

template <class T>
bool Set(CURL* easy, CURLoption option, T value) {
  return Lib().easySetopt(easy, option, value) == CURLE_OK;
}

bool ApplyTransportOptions(CURL* easy, const HttpRequest& request, const std::string& caFile) {
  // Together with the limit of 1 byte per second, this ends a transfer that has stalled for the
  // receive timeout. The option takes whole seconds, so the division drops the rest: 1500 ms would
  // become 1, and anything under 1000 ms would become 0, which turns the check off.
  const long lowSpeedSeconds = static_cast<long>(config::kHttpReceiveTimeoutMs / 1000);
  // A proxy's CONNECT answer must not pass for the server's.
  bool ok =
      Set(easy, CURLOPT_NOSIGNAL, 1L) && Set(easy, CURLOPT_PROTOCOLS_STR, "https") &&
      Set(easy, CURLOPT_FOLLOWLOCATION, 0L) && Set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
      Set(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
      Set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && Set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
      Set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config::kHttpConnectTimeoutMs)) &&
      Set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) && Set(easy, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
  // This replaces the library's default CA bundle; the system roots stay trusted
  // through its default CA directory, which is left as built.
  if (ok && !caFile.empty()) {
    ok = Set(easy, CURLOPT_CAINFO, caFile.c_str());
  }
  // The library reads the proxy environment by default; "" means direct.
  if (ok && request.proxy == HttpProxyMode::kNone) {
    ok = Set(easy, CURLOPT_PROXY, "");
  }
  return ok;
}

// Without a body, a verb other than GET only replaces the word in the request line. With a body,
// the library does not copy the data, so request.body must stay unchanged until the transfer ends.
// The explicit size lets the body hold zero bytes.
bool ApplyBody(CURL* easy, const HttpRequest& request, const std::string& verb) {
  if (request.bodyMode == HttpBodyMode::kNone) {
    return verb == "GET" ? Set(easy, CURLOPT_HTTPGET, 1L)
                         : Set(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  // POSTFIELDS sends the whole body with its length, also for PUT (custom verb).
  bool ok = Set(easy, CURLOPT_POST, 1L) &&
            Set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) &&
            Set(easy, CURLOPT_POSTFIELDS, request.body.data());
  if (ok && verb != "POST") {
    ok = Set(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  return ok;
}

class CurlHttp final : public HttpPort {
 public:
  void Exchange(const HttpRequest& request, HttpExchange& out) override {
    out = HttpExchange{};
    if (LoadCurlLibrary() == nullptr) {
      Fail(out, HttpStep::kOpenSession, kErrorWinHttpInternalError);
      return;
    }
    UrlHandle url;
    if (!CrackUrl(request.url, url, out)) {
      out.failedStep = HttpStep::kCrackUrl;
      return;
    }
    if (!EnsureCurlGlobalInit()) {
      Fail(out, HttpStep::kOpenSession, kErrorWinHttpInternalError);
      return;
    }
    // Outlives the handle, whose clean-up may still call back into it.
    Progress progress;
    EasyHandle easy(Lib().easyInit());
    if (!easy) {
      Fail(out, HttpStep::kOpenSession, kErrorNotEnoughMemory);
      return;
    }
    const std::string verb = linux_text::ToUtf8Lenient(request.verb);
    const std::string userAgent = linux_text::ToUtf8Lenient(request.userAgent);
    const std::string caFile = linux_text::ToUtf8Lenient(request.extraCaFile);
    progress.easy = easy.get();
    progress.body = &out.body;
    if (!Set(easy.get(), CURLOPT_CURLU, url.get()) ||
        !Set(easy.get(), CURLOPT_USERAGENT, userAgent.c_str()) ||
        !ApplyTransportOptions(easy.get(), request, caFile)) {
      Fail(out, HttpStep::kOpenSession, kErrorWinHttpInternalError);
      return;
    }
    if (!ApplyBody(easy.get(), request, verb) ||
        !Set(easy.get(), CURLOPT_HEADERFUNCTION, &OnHeader) ||
        !Set(easy.get(), CURLOPT_HEADERDATA, &progress) ||
        !Set(easy.get(), CURLOPT_WRITEFUNCTION, &OnBody) ||
        !Set(easy.get(), CURLOPT_WRITEDATA, &progress) ||
        !Set(easy.get(), CURLOPT_XFERINFOFUNCTION, &OnTransferProgress) ||
        !Set(easy.get(), CURLOPT_XFERINFODATA, &progress) ||
        !Set(easy.get(), CURLOPT_NOPROGRESS, 0L) ||
        !Set(easy.get(), CURLOPT_SOCKOPTFUNCTION, &OnSocketOpened) ||
        !Set(easy.get(), CURLOPT_SOCKOPTDATA, &progress) ||
        !Set(easy.get(), CURLOPT_CLOSESOCKETFUNCTION, &OnSocketClose) ||
        !Set(easy.get(), CURLOPT_CLOSESOCKETDATA, nullptr) ||
        (gCurlShare != nullptr && !Set(easy.get(), CURLOPT_SHARE, gCurlShare))) {
      Fail(out, HttpStep::kOpenRequest, kErrorWinHttpInternalError);
      return;
    }
    if (request.beforeHeaders) {
      request.beforeHeaders();
    }
    HeaderList headers;
    if (!BuildHeaderList(request, headers) || !Set(easy.get(), CURLOPT_HTTPHEADER, headers.get())) {
      Fail(out,
           request.headerMode == HttpHeaderMode::kAddBeforeSend ? HttpStep::kAddHeaders
                                                                : HttpStep::kSend,
           kErrorNotEnoughMemory);
      return;
    }

    CURLcode code = CURLE_OK;
    {
      const ScopedServiceTrafficTag tag;
      code = Lib().easyPerform(easy.get());
    }
    long status = 0;
    const bool gotResponse =
        Lib().easyGetinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0;
    if (gotResponse && progress.headersDone) {
      out.status = static_cast<std::uint32_t>(status);
    }
    if (code == CURLE_OK) {
      return;
    }
    long requestSize = 0;
    const bool requestSent =
        Lib().easyGetinfo(easy.get(), CURLINFO_REQUEST_SIZE, &requestSize) == CURLE_OK &&
        requestSize > 0;
    out.failedStep = FailedStep(code, progress, gotResponse, requestSent, request);
    out.error = MapCurlCode(code);
    if (progress.bodyTooLarge) {
      out.failedStep = HttpStep::kReadData;
      out.error = kErrorNotEnoughMemory;
      out.bodyTooLarge = true;
      out.body.clear();
      out.body.shrink_to_fit();
    }
    if (out.failedStep != HttpStep::kReadData) {
      out.status = 0;
      out.body.clear();
    }
  }

 private:
  static void Fail(HttpExchange& out, HttpStep step, std::uint32_t code) {
    out.failedStep = step;
    out.error = code;
  }
};

}  // namespace

// The shared port has no fields. Each Exchange builds its own handle and Progress, so calls have
// only the one-time library initialisation in common, and no connection is kept from one call to
// the next.
HttpPort& NativeHttp() {
  static CurlHttp port;
  return port;
}

}  // namespace veltvpn::platform
