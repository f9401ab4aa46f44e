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
// namespace of the calling thread. With `json` the output is JSON, and so may
// the commands be (the library reads JSON input only then).
NftResult RunNftCommands(const std::string& commands, bool json);

}  // namespace veltvpn::platform
