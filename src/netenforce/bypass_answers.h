#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace veltvpn {

// A name's answers may add at most this many bypass addresses.
inline constexpr std::size_t kMaxBypassAddressesPerName = 16;

struct Ipv4Range {
  std::uint32_t address = 0;  // host order
  std::uint32_t mask = 0;
};

// What a name's answers are checked against beyond the fixed special ranges.
struct BypassAnswerRules {
  std::vector<Ipv4Range> tunnelRanges;
  // The control plane's addresses (pinned on their own while connected) and its
  // host, whose own answers are its bypass routes and so are kept.
  std::vector<std::uint32_t> controlPlane;
  std::u16string controlPlaneHost;
};

// The interface addresses of the tunnel configuration last written ("10.64.0.2/32,
// fd00::2/128"); the IPv4 ones become tunnelRanges of the rules below.
void SetTunnelAddresses(const std::string& clientAddressField);

// The tunnel's ranges and the control plane's current addresses (looked up now).
BypassAnswerRules CurrentBypassAnswerRules();

// The answers of one name a bypass route may go to: none in loopback, link-local,
// multicast, 0.0.0.0/8, the tunnel's ranges or (for any other name than the
// control plane's) the control plane's addresses, and the first
// kMaxBypassAddressesPerName of the rest. Each refusal is logged once per process.
std::vector<std::u16string> AcceptedBypassAnswers(const std::u16string& name,
                                                  const std::vector<std::u16string>& answers,
                                                  const BypassAnswerRules& rules);

}  // namespace veltvpn
