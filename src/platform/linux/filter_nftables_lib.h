#pragma once

#include <cstdint>
#include <string>

namespace veltvpn::platform {

struct NftResult {
  bool ok = false;
  std::string out;    // JSON for a listing
  std::string error;  // nft's own text when it failed
};

// Runs nft commands in this process through libnftables, in the network
// namespace of the calling thread. `listing` asks for JSON output.
NftResult RunNftCommands(const std::string& commands, bool listing);

}  // namespace veltvpn::platform
