// Member filters: the sets that hold many single-address filters of one shape.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <utility>

#include "platform/linux/filter_nftables_text.h"

namespace veltvpn::platform {
namespace {

// Names made from this prefix go on with 'a' or 'd' for the action, then three decimal protocol
// digits or kPairTag, then the weight in hex. The two forms are 21 and 19 characters long, so
// neither can be read as the other.
constexpr char kSetPrefix = 'm';
// An element's comment has the same limit as a rule's, and room is kept for an
// id token and its blank; longer names take the rule path, where the name set
// holds them.
constexpr std::size_t kMaxElementName = 116;
constexpr std::size_t kWeightDigits = 16;
constexpr char kPairTag = 'p';
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

// Fills the digits from the last one backwards and leaves leading zeros in place, so a weight has
// exactly one spelling and shapes can be compared by set name.
std::string Hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kWeightDigits, '0');
  for (std::size_t i = kWeightDigits; i-- > 0;) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

// Takes lower-case digits alone, as Hex16 writes them, so a name that parses is the name that
// would be built again. Sixteen digits fill 64 bits exactly and the shift loses nothing. On false,
// weight may hold the digits read so far.
bool ParseHexWeight(const std::string& text, std::uint64_t& weight) {
  if (text.size() != kWeightDigits) {
    return false;
  }
  weight = 0;
  for (const char c : text) {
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
  return true;
}

// Finds the set of this shape or appends an empty one. The reference points into the vector, so
// the next call may invalidate it by growing the vector; finish with one set before asking for
// another.
NftMemberSet& SetOfShape(std::vector<NftMemberSet>& sets, FilterAction action,
                         std::uint8_t protocol, std::uint64_t weight) {
  const std::string name = NftMemberSetName(action, protocol, weight);
  for (NftMemberSet& set : sets) {
    if (set.name == name) {
      return set;
    }
  }
  NftMemberSet set;
  set.name = name;
  set.action = action;
  set.protocol = protocol;
  set.weight = weight;
  sets.push_back(std::move(set));
  return sets.back();
}

}  // namespace

std::string NftIpv4Text(std::uint32_t hostOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = htonl(hostOrder);
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// Accepts one remote address and one protocol, in either order. Two conditions on the same field
// leave the other pointer null and are refused. The address and protocol are written on success
// alone, while escapedName may already be set when the length test fails.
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
  // A set element is one address, so anything wider than a full 32-bit mask has to stay a rule of
  // its own.
  if (remote == nullptr || proto == nullptr || remote->v4Mask != 0xFFFFFFFFU) {
    return false;
  }
  // The length is measured after escaping, because one UTF-16 unit can grow to six characters: 20
  // units outside ASCII make 120 characters, which is over the limit of 116.
  escapedName = NftEscapeName(filter.name);
  if (escapedName.size() > kMaxElementName) {
    return false;
  }
  address = remote->v4Address;
  protocol = proto->protocol;
  return true;
}

// The name is the whole key of a shape: blocking protocol 17 at weight 0xff gives "md017" followed
// by "00000000000000ff". Zero padding keeps the protocol at three digits, where the parser expects
// it.
std::string NftMemberSetName(FilterAction action, std::uint8_t protocol, std::uint64_t weight) {
  const unsigned p = protocol;
  return std::string{kSetPrefix, action == FilterAction::kPermit ? 'a' : 'd',
                     static_cast<char>('0' + p / 100), static_cast<char>('0' + p / 10 % 10),
                     static_cast<char>('0' + p % 10)} +
         Hex16(weight);
}

// The output is written after the last check, so a refused name leaves it as it was. Its members
// are not touched in either case.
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
  if (!ParseHexWeight(name.substr(5), weight)) {
    return false;
  }
  // Three digits reach 999, and the cast to eight bits below would turn 256 into protocol 0.
  if (protocol > 255) {
    return false;
  }
  out.name = name;
  out.action = name[1] == 'a' ? FilterAction::kPermit : FilterAction::kBlock;
  out.protocol = static_cast<std::uint8_t>(protocol);
  out.weight = weight;
  return true;
}

std::string NftPairSetName(FilterAction action, std::uint64_t weight) {
  return std::string{kSetPrefix, action == FilterAction::kPermit ? 'a' : 'd', kPairTag} +
         Hex16(weight);
}

// Tries the single-protocol form first, whose length test turns a pair's name away, then the pair
// form. A pair keeps the default protocol, so look at the pair flag before using that field. When
// false comes back, the weight may already have been set.
bool ParseNftKernelSetName(const std::string& name, NftKernelSet& out) {
  out = NftKernelSet{};
  NftMemberSet shape;
  if (ParseNftMemberSetName(name, shape)) {
    out.name = name;
    out.action = shape.action;
    out.protocol = shape.protocol;
    out.weight = shape.weight;
    return true;
  }
  if (name.size() != 3 + kWeightDigits || name[0] != kSetPrefix ||
      (name[1] != 'a' && name[1] != 'd') || name[2] != kPairTag ||
      !ParseHexWeight(name.substr(3), out.weight)) {
    return false;
  }
  out.name = name;
  out.pair = true;
  out.action = name[1] == 'a' ? FilterAction::kPermit : FilterAction::kBlock;
  return true;
}

// Works in two passes: the first moves addresses that the TCP and UDP sets share into a pair set,
// the second writes what is left of each shape. With TCP {A, B}, UDP {B, C} and B alike in both,
// the result is pair {B}, TCP {A} and UDP {C}. Shapes left without elements give no set.
std::vector<NftKernelSet> NftWantedKernelSets(const std::vector<NftMemberSet>& memberSets) {
  std::vector<NftKernelSet> out;
  const auto shapeOf = [&](FilterAction action, std::uint8_t protocol, std::uint64_t weight) {
    const std::string name = NftMemberSetName(action, protocol, weight);
    for (const NftMemberSet& set : memberSets) {
      if (set.name == name) {
        return &set;
      }
    }
    return static_cast<const NftMemberSet*>(nullptr);
  };
  std::map<std::string, std::vector<std::uint32_t>> paired;  // by set, sorted
  for (const NftMemberSet& tcp : memberSets) {
    if (tcp.protocol != kTcp || tcp.members.empty()) {
      continue;
    }
    // TCP sets alone lead the search, so a pair is found once and not again from its UDP side.
    const NftMemberSet* udp = shapeOf(tcp.action, kUdp, tcp.weight);
    if (udp == nullptr) {
      continue;
    }
    NftKernelSet pair;
    pair.name = NftPairSetName(tcp.action, tcp.weight);
    pair.pair = true;
    pair.action = tcp.action;
    pair.weight = tcp.weight;
    // Addresses are added in the order of the TCP members; the binary search in the second pass
    // needs that order to be ascending.
    std::vector<std::uint32_t>& addresses = paired[tcp.name];
    for (const auto& [address, member] : tcp.members) {
      const auto other = udp->members.find(address);
      // One element is two filters whose ids come from their sets.
      if (other != udp->members.end() && other->second == member && member.id == 0) {
        pair.elements.emplace_hint(pair.elements.end(), address, member);
        addresses.push_back(address);
      }
    }
    // The UDP set gets the same list, so both singles leave out what the pair holds. Inserting
    // into a std::map does not move other entries, so the addresses reference is still valid here.
    paired[udp->name] = addresses;
    if (!pair.elements.empty()) {
      out.push_back(std::move(pair));
    }
  }
  static const std::vector<std::uint32_t> kNone;
  for (const NftMemberSet& set : memberSets) {
    const auto found = paired.find(set.name);
    const std::vector<std::uint32_t>& skip = found == paired.end() ? kNone : found->second;
    NftKernelSet single;
    single.name = set.name;
    single.action = set.action;
    single.protocol = set.protocol;
    single.weight = set.weight;
    for (const auto& [address, member] : set.members) {
      if (!std::binary_search(skip.begin(), skip.end(), address)) {
        single.elements.emplace_hint(single.elements.end(), address, member);
      }
    }
    if (!single.elements.empty()) {
      out.push_back(std::move(single));
    }
  }
  return out;
}

// Undoes NftWantedKernelSets: a pair is spread over a TCP and a UDP set, and singles of the same
// shape join them there. Pair {B}, TCP {A} and UDP {C} become TCP {A, B} and UDP {B, C} again.
std::vector<NftMemberSet> NftMemberSetsOf(const std::vector<NftKernelSet>& kernelSets) {
  std::vector<NftMemberSet> out;
  for (const NftKernelSet& kernel : kernelSets) {
    for (const std::uint8_t protocol : kernel.pair ? std::vector<std::uint8_t>{kTcp, kUdp}
                                                   : std::vector<std::uint8_t>{kernel.protocol}) {
      NftMemberSet& set = SetOfShape(out, kernel.action, protocol, kernel.weight);
      for (const auto& [address, member] : kernel.elements) {
        // A pair's element is two filters: their ids are those of their sets.
        set.members.emplace(address, kernel.pair ? NftMember{member.name, 0} : member);
      }
    }
  }
  return out;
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

std::size_t NftMemberSetCapacity(std::size_t members) {
  // Room to grow before the next remake; the kernel's fixed buckets cost it
  // 11 to 22 bytes per unit of size (32 KB for a list of 1000).
  std::size_t capacity = 1024;
  // Doubles until the size is at least twice the count: 512 members stay at 1024, 513 need 1026
  // and get 2048.
  while (capacity < members * 2) {
    capacity *= 2;
  }
  return capacity;
}

std::string NftMemberRuleComment(const std::string& setName) { return "m:" + setName; }

// One rule serves a whole set. The protocols written for a pair must match the two that
// NftMemberSetsOf expands it to, or a listing would report filters the rule does not apply.
std::string NftMemberRuleText(const NftKernelSet& set) {
  const std::string protocols = set.pair ? "{ 6, 17 }" : std::to_string(set.protocol);
  return "meta nfproto ipv4 meta l4proto " + protocols + " ip daddr @" + set.name +
         (set.action == FilterAction::kPermit ? " accept" : " drop") + " comment \"" +
         NftMemberRuleComment(set.name) + "\"";
}

// The token takes 12 characters with its blank, so a name that passed NftMemberShape gives at most
// 12 + 116 = 128. With neither id nor name the element carries no comment at all.
std::string NftMemberElement(std::uint32_t address, const NftMember& member) {
  std::string comment = member.id != 0 ? NftIdToken(member.id) + " " : "";
  comment += NftEscapeName(member.name);
  return NftIpv4Text(address) + (comment.empty() ? "" : " comment \"" + comment + "\"");
}

}  // namespace veltvpn::platform
