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

// How long one nft run may take before it is killed; a hung nft would otherwise
// hold the transaction lock and keep the block in place.
inline constexpr int kNftDeadlineMs = 5000;

// Runs the program directly (no shell) with args, feeding stdinText; 0 when it
// ran to an exit (see exitCode), kFwpTimeout when it was killed at the deadline,
// else a Win32-style code for the spawn failure.
std::uint32_t RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::string& stdinText, int deadlineMs, NftRunResult& result);

// RunProgram for nft with its deadline.
std::uint32_t RunNft(const std::vector<std::string>& args, const std::string& stdinText,
                     NftRunResult& result);

}  // namespace veltvpn::platform
