#pragma once

#include <string>
#include <vector>

namespace veltvpn {

// The configured split-tunnel entries: each list sorted in code-unit order,
// without duplicates, entries as written (trimmed).
struct SplitTunnelRuntimeConfig {
  std::vector<std::u16string> domains;
  std::vector<std::u16string> ips;
};

// Reads the protected list, else imports the seed beside the executable. Never
// fails; source is "encrypted", "seed" or "empty". Logs nothing.
bool LoadSplitTunnelRuntimeConfig(SplitTunnelRuntimeConfig& config, std::u16string& source);

SplitTunnelRuntimeConfig ParseSplitTunnelList(const std::u16string& text);

// Strips blanks, TABs, CRs and LFs from both ends.
std::u16string TrimBlanksW(const std::u16string& text);

// "<executable dir>/data/runtime.seed"; empty when the executable's directory is unknown.
std::u16string SplitTunnelSeedPath();

}  // namespace veltvpn
