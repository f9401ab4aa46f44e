/*
 * Decides which resolved addresses of a split-tunnel name may become bypass routes.
 * SetTunnelAddresses stores the tunnel's ranges, CurrentBypassAnswerRules joins a copy of them
 * with a new lookup of the control plane, and AcceptedBypassAnswers filters answers against that
 * snapshot. The rules are passed by value or reference, so filtering needs no lock on the ranges;
 * only the record of logged refusals is shared there.
 */
#include "netenforce/bypass_answers.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "base/cp_base_url_text.h"
#include "base/log.h"
#include "base/text.h"
#include "controlplane/cp_base_url.h"
#include "controlplane/https_base_url.h"
#include "netenforce/ipv4_text.h"
#include "netenforce/resolve_host.h"

namespace veltvpn {
namespace {

// Guards gTunnelRanges and is held just for a copy or a move, never during a name lookup.
std::mutex gRulesMutex;
std::vector<Ipv4Range> gTunnelRanges;

std::mutex gRefusedMutex;
// Name and refused answer together form the key, so the same address refused for two names is
// logged twice. Entries stay as long as the process runs.
std::set<std::pair<std::u16string, std::u16string>> gRefusedLogged;

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 24
// shifts by 8 and gives 0xFFFFFF00.
constexpr std::uint32_t MaskOf(unsigned prefix) {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

struct SpecialRange {
  std::uint32_t address;
  unsigned prefix;
  const char16_t* reason;
};

constexpr SpecialRange kSpecialRanges[] = {
    {0x00000000, 8, u"this network (0.0.0.0/8)"},
    {0x7F000000, 8, u"loopback"},
    {0xA9FE0000, 16, u"link-local"},
    {0xE0000000, 4, u"multicast"},
};

bool ToHostOrder(const std::u16string& text, std::uint32_t& hostOrder) {
  platform::Ipv4Addr address;
  if (!ParseIpv4Text(text, address)) {
    return false;
  }
  hostOrder = (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
              (std::uint32_t{address.octets[2]} << 8) | std::uint32_t{address.octets[3]};
  return true;
}

bool InRange(std::uint32_t address, std::uint32_t base, std::uint32_t mask) {
  return (address & mask) == (base & mask);
}

// Empty when the address may be a bypass route of the name, else why not.
std::u16string RefusalReason(const std::u16string& name, std::uint32_t address,
                             const BypassAnswerRules& rules) {
  for (const SpecialRange& range : kSpecialRanges) {
    if (InRange(address, range.address, MaskOf(range.prefix))) {
      return range.reason;
    }
  }
  for (const Ipv4Range& range : rules.tunnelRanges) {
    if (InRange(address, range.address, range.mask)) {
      return u"the tunnel's own range";
    }
  }
  // The control plane's own name is exempt, since its answers are what the list is made of and
  // would all be refused.
  if (!EqualsIgnoreAsciiCase(name, rules.controlPlaneHost) &&
      std::find(rules.controlPlane.begin(), rules.controlPlane.end(), address) !=
          rules.controlPlane.end()) {
    return u"a control-plane address";
  }
  return {};
}

void LogOnce(const std::u16string& name, const std::u16string& what, const std::u16string& line) {
  {
    const std::lock_guard<std::mutex> lock(gRefusedMutex);
    // Insert and test are one step under the lock, so two threads with the same refusal cannot
    // both log it.
    if (!gRefusedLogged.emplace(name, what).second) {
      return;
    }
  }
  Log(line);
}

}  // namespace

// Parses into a local list and then replaces the old one whole, so a reader sees either the former
// set or the new one. A field without a usable IPv4 entry leaves the set empty.
void SetTunnelAddresses(const std::string& clientAddressField) {
  std::vector<Ipv4Range> ranges;
  std::istringstream entries(clientAddressField);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    const std::u16string text = TrimAsciiWhitespace(Utf8ToWide(entry));
    const std::size_t slash = text.find(u'/');
    std::uint32_t address = 0;
    // Without a slash the position is npos, and substr then takes the whole entry.
    if (!ToHostOrder(text.substr(0, slash), address)) {
      continue;  // IPv6 or unusable
    }
    // An address without a prefix stands for that single host.
    unsigned prefix = 32;
    if (slash != std::u16string::npos) {
      const std::u16string digits = text.substr(slash + 1);
      // Two digits at most keep the value below 100, so the sum below cannot overflow; 33 to 99
      // are dropped by the range check after it.
      const bool numeric = !digits.empty() && digits.size() <= 2 &&
                           std::all_of(digits.begin(), digits.end(),
                                       [](char16_t c) { return c >= u'0' && c <= u'9'; });
      if (!numeric) {
        continue;
      }
      prefix = 0;
      for (const char16_t c : digits) {
        prefix = prefix * 10 + static_cast<unsigned>(c - u'0');
      }
      if (prefix > 32) {
        continue;
      }
    }
    ranges.push_back(Ipv4Range{address, MaskOf(prefix)});
  }
  const std::lock_guard<std::mutex> lock(gRulesMutex);
  gTunnelRanges = std::move(ranges);
}

BypassAnswerRules CurrentBypassAnswerRules() {
  BypassAnswerRules rules;
  {
    const std::lock_guard<std::mutex> lock(gRulesMutex);
    rules.tunnelRanges = gTunnelRanges;
  }
  HttpsBaseUrl url;
  if (ParseHttpsBaseUrl(DefaultCpBaseUrl(), url)) {
    rules.controlPlaneHost = url.host;
    for (const std::u16string& text : ResolveHostIPv4(url.host)) {
      std::uint32_t address = 0;
      if (ToHostOrder(text, address)) {
        rules.controlPlane.push_back(address);
      }
    }
  }
  return rules;
}

std::vector<std::u16string> AcceptedBypassAnswers(const std::u16string& name,
                                                  const std::vector<std::u16string>& answers,
                                                  const BypassAnswerRules& rules) {
  std::vector<std::u16string> accepted;
  for (const std::u16string& answer : answers) {
    std::uint32_t address = 0;
    if (!ToHostOrder(answer, address)) {
      continue;
    }
    const std::u16string reason = RefusalReason(name, address, rules);
    if (!reason.empty()) {
      std::u16string line = u"SplitTunnelV1: refusing " + answer;
      line.append(u" for ").append(name).append(u": ").append(reason);
      LogOnce(name, answer, line);
      continue;
    }
    // Tested after the refusals, so refused answers do not use up the limit. Sixteen good answers
    // pass without a log line; a seventeenth brings the line and ends the loop.
    if (accepted.size() == kMaxBypassAddressesPerName) {
      LogOnce(name, u"",
              u"SplitTunnelV1: " + name + u" gave more than " +
                  DecimalText(kMaxBypassAddressesPerName) + u" addresses; the rest are left out");
      break;
    }
    accepted.push_back(answer);
  }
  return accepted;
}

}  // namespace veltvpn
