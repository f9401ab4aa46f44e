#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltvpn::platform {

inline constexpr const char* kNftPath = "/usr/sbin/nft";

struct NftRunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs nft directly (no shell) with args, feeding stdinText; 0 when it ran to an
// exit (see exitCode), else a Win32-style code for the spawn failure.
std::uint32_t RunNft(const std::vector<std::string>& args, const std::string& stdinText,
                     NftRunResult& result);

}  // namespace veltvpn::platform
