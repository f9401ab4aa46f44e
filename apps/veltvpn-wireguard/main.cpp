// veltvpn-wireguard /installtunnelservice "<dir>/<tunnel>.conf"
// veltvpn-wireguard /uninstalltunnelservice <tunnel>
// Exit code 0 when done, 1 when it failed (the reason on stderr), 2 for a bad
// command line.
#include <cstdio>
#include <string>

#include "platform/linux/wg_quick_linux.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)std::fputs(
        "usage: veltvpn-wireguard /installtunnelservice <file.conf>\n"
        "       veltvpn-wireguard /uninstalltunnelservice <tunnel>\n",
        stderr);
    return 2;
  }
  const std::string command = argv[1];
  std::string output;
  int code = 2;
  if (command == "/installtunnelservice") {
    code = veltvpn::platform::wgquick::InstallTunnel(argv[2], output);
  } else if (command == "/uninstalltunnelservice") {
    code = veltvpn::platform::wgquick::UninstallTunnel(argv[2], output);
  } else {
    output = "unknown command: " + command + "\n";
  }
  (void)std::fputs(output.c_str(), code == 0 ? stdout : stderr);
  return code;
}
