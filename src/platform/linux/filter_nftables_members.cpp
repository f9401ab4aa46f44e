// Member filters: the sets that hold many single-address filters of one shape.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

#include "platform/linux/filter_nftables_text.h"

namespace veltvpn::platform {
namespace {

constexpr char kSetPrefix = 'm';
// An element's comment has the same limit as a rule's; longer names take the
// rule path, where the name set holds them.
constexpr std::size_t kMaxElementName = 120;
constexpr std::size_t kWeightDigits = 16;

std::string Hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kWeightDigits, '0');
  for (std::size_t i = kWeightDigits; i-- > 0;) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace

std::string NftIpv4Text(std::uint32_t hostOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = htonl(hostOrder);
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

bool NftMemberShape(const FilterSpec& filter, std::uint32_t& address, std::uint8_t& protocol,
                    std::string& escapedName) {
  if (filter.layer != FilterLayer::kAleAuthConnectV4 || filter.conditions.size() != 2) {
    return false;
  }
  const FilterCondition* remote = nullptr;
  const FilterCondition* proto = nullptr;
  for (const FilterCondition& c : filter.conditions) {
    if (c.field == FilterField::kRemoteAddressV4 && remote == nullptr) {
      remote = &c;
    } else if (c.field == FilterField::kIpProtocol && proto == nullptr) {
      proto = &c;
    }
  }
  if (remote == nullptr || proto == nullptr || remote->v4Mask != 0xFFFFFFFFU) {
    return false;
  }
  escapedName = NftEscapeName(filter.name);
  if (escapedName.size() > kMaxElementName) {
    return false;
  }
  address = remote->v4Address;
  protocol = proto->protocol;
  return true;
}

std::string NftMemberSetName(FilterAction action, std::uint8_t protocol, std::uint64_t weight) {
  char head[8] = {};
  (void)std::snprintf(head, sizeof head, "%c%c%03u", kSetPrefix,
                      action == FilterAction::kPermit ? 'a' : 'd', unsigned{protocol});
  return head + Hex16(weight);
}

bool ParseNftMemberSetName(const std::string& name, NftMemberSet& out) {
  if (name.size() != 5 + kWeightDigits || name[0] != kSetPrefix ||
      (name[1] != 'a' && name[1] != 'd')) {
    return false;
  }
  unsigned protocol = 0;
  for (std::size_t i = 2; i < 5; ++i) {
    if (name[i] < '0' || name[i] > '9') {
      return false;
    }
    protocol = protocol * 10 + static_cast<unsigned>(name[i] - '0');
  }
  std::uint64_t weight = 0;
  for (std::size_t i = 5; i < name.size(); ++i) {
    const char c = name[i];
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a') + 10;
    } else {
      return false;
    }
    weight = (weight << 4) | digit;
  }
  if (protocol > 255) {
    return false;
  }
  out.name = name;
  out.action = name[1] == 'a' ? FilterAction::kPermit : FilterAction::kBlock;
  out.protocol = static_cast<std::uint8_t>(protocol);
  out.weight = weight;
  return true;
}

// FNV-1a folded to 16 bits; two sets whose names fold alike are not both made
// (the second shape's filters then take the rule path).
std::uint64_t NftMemberId(const std::string& setName, std::uint32_t address) {
  std::uint32_t hash = 2166136261U;
  for (const char c : setName) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
  }
  const std::uint64_t folded = (hash ^ (hash >> 16)) & 0xFFFFU;
  return kNftMemberIdBit | (folded << 32) | address;
}

std::string NftMemberRuleComment(const std::string& setName) { return "m:" + setName; }

std::string NftMemberRuleText(const NftMemberSet& set) {
  return "meta nfproto ipv4 meta l4proto " + std::to_string(set.protocol) + " ip daddr @" +
         set.name + (set.action == FilterAction::kPermit ? " accept" : " drop") + " comment \"" +
         NftMemberRuleComment(set.name) + "\"";
}

std::string NftMemberElement(std::uint32_t address, const std::u16string& name) {
  const std::string escaped = NftEscapeName(name);
  return NftIpv4Text(address) + (escaped.empty() ? "" : " comment \"" + escaped + "\"");
}

}  // namespace veltvpn::platform
