#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/filter.h"

namespace veltvpn::platform {

inline constexpr const char* kNftTable = "inet veltvpn";
inline constexpr const char* kNftChain = "output";
// The tunnel tool's own table: while a full tunnel runs it drops what leaves
// outside the tunnel; the kill-switch baseline replaces it.
inline constexpr const char* kNftUntunneledTable = "inet veltvpn_untunneled";
// A set of the table that holds the owner keys and the names too long for a
// rule comment; its elements' comments are what the JSON listing reads back.
inline constexpr const char* kNftNameSet = "names";
inline constexpr const char* kNftProviderElement = "p";
inline constexpr const char* kNftSubLayerElement = "s";
// The chain's first rule: replies of connections opened from outside pass, as
// the connect layers only judge connections this machine opens.
inline constexpr const char* kNftReplyComment = "c:reply";

// The firewall mark the tunnel's own sockets carry (wg-quick's default, 51820).
inline constexpr std::uint32_t kWireGuardFwmark = 0xCA6C;

// Program ids of this backend: 4 bytes are the tunnel's firewall mark (any other
// program); the service's own program is this tag and its socket group (4 bytes,
// little-endian), matched as "meta skgid".
inline constexpr std::uint8_t kNftGroupAppIdTag = 'g';
inline constexpr std::size_t kNftGroupAppIdSize = 5;

// Ids this backend gives filters that are rules (and members that joined a set
// after their add gave them such an id): this bit and 40 bits, written in the
// comment as "#" and 10 hex digits ahead of the name, so the id the add gave
// holds after the commit and in every later session.
inline constexpr std::uint64_t kNftWrittenIdBit = 1ULL << 61;
std::string NftIdToken(std::uint64_t id);  // "#" and the digits, no blank
// Splits a leading id token and its blank off text; false when there is none.
bool NftTakeIdToken(std::string& text, std::uint64_t& id);

// One rule of the service's chain as read back from the kernel.
struct NftRule {
  std::uint64_t handle = 0;
  std::uint64_t id = 0;  // as its comment gives it; 0: the handle is its id
  FilterLayer layer = FilterLayer::kAleAuthConnectV4;
  FilterAction action = FilterAction::kPermit;
  std::uint64_t weight = 0;
  std::u16string name;
  bool ours = false;       // its comment has the form this backend writes
  std::string nameDigest;  // set when the full name lives in the name set
  std::string memberSet;   // set for the rule of a member set: no filter itself
};

// A rule added in the open transaction, not yet in the kernel.
struct NftPendingRule {
  std::uint64_t id = 0;
  NftRule rule;
  std::string text;      // as RenderNftRule made it
  std::string longName;  // the escaped full name when it needs the name set
  // A member-shaped filter whose address its set held already: it joins the set
  // at the commit if that address has left it by then.
  std::string memberSet;
  std::uint32_t memberAddress = 0;
};

// Anything in the table this backend did not make (a chain, set, map, ...).
struct NftForeignObject {
  std::string kind;  // the nft object keyword: "chain", "set", "map", ...
  std::string name;
  std::uint64_t handle = 0;
};

// Filters of one shape, a permit or block of one IPv4 address and one protocol,
// live as elements of a set (the address, the filter's escaped name as comment)
// behind one rule per set: an allowlist of many addresses costs one element per
// filter, not a rule, and the chain stays as short as the baseline. The set's
// name carries the shape: action, protocol and weight. This is the filters'
// view; NftKernelSet is how the kernel holds them.
struct NftMember {
  std::u16string name;
  std::uint64_t id = 0;  // 0: the id of its set and address (NftMemberId)
  bool operator==(const NftMember&) const = default;
};
using NftMembers = std::map<std::uint32_t, NftMember>;  // by address, host order

struct NftMemberSet {
  std::string name;
  FilterAction action = FilterAction::kPermit;
  std::uint8_t protocol = 0;
  std::uint64_t weight = 0;
  NftMembers members;
};

// A set in the kernel that holds member filters: the set of one shape, or a
// pair set that holds a TCP and a UDP filter of one address, action, weight and
// name as one element (an allowlist gives every address both), so a long list
// costs the kernel one element per address.
struct NftKernelSet {
  std::string name;
  bool pair = false;
  FilterAction action = FilterAction::kPermit;
  std::uint8_t protocol = 0;  // of a set of one shape
  std::uint64_t weight = 0;
  std::size_t capacity = 0;  // its size as made; 0: unbounded
  NftMembers elements;
};

// A member set is made with a size: the kernel then keeps it in a hash of fixed
// buckets, which adds and removes elements at about twice the speed of the
// growing hash a set without one gets. A set outgrowing its size is made anew.
std::size_t NftMemberSetCapacity(std::size_t members);

// Ids of member filters: this bit, 16 bits naming the set, the address.
inline constexpr std::uint64_t kNftMemberIdBit = 1ULL << 62;

struct NftTableState {
  bool table = false;
  FilterGuid providerKey;
  bool chain = false;
  FilterGuid subLayerKey;
  std::uint64_t replyHandle = 0;  // 0: the reply rule is missing
  bool nameSet = false;
  std::map<std::string, std::string> elements;  // of the name set: key -> comment
  std::vector<NftRule> rules;                   // in chain order, the reply rule left out
  std::vector<NftMemberSet> memberSets;         // the filters' view of kernelSets
  std::vector<NftKernelSet> kernelSets;         // each with its rule among rules
  std::vector<NftForeignObject> foreign;
};

std::string FormatGuid(const FilterGuid& guid);
bool ParseGuid(const std::string& text, FilterGuid& out);

// Any name in the narrow character set a comment may hold without quoting:
// other code units become %XX (below U+0080) or %uXXXX, '%' included, so the
// escaped form cannot end the quoted comment or add nft syntax, and decodes back
// to exactly the name.
std::string NftEscapeName(const std::u16string& name);
bool NftUnescapeName(const std::string& escaped, std::u16string& out);

// 12 hex digits naming an escaped full name in the name set.
std::string NftNameDigest(const std::string& escaped);

// The name set's elements that hold one escaped full name: key -> chunk.
std::map<std::string, std::string> NftNameChunks(const std::string& escaped);

// The full names the name set holds, by digest; chunks that are missing or do
// not match their digest give no name.
std::map<std::string, std::u16string> NftNamesFromElements(
    const std::map<std::string, std::string>& elements);

// Match expressions, verdict and comment of one rule; kFwpInvalidParameter for
// a condition nftables cannot express here. A name too long for the comment
// shows there shortened with its digest, and longName gets the escaped full name.
// A nonzero id goes into the comment (see kNftWrittenIdBit).
std::uint32_t RenderNftRule(const FilterSpec& filter, std::string& out, std::string& longName,
                            std::uint64_t id = 0);

// The filter's address and protocol, and its escaped name, when it has the shape
// of a member filter and a name that fits an element's comment.
bool NftMemberShape(const FilterSpec& filter, std::uint32_t& address, std::uint8_t& protocol,
                    std::string& escapedName);
std::string NftMemberSetName(FilterAction action, std::uint8_t protocol, std::uint64_t weight);
bool ParseNftMemberSetName(const std::string& name, NftMemberSet& out);
std::string NftPairSetName(FilterAction action, std::uint64_t weight);
// The name of either kind of kernel set; false for any other name.
bool ParseNftKernelSetName(const std::string& name, NftKernelSet& out);
// How the kernel sets should hold the member filters: pairs where a TCP and a
// UDP filter agree, the rest in the set of their shape; sets left empty absent.
std::vector<NftKernelSet> NftWantedKernelSets(const std::vector<NftMemberSet>& memberSets);
// The member filters the kernel sets hold, by shape.
std::vector<NftMemberSet> NftMemberSetsOf(const std::vector<NftKernelSet>& kernelSets);
std::uint64_t NftMemberId(const std::string& setName, std::uint32_t address);
// The comment of a member set's rule, and the rule itself.
std::string NftMemberRuleComment(const std::string& setName);
std::string NftMemberRuleText(const NftKernelSet& set);
// One element of a member set, as batch syntax: "192.0.2.4 comment \"...\"".
std::string NftMemberElement(std::uint32_t address, const NftMember& member);
std::string NftIpv4Text(std::uint32_t hostOrder);

// Reads a rule comment as RenderNftRule writes it; false for any other text.
bool ParseNftRuleComment(const std::string& comment, NftRule& rule);

// The batch lines that put the pending rules into the chain of the kept rules
// (in chain order): rules run in order, so each goes after the last rule of at
// least its weight, higher weight first and earlier first among equals, and all
// after the reply rule (handle replyHandle; 0 when it is added in this batch).
std::string NftPlacementLines(const std::vector<NftRule>& kept,
                              const std::vector<NftPendingRule>& pending,
                              std::uint64_t replyHandle);

// The rule text of the reply rule.
std::string NftReplyRuleText();

// Parses `nft -j list table inet veltvpn` (JSON, handles included); false for
// text that is no such listing.
bool ParseNftJsonListing(const std::string& json, NftTableState& out);

// The table's keys alone, from `nft -j list chains inet` and `nft -j list set inet
// veltvpn names` (empty when the table has no such set): no rules, no foreign objects.
bool ParseNftKeyListing(const std::string& chainsJson, const std::string& setJson,
                        NftTableState& out);

// Parses `nft -j list tables inet`: whether the service's table is among them.
bool ParseNftTableList(const std::string& json, bool& hasOurTable);

}  // namespace veltvpn::platform
