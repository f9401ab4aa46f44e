// The protected split-tunnel list and its seed file.
#include <algorithm>
#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "netenforce/split_tunnel_list.h"

namespace veltvpn::fuzz {
namespace {

// Parses the input as a split-tunnel list and holds the domains and the IPs to the same normal
// form. Each list is checked separately, so an entry present in both is accepted.
void CheckList(const std::vector<std::u16string>& entries) {
  Require(std::is_sorted(entries.begin(), entries.end()), "entries are sorted");
  // Comparing neighbours is enough only after the sort check: a, b, a has no equal neighbours.
  Require(std::adjacent_find(entries.begin(), entries.end()) == entries.end(),
          "entries are unique");
  for (const std::u16string& e : entries) {
    Require(!e.empty() && TrimBlanksW(e) == e, "entries are trimmed and not empty");
  }
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  const SplitTunnelRuntimeConfig config = ParseSplitTunnelList(AsUtf16(AsBytes(data, size)));
  CheckList(config.domains);
  CheckList(config.ips);
  return 0;
}

const bool kRegistered = RegisterTarget("split_list", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
