#pragma once

#include <string>
#include <vector>

namespace veltvpn {

// What the WireGuard configuration file is made of; texts are UTF-8 as received.
struct WgConfigValues {
  std::string privateKey;
  std::string clientAddress;
  std::vector<std::string> dns;
  std::string serverPublicKey;
  std::vector<std::string> allowedIps;
  std::string endpoint;
  int persistentKeepalive = 25;
};

// The file's exact bytes: CR LF after every line, no DNS line without entries.
std::string BuildWgConfigText(const WgConfigValues& values);

// The profile field name of the first value that holds a control character
// (which would start a new line, or worse, in a file privileged tools parse);
// empty when every value is clean.
std::string FindFieldWithControlCharacter(const WgConfigValues& values);

}  // namespace veltvpn
