#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/limits.h"

namespace veltvpn::platform {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Closes the handle on every path that opened it.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() {
    if (h_ != nullptr) {
      WinHttpCloseHandle(h_);
    }
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

void Fail(HttpExchange& out, HttpStep step, std::uint32_t code) {
  out.failedStep = step;
  out.error = code;
}

// Must run before another system call can replace the thread's last error.
void Fail(HttpExchange& out, HttpStep step) {
  Fail(out, step, static_cast<std::uint32_t>(GetLastError()));
}

// Grows the body by what is available until nothing is left, a read gives
// nothing, or asking or reading fails; the bytes read so far stay.
void ReadBody(HINTERNET request, HttpExchange& out) {
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      Fail(out, HttpStep::kQueryDataAvailable);
      return;
    }
    if (available == 0) {
      return;
    }
    const std::size_t old = out.body.size();
    // Subtracting avoids an overflow in old + available, and old never exceeds the limit. With a
    // limit of 100 and 90 bytes held, 20 more are refused because 20 > 10.
    if (available > config::kHttpMaxBodyBytes - old) {
      Fail(out, HttpStep::kReadData, kErrorNotEnoughMemory);
      out.bodyTooLarge = true;
      // Unlike the other failures, this one drops the bytes already read.
      out.body.clear();
      out.body.shrink_to_fit();
      return;
    }
    out.body.resize(old + available);
    DWORD read = 0;
    if (!WinHttpReadData(request, out.body.data() + old, available, &read)) {
      out.body.resize(old);
      Fail(out, HttpStep::kReadData);
      return;
    }
    // A read may deliver less than was announced, so the unused tail is cut off.
    out.body.resize(old + read);
    if (read == 0) {
      return;
    }
  }
}

struct CrackedUrl {
  wchar_t host[kHttpHostBufferUnits] = {};
  INTERNET_PORT port = 0;
  std::u16string target;  // path with query
};

// Splits the URL with the two fixed buffers. The query is asked for on its own,
// as the path part is not documented to carry it, and rejoined within the path
// buffer's limit; the fragment is never sent. Only https is accepted.
bool CrackUrl(const std::u16string& text, CrackedUrl& url, HttpExchange& out) {
  wchar_t path[kHttpPathBufferUnits] = {};
  wchar_t extra[kHttpPathBufferUnits] = {};
  URL_COMPONENTS parts{};
  // A buffer with its capacity asks for a copy of that part. On return the length holds the units
  // copied, without the terminating zero; a part that does not fit fails the call.
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = url.host;
  parts.dwHostNameLength = static_cast<DWORD>(kHttpHostBufferUnits);
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = static_cast<DWORD>(kHttpPathBufferUnits);
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = static_cast<DWORD>(kHttpPathBufferUnits);
  if (!WinHttpCrackUrl(W(text), 0, 0, &parts)) {
    out.error = static_cast<std::uint32_t>(GetLastError());
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) {
    out.error = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    return false;
  }
  std::u16string target(reinterpret_cast<const char16_t*>(path), parts.dwUrlPathLength);
  std::u16string query(reinterpret_cast<const char16_t*>(extra), parts.dwExtraInfoLength);
  // Without a fragment find gives npos, which min turns into the size, so nothing is erased.
  // "?a=1#top" becomes "?a=1".
  query.erase(std::min(query.find(u'#'), query.size()));
  // A path that already carries its query must not get it twice.
  if (target.find(u'?') == std::u16string::npos) {
    target += query;
  }
  if (target.size() >= kHttpPathBufferUnits) {
    out.error = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  url.port = parts.nPort;
  url.target = std::move(target);
  // Filled in before any network access, so the caller can tell where the request was going even
  // when a later step fails.
  out.host = reinterpret_cast<const char16_t*>(url.host);
  out.port = url.port;
  out.path = url.target;
  return true;
}

// One session per user agent and proxy mode for the life of the process:
// WinHTTP pools connections per session, so the control-plane calls of a
// connect reuse one TLS connection instead of a handshake each. Session handles
// may be used by several threads at once.
class SessionCache {
 public:
  HINTERNET Get(const std::u16string& userAgent, DWORD access) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(userAgent, access);
    const auto found = sessions_.find(key);
    if (found != sessions_.end()) {
      return found->second->get();
    }
    auto session =
        std::make_unique<InternetHandle>(WinHttpOpen(W(userAgent), access, nullptr, nullptr, 0));
    if (!*session) {
      return nullptr;
    }
    HINTERNET handle = session->get();
    sessions_.emplace(key, std::move(session));
    return handle;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::u16string, DWORD>, std::unique_ptr<InternetHandle>> sessions_;
};

class WinHttp final : public HttpPort {
 public:
  void Exchange(const HttpRequest& request, HttpExchange& out) override {
    out = HttpExchange{};

    CrackedUrl url;
    if (!CrackUrl(request.url, url, out)) {
      out.failedStep = HttpStep::kCrackUrl;
      return;
    }

    const DWORD access = request.proxy == HttpProxyMode::kNone ? WINHTTP_ACCESS_TYPE_NO_PROXY
                                                               : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    HINTERNET session = sessions_.Get(request.userAgent, access);
    if (session == nullptr) {
      Fail(out, HttpStep::kOpenSession);
      return;
    }
    InternetHandle connection(WinHttpConnect(session, url.host, url.port, 0));
    if (!connection) {
      Fail(out, HttpStep::kConnect);
      return;
    }
    InternetHandle req(WinHttpOpenRequest(connection.get(), W(request.verb), W(url.target), nullptr,
                                          nullptr, nullptr, WINHTTP_FLAG_SECURE));
    // A redirect would replay the token (and on 307/308 the body) to its target.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!req ||
        !WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
      Fail(out, HttpStep::kOpenRequest);
      return;
    }
    if (request.beforeHeaders) {
      request.beforeHeaders();
    }
    if (request.body.size() > MAXDWORD) {
      Fail(out, HttpStep::kSend, ERROR_INVALID_PARAMETER);
      return;
    }
    const auto bodyLength = static_cast<DWORD>(request.body.size());

    const bool addFirst = request.headerMode == HttpHeaderMode::kAddBeforeSend;
    if (addFirst &&
        !WinHttpAddRequestHeaders(req.get(), W(request.headers), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      Fail(out, HttpStep::kAddHeaders);
      return;
    }
    const wchar_t* sendHeaders = addFirst ? nullptr : W(request.headers);
    const DWORD sendHeadersLength = addFirst ? 0 : static_cast<DWORD>(-1L);
    const bool dataWithSend = request.bodyMode == HttpBodyMode::kWithSend && bodyLength > 0;
    LPVOID data = dataWithSend ? const_cast<char*>(request.body.data()) : nullptr;
    const DWORD dataLength = dataWithSend ? bodyLength : 0;
    const DWORD totalLength = request.bodyMode == HttpBodyMode::kNone ? 0 : bodyLength;
    if (!WinHttpSendRequest(req.get(), sendHeaders, sendHeadersLength, data, dataLength,
                            totalLength, 0)) {
      Fail(out, HttpStep::kSend);
      return;
    }
    if (request.bodyMode == HttpBodyMode::kWriteAfterSend && bodyLength > 0) {
      DWORD written = 0;
      if (!WinHttpWriteData(req.get(), request.body.data(), bodyLength, &written)) {
        Fail(out, HttpStep::kWrite);
        return;
      }
      if (written != bodyLength) {
        Fail(out, HttpStep::kWrite, ERROR_WRITE_FAULT);
        return;
      }
    }
    if (!WinHttpReceiveResponse(req.get(), nullptr)) {
      Fail(out, HttpStep::kReceive);
      return;
    }
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            nullptr, &status, &statusSize, nullptr)) {
      out.status = status;
    }
    ReadBody(req.get(), out);
  }

 private:
  SessionCache sessions_;
};

}  // namespace

HttpPort& NativeHttp() {
  static WinHttp port;
  return port;
}

}  // namespace veltvpn::platform
