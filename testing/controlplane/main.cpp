// veltvpn-test-cp: the stand-in control plane for tests and the lab.
// Usage: see README.md.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cp_server.h"
#include "cp_state.h"
#include "tls_material.h"

namespace {

using veltvpn::testcp::ControlPlaneServer;
using veltvpn::testcp::ServerOptions;

// Empty pieces are kept: "a,,b" gives three entries and "a," gives two. An empty text gives none.
std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// Returns the exit status, so that main can print the usage and leave in one statement.
int Usage() {
  std::fprintf(stderr,
               "usage: veltvpn-test-cp [--port N] [--admin-token T] [--cert-dir DIR]\n"
               "  [--cert PEM --key PEM --ca PEM] [--cert-names NAMES]\n"
               "  [--access-lifetime S] [--refresh-lifetime S]\n"
               "  [--no-rotate-refresh] [--account EMAIL:PASSWORD]... [--wg-public-key K]\n"
               "  [--wg-endpoint HOST:PORT] [--client-address A] [--allowed-ips A,B]\n"
               "  [--dns A,B] [--keepalive N] [--keep-connections] [--parent-pid PID]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string certDir;
  std::string caFile;
  std::string serverNames = veltvpn::testcp::kDefaultServerNames;
  std::vector<std::string> accounts;
  long parentPid = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value, so the loop does not take it for an option. An option at the end
    // of the line gets an empty text, which the numeric ones read as 0.
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port")
      options.port = std::atoi(value().c_str());
    else if (arg == "--admin-token")
      options.adminToken = value();
    else if (arg == "--cert-dir")
      certDir = value();
    else if (arg == "--cert")
      options.certFile = value();
    else if (arg == "--key")
      options.keyFile = value();
    else if (arg == "--ca")
      caFile = value();
    else if (arg == "--cert-names")
      serverNames = value();
    else if (arg == "--access-lifetime")
      options.settings.accessLifetime = std::atoll(value().c_str());
    else if (arg == "--refresh-lifetime")
      options.settings.refreshLifetime = std::atoll(value().c_str());
    else if (arg == "--no-rotate-refresh")
      options.settings.rotateRefresh = false;
    else if (arg == "--account")
      accounts.push_back(value());
    else if (arg == "--wg-public-key")
      options.wireGuard.publicKey = value();
    else if (arg == "--wg-endpoint")
      options.wireGuard.endpoint = value();
    else if (arg == "--client-address")
      options.wireGuard.clientAddress = value();
    else if (arg == "--allowed-ips")
      options.wireGuard.allowedIps = SplitComma(value());
    else if (arg == "--dns")
      options.wireGuard.dns = SplitComma(value());
    else if (arg == "--keepalive")
      options.wireGuard.keepalive = std::atoll(value().c_str());
    else if (arg == "--keep-connections")
      options.keepAlive = true;
    else if (arg == "--parent-pid")
      parentPid = std::atol(value().c_str());
    else
      return Usage();
  }

  // A test that dies must not leave its control plane behind.
  if (parentPid > 0) {
    // A parent that died before this call causes no signal, so its id is compared afterwards; in
    // the reverse order a death between the two steps would go unnoticed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(parentPid)) {
      return 1;
    }
  }

  bool ownCertDir = false;
  // The three files come together or not at all. Comparing two of them with the certificate is
  // enough: a certificate and key without a CA fail the second test.
  if (options.certFile.empty() != options.keyFile.empty() ||
      options.certFile.empty() != caFile.empty()) {
    return Usage();
  }
  if (options.certFile.empty()) {
    if (certDir.empty()) {
      std::string templ =
          (std::filesystem::temp_directory_path() / "veltvpn-test-cp.XXXXXX").string();
      // mkdtemp writes the chosen name over the X characters in templ itself.
      if (mkdtemp(templ.data()) == nullptr) {
        std::perror("veltvpn-test-cp: mkdtemp");
        return 1;
      }
      certDir = templ;
      // Marks the directory for removal at the end; one named with --cert-dir is left in place.
      ownCertDir = true;
    }
    veltvpn::testcp::TlsFiles files;
    std::string error;
    if (!veltvpn::testcp::GenerateTlsFiles(certDir, serverNames, files, error)) {
      std::fprintf(stderr, "veltvpn-test-cp: %s\n", error.c_str());
      return 1;
    }
    options.certFile = files.serverCert;
    options.keyFile = files.serverKey;
    caFile = files.caCert;
  }
  // The line printed below is where the caller learns a generated token.
  if (options.adminToken.empty()) {
    options.adminToken = veltvpn::testcp::RandomHex(16);
  }

  // Signals go to one waiting thread; the listener threads never see them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the mask, so this has to precede the first thread started. sigwait also needs
  // the signals blocked, or their default action would end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  ControlPlaneServer server(options);
  for (const std::string& account : accounts) {
    // The first colon separates, so a password may contain more: "user:a:b" gives "user" and
    // "a:b". Accounts are added before the port opens, so the first request already finds them.
    const std::size_t colon = account.find(':');
    server.state().AddAccount(account.substr(0, colon),
                              colon == std::string::npos ? "" : account.substr(colon + 1));
  }
  // With port 0 the number is known from here on, which is why the line for the caller is printed
  // after binding.
  const int port = server.Bind();
  if (port <= 0) {
    std::fprintf(stderr, "veltvpn-test-cp: cannot listen on 127.0.0.1 (TLS files or port)\n");
    return 1;
  }
  std::printf("veltvpn-test-cp: listening https://127.0.0.1:%d ca=%s admin-token=%s\n", port,
              caFile.c_str(), options.adminToken.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a waiting parent would not see
  // the line while the server runs.
  std::fflush(stdout);

  // Stop makes Serve return on the main thread, which then does the cleanup.
  std::thread waiter([&server, &stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.Stop();
  });
  server.Serve();
  // Serving can also end on its own; wake the waiter so it can be joined.
  kill(getpid(), SIGTERM);
  // If the waiter had already taken a signal, the extra one stays pending, since it is blocked in
  // this thread too, and the exit remains a normal one.
  waiter.join();
  if (ownCertDir) {
    std::error_code ec;
    // The error_code form does not throw, so a failed removal leaves the exit status at 0.
    std::filesystem::remove_all(certDir, ec);
  }
  return 0;
}
