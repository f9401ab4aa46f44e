// The daemon benchmark's two ends of the control socket: a bare echo server
// (one line in, the same line out, one connection each, a thread per
// connection as the service serves) as the reference, and a load of N clients
// sending one request line per connection for a bounded time and count.
//
//   veltvpn-ipc-load echo SOCKET
//   veltvpn-ipc-load load SOCKET CLIENTS SECONDS REQUEST
//   veltvpn-ipc-load connect-time SOCKET TIMEOUT_S
//
// load prints: requests/s, p50 ms, p99 ms, requests, errors. connect-time sends
// Connect, polls GetState every 10 ms until it says connected and prints the ms.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Only successful exchanges count towards this cap, since a failed one adds no latency.
constexpr std::size_t kMaxRequestsPerClient = 200000;
// ReadLine tests this before each read, so a line can pass it by almost one chunk: at 65535 bytes
// one more read of up to 4096 is still made.
constexpr std::size_t kMaxLine = 65536;

// Written by the signal handler and polled by RunEcho between accepts; volatile sig_atomic_t is a
// type a handler may write.
volatile std::sig_atomic_t gStop = 0;
void OnStop(int /*sig*/) { gStop = 1; }

// The path must leave room for its terminating NUL, which the copy of size() + 1 bytes includes. A
// path that exactly fills sun_path is refused.
bool Address(const std::string& path, sockaddr_un& out) {
  out = sockaddr_un{};
  out.sun_family = AF_UNIX;
  if (path.size() >= sizeof(out.sun_path)) {
    return false;
  }
  std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads up to and including the first LF; false on an error or an early end.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char chunk[4096];
  while (line.size() < kMaxLine) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    // End of stream (0) and an error (-1) end the read alike; whatever arrived before stays in
    // line.
    if (got <= 0) {
      return false;
    }
    line.append(chunk, static_cast<std::size_t>(got));
    // Bytes that came after the LF in the same read stay in line, so a caller that wants exactly
    // one line has to cut it, as RunEcho does.
    if (line.find('\n') != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A stream write may take only part of the data, so each pass resumes at done. A peer that has
// closed shows up here as a failed write, because main ignores SIGPIPE.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Exit codes: 2 for a path that does not fit, 1 when the socket cannot be set up, 0 after a stop
// signal.
int RunEcho(const std::string& path) {
  sockaddr_un address{};
  if (!Address(path, address)) {
    return 2;
  }
  (void)::unlink(path.c_str());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails on a name that already exists, so the unlink above clears a socket file left by an
  // earlier run.
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(server, 64) != 0) {
    std::perror("echo: listen");
    return 1;
  }
  // Printed only once listen has succeeded and flushed at once, so a caller that waits for this
  // line can connect straight away.
  std::printf("echo: listening %s\n", path.c_str());
  (void)std::fflush(stdout);
  while (gStop == 0) {
    const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    // A stop signal makes accept4 fail with EINTR; going round again reaches the gStop test, which
    // ends the loop.
    if (client < 0) {
      continue;
    }
    // The descriptor is captured by value because client goes out of scope while the thread still
    // runs. The detached thread owns it from here and closes it on both paths.
    std::thread([client] {
      std::string line;
      if (ReadLine(client, line)) {
        (void)WriteAll(client, line.substr(0, line.find('\n') + 1));
      }
      ::close(client);
    }).detach();
  }
  ::close(server);
  (void)::unlink(path.c_str());
  return 0;
}

int RunLoad(const std::string& path, int clients, double seconds, const std::string& request) {
  sockaddr_un address{};
  // atoi and atof give 0 for text that is not a number, so such arguments end here too, with exit
  // code 2.
  if (!Address(path, address) || clients < 1 || clients > 256 || seconds <= 0 || seconds > 60) {
    return 2;
  }
  const std::string line = request + "\n";
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // One vector per client, sized before any thread starts. Each thread appends only to its own
  // element, so no lock is needed, and the elements are read only after the joins.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> errors{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // Capturing by reference holds because all threads are joined before these locals go away; c
    // is copied because the loop goes on changing it.
    threads.emplace_back([&, c] {
      std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
      std::string reply;
      while (Clock::now() < end && mine.size() < kMaxRequestsPerClient) {
        const auto t0 = Clock::now();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The chain stops at the first failure, so a descriptor of -1 never reaches connect, and
        // the close below runs whenever a socket was opened.
        const bool ok =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            WriteAll(fd, line) && ReadLine(fd, reply);
        if (fd >= 0) {
          ::close(fd);
        }
        if (!ok) {
          ++errors;
          // Without this pause a missing server would have every client spinning on failed
          // connects.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        // The sample runs from before socket() to after close(), so it includes connection setup
        // and not just the server's answer.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Taken after the joins, so exchanges that were still running at the deadline count in both the
  // time and the total.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const std::vector<double>& mine : latencies) {
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  // Picks a sample from the sorted list without interpolating. With 5 samples, 0.5 gives index 2
  // (2.5 cut down), the middle one, and 0.99 gives index 4, the largest. The min keeps the index
  // inside the list, and an empty list yields 0.
  const auto at = [&all](double q) {
    if (all.empty()) {
      return 0.0;
    }
    const auto index = static_cast<std::size_t>(q * static_cast<double>(all.size()));
    return all[std::min(all.size() - 1, index)];
  };
  std::printf("%.0f %.3f %.3f %zu %zu\n", static_cast<double>(all.size()) / elapsed, at(0.5),
              at(0.99), all.size(), errors.load());
  return 0;
}

// One request line, its reply line; false when the exchange failed.
bool Exchange(const sockaddr_un& address, const std::string& request, std::string& reply) {
  // Each call opens its own connection, matching a server that answers one line per connection.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      WriteAll(fd, request + "\n") && ReadLine(fd, reply);
  if (fd >= 0) {
    ::close(fd);
  }
  return ok;
}

int RunConnectTime(const std::string& path, double timeoutSeconds) {
  sockaddr_un address{};
  if (!Address(path, address) || timeoutSeconds <= 0 || timeoutSeconds > 120) {
    return 2;
  }
  // The clock starts before the Connect request, so the printed time includes that exchange.
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(timeoutSeconds);
  std::string reply;
  // Only a failed exchange stops here; the content of the reply is not looked at, and the state
  // polls below decide the outcome.
  if (!Exchange(address, R"({"id":1,"method":"Connect"})", reply)) {
    (void)std::fprintf(stderr, "connect-time: the Connect request failed\n");
    return 1;
  }
  while (Clock::now() < end) {
    // A failed poll counts as not connected yet and is simply tried again until the deadline.
    if (Exchange(address, R"({"id":2,"method":"GetState"})", reply) &&
        reply.find(R"("state":"connected")") != std::string::npos) {
      std::printf("%.1f\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return 0;
    }
    // The pause bounds the precision: the result can be late by about 10 ms plus one exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)std::fprintf(stderr, "connect-time: not connected in time; last reply %s", reply.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Without SA_RESTART, so a stop ends the echo server's accept.
  struct sigaction stop {};
  // The empty braces above leave sa_flags at zero, which is what keeps SA_RESTART off.
  stop.sa_handler = OnStop;
  (void)::sigaction(SIGTERM, &stop, nullptr);
  (void)::sigaction(SIGINT, &stop, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);
  // The program name is left out, so "echo SOCKET" is two arguments.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "echo") {
    return RunEcho(args[1]);
  }
  if (args.size() == 3 && args[0] == "connect-time") {
    return RunConnectTime(args[1], std::atof(args[2].c_str()));
  }
  if (args.size() == 5 && args[0] == "load") {
    return RunLoad(args[1], std::atoi(args[2].c_str()), std::atof(args[3].c_str()), args[4]);
  }
  (void)std::fprintf(stderr,
                     "usage: veltvpn-ipc-load echo SOCKET\n"
                     "       veltvpn-ipc-load load SOCKET CLIENTS SECONDS REQUEST\n"
                     "       veltvpn-ipc-load connect-time SOCKET TIMEOUT_S\n");
  return 2;
}
