// veltvpn-lab-tool: the small servers the lab's namespaces need.
//   dns ADDR NAME=IPV4[,NAME=IPV4...] LOGFILE
//       A DNS responder on ADDR:53/udp: an A answer for each NAME, an empty answer
//       (no error) for other types of a known name, NXDOMAIN for any other name.
//       Each question is appended to LOGFILE as "<qtype> <name>" so a test can see
//       what was asked before it calls a query a leak.
//   http ADDR PORT BYTES
//       Answers every request on ADDR:PORT/tcp with BYTES bytes of body.
//   notify SOCKET LOGFILE
//       Receives service-manager notifications on the unix datagram SOCKET (what a
//       daemon started with NOTIFY_SOCKET sends) and appends each to LOGFILE, one line.
//   leak V4 V6 INTERVAL_MS MAX_SECONDS
//       The dense leak probe: every INTERVAL_MS a TCP connect, UDP to ports 9, 53 and
//       51820, and an ICMP echo, to V4 and to V6; at the end it prints "rounds N".
// All run until SIGTERM or SIGINT (leak at most MAX_SECONDS).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "leak_sender.h"

// Shared with the leak sender.
volatile sig_atomic_t gStop = 0;

namespace {

// Only sets the flag, which is work a signal handler may do; the loops in RunDns, RunHttp,
// RunNotify and ServeOne test it and then leave in the normal way.
void OnStop(int /*sig*/) { gStop = 1; }

// Runs first in main, before a server opens its socket. SIGPIPE is ignored here too, so a client
// that hangs up early makes write in ServeOne return -1 instead of ending the process.
void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR on stop
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);
}

// Tries the text as IPv4 first and as IPv6 second, and sets length to the size of the matching
// structure, which bind needs. Host names are refused, since inet_pton takes numeric addresses
// only.
bool ParseAddress(const std::string& text, std::uint16_t port, sockaddr_storage& out,
                  socklen_t& length) {
  // Clears the whole storage so that fields not set below, such as the IPv6 scope and flow label,
  // are zero.
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Returns a bound descriptor that the caller must close, or -1 after printing the reason. Stream
// sockets still need listen, which RunHttp does.
int BoundSocket(const std::string& address, std::uint16_t port, int type) {
  sockaddr_storage where{};
  socklen_t length = 0;
  if (!ParseAddress(address, port, where, length)) {
    (void)std::fprintf(stderr, "veltvpn-lab-tool: bad address %s\n", address.c_str());
    return -1;
  }
  const int fd = socket(where.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("veltvpn-lab-tool: socket");
    return -1;
  }
  const int one = 1;
  // Lets a restarted TCP server bind its port again while connections of the previous run linger
  // in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0) {
    std::perror("veltvpn-lab-tool: bind");
    close(fd);
    return -1;
  }
  return fd;
}

std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Reads the question name at offset; false for compression or a name past the end.
bool ReadQuestionName(const std::string& packet, std::size_t& offset, std::string& name) {
  name.clear();
  while (offset < packet.size()) {
    // Each label is a length byte followed by that many characters, and a zero length ends the
    // name. The bytes 1 'a' 4 't' 'e' 's' 't' 0 give "a.test" and move offset from 12 to 20.
    const auto labelLength = static_cast<unsigned char>(packet[offset]);
    ++offset;
    if (labelLength == 0) {
      return true;
    }
    // The two top bits mark a compression pointer, so a plain label has at most 63 bytes. The
    // second test keeps the append inside the packet.
    if ((labelLength & 0xC0) != 0 || offset + labelLength > packet.size()) {
      return false;
    }
    if (!name.empty()) {
      name += '.';
    }
    name.append(packet, offset, labelLength);
    offset += labelLength;
  }
  return false;
}

// Reads a big-endian value without a bounds check, so callers first make sure that offset + 1 lies
// inside the packet. The casts to unsigned keep bytes above 0x7F from being sign-extended.
std::uint16_t Read16(const std::string& packet, std::size_t offset) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(packet[offset]) << 8) |
                                    static_cast<unsigned char>(packet[offset + 1]));
}

void Append16(std::string& out, std::uint32_t value) {
  out += static_cast<char>((value >> 8) & 0xFF);
  out += static_cast<char>(value & 0xFF);
}

// Returns 2 for a bad entry and 1 when the socket can't be bound. The entries are parsed before
// the socket is opened, so a bad list leaves nothing to close.
int RunDns(const std::string& address, const std::string& entries, const std::string& logPath) {
  std::map<std::string, in_addr> names;
  std::size_t start = 0;
  while (start < entries.size()) {
    // For the last entry find returns npos, which min turns into the end of the string; start then
    // becomes size + 1 and the loop ends.
    const std::size_t comma = std::min(entries.find(',', start), entries.size());
    const std::string entry = entries.substr(start, comma - start);
    const std::size_t equals = entry.find('=');
    in_addr ip{};
    if (equals == std::string::npos ||
        inet_pton(AF_INET, entry.substr(equals + 1).c_str(), &ip) != 1) {
      (void)std::fprintf(stderr, "veltvpn-lab-tool: bad entry %s\n", entry.c_str());
      return 2;
    }
    // Keys are stored in lower case and the queried name is lowered as well, because DNS names
    // compare without regard to case. A name given twice keeps its last address.
    names[LowerAscii(entry.substr(0, equals))] = ip;
    start = comma + 1;
  }
  const int fd = BoundSocket(address, 53, SOCK_DGRAM);
  if (fd < 0) {
    return 1;
  }
  // Printed and flushed after the bind, so whoever reads this output can take the line as the sign
  // that queries will now reach the socket.
  std::printf("veltvpn-lab-tool: dns on %s:53\n", address.c_str());
  (void)std::fflush(stdout);
  std::string packet(1500, '\0');
  while (gStop == 0) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t got = recvfrom(fd, packet.data(), packet.size(), 0,
                                 reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    const std::string query = packet.substr(0, static_cast<std::size_t>(got));
    // One question, no answers: anything else is not a query we answer.
    if (query.size() < 12 || (query[2] & 0x80) != 0 || Read16(query, 4) != 1) {
      continue;
    }
    std::size_t offset = 12;
    std::string name;
    // After the name, four more bytes must be present for the type and class that are read next.
    if (!ReadQuestionName(query, offset, name) || offset + 4 > query.size()) {
      continue;
    }
    const std::uint16_t qtype = Read16(query, offset);
    const std::uint16_t qclass = Read16(query, offset + 2);
    offset += 4;
    name = LowerAscii(name);
    // The question is logged before the reply goes out, and closing the file flushes it, so a
    // client that has its answer can already find the line in the log.
    if (FILE* log = std::fopen(logPath.c_str(), "a")) {
      (void)std::fprintf(log, "%u %s\n", qtype, name.c_str());
      (void)std::fclose(log);
    }
    const auto known = names.find(name);
    // Type 1 is A and class 1 is IN. A known name asked for type 28 (AAAA) therefore gets response
    // code 0 with no answer record, while an unknown name gets code 3.
    const bool answer = known != names.end() && qtype == 1 && qclass == 1;
    // The reply starts with the query's two ID bytes, by which the client matches it to its
    // question.
    std::string reply = query.substr(0, 2);
    const unsigned rd = static_cast<unsigned char>(query[2]) & 0x01;
    reply += static_cast<char>(0x84 | rd);                     // response, authoritative
    reply += static_cast<char>(known == names.end() ? 3 : 0);  // NXDOMAIN or no error
    Append16(reply, 1);
    Append16(reply, answer ? 1 : 0);
    Append16(reply, 0);
    Append16(reply, 0);
    // Copies the question back unchanged, from the end of the 12-byte header to the end of the
    // class field, so the client sees the spelling it sent. Anything after the question is
    // dropped, which agrees with the zero counts above.
    reply.append(query, 12, offset - 12);
    if (answer) {
      // A compression pointer is 0xC000 plus an offset; offset 12 is where the copied question
      // name starts.
      Append16(reply, 0xC00C);  // the question's name
      Append16(reply, 1);
      Append16(reply, 1);
      Append16(reply, 0);
      Append16(reply, 30);  // TTL
      Append16(reply, 4);
      // inet_pton stored the address in network byte order, so its four bytes go out as they are.
      reply.append(reinterpret_cast<const char*>(&known->second), 4);
    }
    sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peerLength);
  }
  close(fd);
  return 0;
}

// Runs on its own thread and owns client: both ways out close it.
void ServeOne(int client, std::size_t bytes) {
  // Read the request head, then answer whatever was asked.
  std::string head;
  char buffer[1024];
  // A head that reaches 16384 bytes without a blank line is answered anyway, which bounds the
  // memory one client can use.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t got = read(client, buffer, sizeof buffer);
    if (got <= 0) {
      close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  std::string answer =
      "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
  bool ok = write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
  const std::string chunk(65536, 'v');
  std::size_t left = bytes;
  // A short write only lowers left, and the next turn sends the rest. A body of 100000 bytes takes
  // at least two writes, 65536 and 34464. A stop request cuts the body short.
  while (ok && left > 0 && gStop == 0) {
    const std::size_t now = std::min(left, chunk.size());
    const ssize_t put = write(client, chunk.data(), now);
    ok = put > 0;
    left -= ok ? static_cast<std::size_t>(put) : 0;
  }
  close(client);
}

int RunHttp(const std::string& address, const std::string& portText, const std::string& bytesText) {
  const long port = std::strtol(portText.c_str(), nullptr, 10);
  const long long bytes = std::strtoll(bytesText.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535 || bytes < 0) {
    (void)std::fprintf(stderr, "veltvpn-lab-tool: bad port or size\n");
    return 2;
  }
  const int fd = BoundSocket(address, static_cast<std::uint16_t>(port), SOCK_STREAM);
  if (fd < 0 || listen(fd, 16) != 0) {
    return 1;
  }
  std::printf("veltvpn-lab-tool: http on %s:%ld\n", address.c_str(), port);
  (void)std::fflush(stdout);
  while (gStop == 0) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A client that gave up before it was accepted must not end the server, and after a signal
      // the loop condition decides.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      break;
    }
    // One detached thread per connection keeps a long download from holding up the next accept.
    std::thread(ServeOne, client, static_cast<std::size_t>(bytes)).detach();
  }
  close(fd);
  return 0;
}

int RunNotify(const std::string& path, const std::string& logPath) {
  sockaddr_un where{};
  // The path must leave room for a terminating zero, which the cleared structure supplies because
  // only the path's own bytes are copied.
  if (path.empty() || path.size() >= sizeof where.sun_path) {
    (void)std::fprintf(stderr, "veltvpn-lab-tool: bad socket path\n");
    return 2;
  }
  where.sun_family = AF_UNIX;
  std::memcpy(where.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    std::perror("veltvpn-lab-tool: notify socket");
    return 1;
  }
  std::printf("veltvpn-lab-tool: notify on %s\n", path.c_str());
  (void)std::fflush(stdout);
  std::string message(4096, '\0');
  while (gStop == 0) {
    const ssize_t got = recv(fd, message.data(), message.size(), 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    std::string line = message.substr(0, static_cast<std::size_t>(got));
    // A notification can hold several assignments separated by newlines; "READY=1\nSTATUS=ok" is
    // logged as the single line "READY=1 STATUS=ok".
    std::replace(line.begin(), line.end(), '\n', ' ');
    if (FILE* log = std::fopen(logPath.c_str(), "a")) {
      (void)std::fprintf(log, "%s\n", line.c_str());
      (void)std::fclose(log);
    }
  }
  close(fd);
  unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InstallStopHandlers();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "dns") {
    return RunDns(args[1], args[2], args[3]);
  }
  if (args.size() == 4 && args[0] == "http") {
    return RunHttp(args[1], args[2], args[3]);
  }
  if (args.size() == 3 && args[0] == "notify") {
    return RunNotify(args[1], args[2]);
  }
  if (args.size() == 5 && args[0] == "leak") {
    return RunLeakSender(args[1], args[2], args[3], args[4]);
  }
  (void)std::fprintf(stderr,
                     "usage: veltvpn-lab-tool dns ADDR NAME=IPV4[,...] LOGFILE\n"
                     "       veltvpn-lab-tool http ADDR PORT BYTES\n"
                     "       veltvpn-lab-tool notify SOCKET LOGFILE\n"
                     "       veltvpn-lab-tool leak V4 V6 INTERVAL_MS MAX_SECONDS\n");
  return 2;
}
