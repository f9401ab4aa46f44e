/*
 * Runs an HTTPS listener on loopback that answers API calls from a ControlPlaneState, records them
 * and can be told to misbehave for a chosen method and path. The stream of a connection copies the
 * decrypted bytes into a Connection, which the handler reaches through a thread-local pointer to
 * recover the target and headers as they were sent. Requests under "/_admin/" need the token and
 * bypass both record and faults; the others are recorded, matched against the faults and then
 * passed to the state unless a fault has settled the answer. One mutex guards records and faults.
 * Bind has to succeed before Serve, and Stop also ends stalls in progress.
 */
#include "cp_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

#include "json_value.h"

namespace veltvpn::testcp {
namespace {

constexpr int kIoTimeoutMs = 10000;
constexpr int kMaxDelayMs = 20000;
constexpr std::size_t kMaxHugeBytes = 256u * 1024u * 1024u;
// A stalled answer waits this long at most for the client to give up.
constexpr int kMaxStallMs = 120000;
// What a mid-body stall announces beyond the bytes it sends.
constexpr std::size_t kStallMissingBytes = 1024;

// What one connection has read so far: the exact bytes, to recover the header
// order the parsed request no longer has.
struct Connection {
  int sock = -1;
  std::string raw;
  // Once set, the stream refuses writes and the connection ends without a TLS close, so the client
  // sees a broken connection instead of an answer.
  bool drop = false;
};

// The handler runs inside process_request on the connection's own thread, so it finds its bytes
// and drop flag here. It points at a stack object and is reset before that object goes away.
thread_local Connection* tConnection = nullptr;

// An error or hang-up on the socket also counts as ready; the SSL call that follows then reports
// it. A time-out and a failed poll both give false.
bool WaitFor(int sock, short events) {
  pollfd p{sock, events, 0};
  return ::poll(&p, 1, kIoTimeoutMs) > 0;
}

class RecordingStream final : public httplib::Stream {
 public:
  RecordingStream(SSL* ssl, int sock, Connection& conn) : ssl_(ssl), sock_(sock), conn_(conn) {}

  // Bytes that TLS has already decrypted no longer make the socket readable. Without asking
  // SSL_pending first, poll could wait ten seconds for data that is already here.
  bool is_readable() const override { return SSL_pending(ssl_) > 0 || WaitFor(sock_, POLLIN); }
  bool is_writable() const override { return !conn_.drop && WaitFor(sock_, POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (SSL_pending(ssl_) == 0 && !WaitFor(sock_, POLLIN)) {
      return -1;
    }
    const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (n <= 0) {
      return -1;
    }
    conn_.raw.append(ptr, static_cast<std::size_t>(n));
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The drop flag is tested first, so a dropped answer fails at once instead of waiting for the
    // socket.
    if (conn_.drop || !WaitFor(sock_, POLLOUT)) {
      return -1;
    }
    const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    return n > 0 ? n : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  void Address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    char text[INET_ADDRSTRLEN] = {};
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) != nullptr) {
      ip = text;
      port = ntohs(addr.sin_port);
    }
  }

  SSL* ssl_;
  int sock_;
  Connection& conn_;
};

// How long a kept connection may stay idle, and how many requests it serves.
constexpr int kKeepAliveIdleMs = 2000;
constexpr int kKeepAliveMaxRequests = 100;

// One request per connection (or, kept alive, up to kKeepAliveMaxRequests), over
// a stream that records what it reads, anew for each request.
class TlsServer final : public httplib::SSLServer {
 public:
  TlsServer(const char* cert, const char* key, bool keepAlive)
      : httplib::SSLServer(cert, key), keepAlive_(keepAlive) {}

 private:
  // Takes over the whole life of an accepted socket: handshake, requests, close. The result is
  // that of the last request processed, or false when the handshake failed.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    // SSL_accept works on the socket directly, without WaitFor, so these time-outs are what bounds
    // a client that connects and then says nothing.
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // An answer goes out in several writes; on a kept connection Nagle would hold
    // the later ones for the client's delayed ACK (40 ms a request).
    const int noDelay = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    SSL* ssl = SSL_new(ssl_context());
    if (ssl != nullptr) {
      if (SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
        Connection conn;
        conn.sock = sock;
        RecordingStream stream(ssl, sock, conn);
        tConnection = &conn;
        bool closed = false;
        const int limit = keepAlive_ ? kKeepAliveMaxRequests : 1;
        for (int served = 0; served < limit && !closed && !conn.drop; ++served) {
          if (served > 0) {
            // From the second request on, the client has 2 s to begin. Data left in the TLS buffer
            // counts as a begun request, since poll would not see it.
            pollfd p{sock, POLLIN, 0};
            if (SSL_pending(ssl) == 0 && ::poll(&p, 1, kKeepAliveIdleMs) <= 0) {
              break;
            }
          }
          // ParseHead takes the first head it finds, so without this the second request would be
          // recorded with the target and headers of the first.
          conn.raw.clear();
          // The second argument tells the library that this is the last request: at once when
          // limit is 1, at served == 99 when it is 100. The library sets closed when the
          // connection is not to be reused.
          ok = process_request(stream, served + 1 == limit, closed,
                               [ssl](httplib::Request& req) { req.ssl = ssl; });
          if (!ok) {
            break;
          }
        }
        tConnection = nullptr;
        if (!conn.drop) {
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool keepAlive_;
};

// The target is the text of the request line, still percent-encoded, and path is its part before
// '?'. Headers are a list of pairs so that order and repeated names survive.
struct Record {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// kSlow delays the real answer; the other kinds replace it. kStall holds back the whole answer,
// while kStallBody sends the head and part of the body first.
enum class FaultKind { kStatus, kMalformed, kHuge, kSlow, kDrop, kStall, kStallBody };

struct Fault {
  std::string method;
  std::string path;
  FaultKind kind = FaultKind::kStatus;
  int status = 500;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t hugeBytes = 0;
  int delayMs = 0;
  int remaining = 0;  // 0: until cleared
};

// Request line and header lines of the first request in raw.
void ParseHead(const std::string& raw, std::string& target,
               std::vector<std::pair<std::string, std::string>>& headers) {
  // Cutting before the blank line also drops the last header's line end, which is how the loop
  // below recognizes the last line. Body bytes in raw are left out.
  const std::size_t end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, end);
  std::size_t pos = head.find("\r\n");
  const std::string requestLine = head.substr(0, pos);
  // The first and the last space enclose the target: in "GET /v1/x?y=1 HTTP/1.1" they are at 3 and
  // 13, which leaves the 9 characters "/v1/x?y=1". A line with fewer than two spaces leaves target
  // untouched.
  const std::size_t s1 = requestLine.find(' ');
  const std::size_t s2 = requestLine.rfind(' ');
  if (s1 != std::string::npos && s2 > s1) {
    target = requestLine.substr(s1 + 1, s2 - s1 - 1);
  }
  // Here pos is at the line end before the next header. It is moved on before the line is
  // examined, so skipping a line without a colon cannot loop forever.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string line =
        head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    // Leading blanks of the value go; the name's spelling and trailing blanks stay as sent.
    std::size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) {
      ++v;
    }
    headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  std::size_t a = 0;
  std::size_t b = 0;
  while (a <= pattern.size() && b <= path.size()) {
    // With no further slash, find gives npos and min turns that into the end of the string.
    const std::size_t ae = std::min(pattern.find('/', a), pattern.size());
    const std::size_t be = std::min(path.find('/', b), path.size());
    const std::string seg = pattern.substr(a, ae - a);
    if (seg != "*" && seg != path.substr(b, be - b)) {
      return false;
    }
    if (ae == pattern.size() || be == path.size()) {
      return ae == pattern.size() && be == path.size();
    }
    a = ae + 1;
    b = be + 1;
  }
  return false;
}

// Until the peer closes or sends anything (a TLS alert), the server stops, or
// the limit passes.
void WaitForPeerToGiveUp(int sock, const std::atomic<bool>& stopping) {
  // Waiting in slices of 100 ms lets a stop be noticed soon; 1200 slices make up the limit.
  for (int waited = 0; waited < kMaxStallMs && !stopping.load(); waited += 100) {
    pollfd p{sock, POLLIN | POLLRDHUP, 0};
    // A failed poll ends the wait as well. Nothing is read from the socket here.
    if (::poll(&p, 1, 100) != 0) {
      return;
    }
  }
}

// An absent list is valid and adds nothing. On false, out may already hold the pairs before the
// bad one, so the caller has to discard it.
bool ParseHeaderPairs(const JsonValue* list,
                      std::vector<std::pair<std::string, std::string>>& out) {
  if (list == nullptr) {
    return true;
  }
  if (list->type != JsonValue::Type::kArray) {
    return false;
  }
  for (const JsonValue& pair : list->items) {
    if (pair.items.size() != 2 || pair.items[0].type != JsonValue::Type::kString ||
        pair.items[1].type != JsonValue::Type::kString || pair.items[0].text.empty()) {
      return false;
    }
    out.emplace_back(pair.items[0].text, pair.items[1].text);
  }
  return true;
}

// The body goes out as Base64 because it may hold bytes that JSON text cannot carry.
std::string RecordJson(const Record& r) {
  std::string out = "{\"method\":" + JsonQuote(r.method) + ",\"target\":" + JsonQuote(r.target) +
                    ",\"path\":" + JsonQuote(r.path) + ",\"headers\":[";
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    out += (i == 0 ? "[" : ",[") + JsonQuote(r.headers[i].first) + "," +
           JsonQuote(r.headers[i].second) + "]";
  }
  return out + "],\"body_base64\":" + JsonQuote(Base64Encode(r.body)) + "}";
}

}  // namespace

class ControlPlaneServer::Impl {
 public:
  explicit Impl(const ServerOptions& options)
      : options_(options),
        server_(options.certFile.c_str(), options.keyFile.c_str(), options.keepAlive),
        state_(options.settings) {
    state_.SetWireGuard(options.wireGuard);
    // The lambda keeps a pointer to this object, which stays at one heap address behind impl_.
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
    };
    // The pattern leaves routing to Handle. A method not registered here, such as PATCH, is
    // answered by the library and leaves no record.
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("{\"error\":\"internal\"}", "application/json");
        });
  }

  // Gives -1 when the certificate or key did not load or the port cannot be bound. With port 0 the
  // system picks a free one, and its number is returned.
  int Bind() {
    if (!server_.is_valid()) {
      return -1;
    }
    if (options_.port > 0) {
      return server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
    }
    return server_.bind_to_any_port("127.0.0.1");
  }

  void Serve() { server_.listen_after_bind(); }
  void Stop() {
    // Set before stop() because Serve returns after the worker threads have finished, and a
    // stalled handler would otherwise hold one for up to two minutes.
    stopping_ = true;
    server_.stop();
  }
  ControlPlaneState& state() { return state_; }

 private:
  void Handle(const httplib::Request& req, httplib::Response& res) {
    Record record;
    record.method = req.method;
    record.body = req.body;
    // The library's request has its path decoded and its headers in a map, so both are taken from
    // the recorded bytes instead.
    if (tConnection != nullptr) {
      ParseHead(tConnection->raw, record.target, record.headers);
    }
    const std::size_t q = record.target.find('?');
    record.path = record.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : record.target.substr(q + 1);

    // Handled before recording and fault matching, so a broad fault pattern cannot cut a test off
    // from the calls that clear it.
    if (record.path.rfind("/_admin/", 0) == 0) {
      if (req.get_header_value("X-Admin-Token") != options_.adminToken) {
        res.status = 403;
        res.set_content("{\"error\":\"forbidden\"}", "application/json");
        return;
      }
      const ApiResponse answer = Admin(ApiRequest{req.method, record.path, query, "", req.body});
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
      return;
    }

    std::optional<Fault> fault;
    {
      // The fault is copied out so that the lock is free again before a delay or stall; holding it
      // would block the other requests meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
      for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->method == req.method && PathMatches(it->path, record.path)) {
          fault = *it;
          // With a count of 2 the first match leaves 1, the second reaches 0 and removes the
          // fault, and the third request gets the real answer. The loop must end after erase,
          // which invalidates the iterator.
          if (it->remaining > 0 && --it->remaining == 0) {
            faults_.erase(it);
          }
          break;
        }
      }
    }
    if (fault.has_value()) {
      // Set ahead of the switch, so a slowed real answer carries them too.
      for (const auto& [name, value] : fault->headers) {
        res.set_header(name, value);
      }
      switch (fault->kind) {
        case FaultKind::kDrop:
          if (tConnection != nullptr) {
            tConnection->drop = true;
          }
          return;
        case FaultKind::kStall:
          if (tConnection != nullptr) {
            WaitForPeerToGiveUp(tConnection->sock, stopping_);
            // Set after the wait as well, so a client still listening at the limit gets no late
            // answer.
            tConnection->drop = true;
          }
          return;
        case FaultKind::kStallBody:
          StallMidBody(*fault, res);
          return;
        case FaultKind::kSlow:
          // Leaves the switch afterwards, so the state still produces the answer. Stop does not
          // interrupt this sleep; the cap bounds it.
          std::this_thread::sleep_for(
              std::chrono::milliseconds(std::min(fault->delayMs, kMaxDelayMs)));
          break;
        case FaultKind::kStatus:
          res.status = fault->status;
          res.set_content(fault->body, "application/json");
          return;
        case FaultKind::kMalformed:
          // The status defaults to 500, so a malformed success has to ask for 200.
          res.status = fault->status;
          res.set_content("{\"access_token\":\"unterminated", "application/json");
          return;
        case FaultKind::kHuge:
          res.status = fault->status;
          // Well-formed JSON of hugeBytes plus 10 characters.
          res.set_content("{\"pad\":\"" + std::string(fault->hugeBytes, 'x') + "\"}",
                          "application/json");
          return;
      }
    }
    const ApiResponse answer = state_.HandleApi(ApiRequest{
        req.method, record.path, query, req.get_header_value("Authorization"), req.body});
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  }

  // The status line, the headers and the fault's body go out, then nothing
  // more of the length announced.
  void StallMidBody(const Fault& fault, httplib::Response& res) {
    res.status = fault.status;
    if (tConnection == nullptr) {
      return;
    }
    const int sock = tConnection->sock;
    const std::string part = fault.body;
    // A 10-byte part is announced as 1034 bytes. The library calls the provider after Handle has
    // returned, when its fault is gone, hence the captures by value.
    res.set_content_provider(
        part.size() + kStallMissingBytes, "application/json",
        [this, sock, part](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0 && !part.empty()) {
            sink.write(part.data(), part.size());
          }
          WaitForPeerToGiveUp(sock, stopping_);
          if (tConnection != nullptr) {
            tConnection->drop = true;
          }
          // Makes the library abandon the body instead of asking for the missing bytes.
          return false;
        });
  }

  // The method is not examined here. Each branch takes the lock for itself, because SetFault locks
  // too and std::mutex is not recursive.
  ApiResponse Admin(const ApiRequest& request) {
    if (request.path == "/_admin/health") {
      return ApiResponse{200, "{\"ok\":true}"};
    }
    if (request.path == "/_admin/requests") {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string out = "{\"requests\":[";
      for (std::size_t i = 0; i < records_.size(); ++i) {
        out += (i == 0 ? "" : ",") + RecordJson(records_[i]);
      }
      return ApiResponse{200, out + "]}"};
    }
    if (request.path == "/_admin/requests/clear") {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.clear();
      return ApiResponse{200, "{\"ok\":true}"};
    }
    if (request.path == "/_admin/faults/clear") {
      std::lock_guard<std::mutex> lock(mutex_);
      faults_.clear();
      return ApiResponse{200, "{\"ok\":true}"};
    }
    if (request.path == "/_admin/faults") {
      return SetFault(request.body);
    }
    return state_.HandleAdmin(request);
  }

  // The fault is built and checked in full before the list is touched, so a refused request leaves
  // the existing faults as they were.
  ApiResponse SetFault(const std::string& text) {
    JsonValue body;
    if (!ParseJson(text, body) || body.type != JsonValue::Type::kObject) {
      return ApiResponse{400, "{\"error\":\"bad_request\"}"};
    }
    Fault f;
    f.method = body.String("method");
    f.path = body.String("path");
    const std::string kind = body.String("kind");
    if (kind == "status") {
      f.kind = FaultKind::kStatus;
    } else if (kind == "malformed") {
      f.kind = FaultKind::kMalformed;
    } else if (kind == "huge") {
      f.kind = FaultKind::kHuge;
    } else if (kind == "slow") {
      f.kind = FaultKind::kSlow;
    } else if (kind == "drop") {
      f.kind = FaultKind::kDrop;
    } else if (kind == "stall") {
      f.kind = FaultKind::kStall;
    } else if (kind == "stall_body") {
      f.kind = FaultKind::kStallBody;
    } else {
      return ApiResponse{400, "{\"error\":\"bad_request\",\"detail\":\"unknown kind\"}"};
    }
    // A value of another type counts as absent: "status":"404" as a string gives 500.
    const auto number = [&body](const char* key, double fallback) {
      const JsonValue* v = body.Find(key);
      return v != nullptr && v->type == JsonValue::Type::kNumber ? v->number : fallback;
    };
    f.status = static_cast<int>(number("status", 500));
    f.hugeBytes =
        std::min(static_cast<std::size_t>(number("huge_bytes", 8.0 * 1024 * 1024)), kMaxHugeBytes);
    f.delayMs = static_cast<int>(number("delay_ms", 0));
    f.remaining = static_cast<int>(number("count", 0));
    if (!Base64Decode(body.String("body_base64"), f.body)) {
      return ApiResponse{400, "{\"error\":\"bad_request\",\"detail\":\"body_base64\"}"};
    }
    if (!ParseHeaderPairs(body.Find("headers"), f.headers)) {
      return ApiResponse{400, "{\"error\":\"bad_request\",\"detail\":\"headers\"}"};
    }
    if (f.method.empty() || f.path.empty() || f.status < 100 || f.status > 599) {
      return ApiResponse{400, "{\"error\":\"bad_request\",\"detail\":\"method, path and status\"}"};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.erase(
        std::remove_if(faults_.begin(), faults_.end(),
                       [&f](const Fault& g) { return g.method == f.method && g.path == f.path; }),
        faults_.end());
    faults_.push_back(std::move(f));
    return ApiResponse{200, "{\"ok\":true}"};
  }

  ServerOptions options_;
  // Atomic because Stop runs on a different thread from the handlers that poll it.
  std::atomic<bool> stopping_{false};
  TlsServer server_;
  ControlPlaneState state_;
  // Guards records_ and faults_, which handlers on several threads share.
  std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<Fault> faults_;
};

ControlPlaneServer::ControlPlaneServer(const ServerOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
ControlPlaneServer::~ControlPlaneServer() = default;
int ControlPlaneServer::Bind() { return impl_->Bind(); }
void ControlPlaneServer::Serve() { impl_->Serve(); }
void ControlPlaneServer::Stop() { impl_->Stop(); }
ControlPlaneState& ControlPlaneServer::state() { return impl_->state(); }

}  // namespace veltvpn::testcp
