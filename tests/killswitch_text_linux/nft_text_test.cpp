// The nft text layer without a kernel: names, rule text, listings, placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/filter.h"
#include "platform/linux/filter_nftables_text.h"

namespace veltvpn::testing {
namespace {

using namespace veltvpn::platform;

// One name in both spellings: the raw UTF-16 text and the exact escaped text. The same pair drives
// both directions, so a change to the escape has to be made in the writer and the reader together.
struct NameCase {
  const char* title;
  std::u16string name;
  std::string escaped;
};

class NftEscapeNameTest : public ::testing::TestWithParam<NameCase> {};

// A round trip: escape, compare with the exact text, check every character against the allowed
// set, then unescape and expect the very same UTF-16 units back.
TEST_P(NftEscapeNameTest, EscapesToTheSafeSetAndBackExactly) {
  const std::string escaped = NftEscapeName(GetParam().name);
  EXPECT_EQ(escaped, GetParam().escaped);
  for (const char c : escaped) {
    // The set leaves out the quote, semicolon, braces, backslash, '#' and control characters,
    // which could end the quoted comment or mean something to nft. '%' is allowed since it starts
    // an escape. The cast is needed because isalnum is undefined for a negative char.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                std::string(" .:/()_-,=+[]@%").find(c) != std::string::npos)
        << escaped;
  }
  // A non-empty start value lets the Empty case show that the output is overwritten, not appended
  // to or left alone.
  std::u16string back = u"stale";
  ASSERT_TRUE(NftUnescapeName(escaped, back));
  EXPECT_EQ(back, GetParam().name);
}

// A unit below 0x80 outside the allowed set becomes %xx, one above it %uxxxx, both in lower-case
// hex: a newline gives %0a, U+00E9 gives %u00e9. '%' itself is escaped, so "100%25" becomes
// "100%2525" and still reads back as typed. A blank is escaped only at either end: " a b " gives
// "%20a b%20". Units are escaped one at a time, so a lone surrogate survives. The Nul case passes
// its length, as the string would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Names, NftEscapeNameTest,
    ::testing::Values(NameCase{"Plain", u"ALLOW DNS UDP/53 (v4)", "ALLOW DNS UDP/53 (v4)"},
                      NameCase{"Prefixed", u"VELTVPN:ALLOW cp-pinned v4:203.0.113.10",
                               "VELTVPN:ALLOW cp-pinned v4:203.0.113.10"},
                      NameCase{"V6Address", u"ALLOW DHCPv6 client UDP 546 to ff02::1:2 547",
                               "ALLOW DHCPv6 client UDP 546 to ff02::1:2 547"},
                      NameCase{"Empty", u"", ""},
                      NameCase{"EntryWithAComment",
                               u"VELTVPN:ALLOW split-bypass v4:10.200.3.9/32 # office",
                               "VELTVPN:ALLOW split-bypass v4:10.200.3.9/32 %23 office"},
                      NameCase{"Quote", u"a\" drop comment \"x", "a%22 drop comment %22x"},
                      NameCase{"Newline", u"a\nflush ruleset", "a%0aflush ruleset"},
                      NameCase{"Semicolon", u"a; flush ruleset", "a%3b flush ruleset"},
                      NameCase{"Braces", u"a { b }", "a %7b b %7d"},
                      NameCase{"Backslash", u"a\\\"", "a%5c%22"}, NameCase{"Tab", u"a\tb", "a%09b"},
                      NameCase{"Nul", std::u16string(u"a\0b", 3), "a%00b"},
                      NameCase{"Percent", u"100%25", "100%2525"},
                      NameCase{"BlanksAtTheEnds", u" a b ", "%20a b%20"},
                      NameCase{"NonAscii", u"caf\u00e9", "caf%u00e9"},
                      NameCase{"LoneSurrogate", u"x\xD83D", "x%ud83d"}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return p.param.title; });

// The reader is strict. It refuses cut-off or non-hex escapes, the long form for a unit that fits
// the short one (%u0041), the short form for one that needs the long (%80), and raw characters the
// writer would have escaped. Text that some other program put in a comment is thus less likely to
// pass for a name.
TEST(NftUnescapeNameTest, RefusesWhatTheEscapeNeverWrites) {
  for (const char* text : {"%4", "%zz", "%u00e", "%u0041", "%80", "a\"b", "a#b", "a;b", "~"}) {
    std::u16string out;
    EXPECT_FALSE(NftUnescapeName(text, out)) << text;
  }
}

// Builds a filter with the one-letter name "n", so the comment of a rendered rule ends in " n" and
// the cases can leave it out of their text. The default weight 0xF0 has leading zeros once
// printed, which exercises the padding.
FilterSpec MakeFilter(FilterLayer layer, std::vector<FilterCondition> conditions,
                      FilterAction action = FilterAction::kPermit, std::uint64_t weight = 0xF0) {
  FilterSpec f;
  f.name = u"n";
  f.layer = layer;
  f.action = action;
  f.weight = weight;
  f.conditions = std::move(conditions);
  return f;
}

// ExactText expects "v4" for this layer and "v6" for any other, so a case there has to use one of
// these two.
constexpr FilterLayer kV4 = FilterLayer::kAleAuthConnectV4;
constexpr FilterLayer kV6 = FilterLayer::kAleAuthConnectV6;

// ff02::1:2 in network byte order. The bytes not set are zero; bytes 12 and 13 form the group
// 0001, bytes 14 and 15 the group 0002.
std::array<std::uint8_t, 16> DhcpServers() {
  std::array<std::uint8_t, 16> a{0xFF, 0x02};
  a[13] = 1;
  a[15] = 2;
  return a;
}

// One filter with the status and rule text expected for it. For a status other than success the
// text is not looked at and stays empty in the cases.
struct RuleCase {
  const char* title;
  FilterSpec filter;
  std::uint32_t status;
  std::string text;  // without the comment
};

class RenderNftRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RenderNftRuleTest, ExactText) {
  std::string out;
  // Starts non-empty so that the check below proves the call clears it when the name fits in the
  // comment.
  std::string longName = "stale";
  ASSERT_EQ(RenderNftRule(GetParam().filter, out, longName), GetParam().status);
  // A refused filter is checked for its status alone; what the output then holds is not pinned
  // down here.
  if (GetParam().status != kFwpSuccess) {
    return;
  }
  // "n" fits in the comment, so nothing has to go into the name set.
  EXPECT_TRUE(longName.empty());
  const std::string layer = GetParam().filter.layer == kV4 ? "v4" : "v6";
  const std::string action = GetParam().filter.action == FilterAction::kPermit ? "accept" : "drop";
  // Sixteen hex digits and the terminating NUL.
  char weight[17];
  // The fixed width keeps the comment's fields at known lengths: 0xF0 prints as 00000000000000f0.
  std::snprintf(weight, sizeof weight, "%016llx",
                static_cast<unsigned long long>(GetParam().filter.weight));
  // The whole rule is compared, so the order of the matches counts too. A v4 permit filter with
  // the defaults ends in: accept comment "v4 accept 00000000000000f0 n".
  EXPECT_EQ(out, GetParam().text + " comment \"" + layer + " " + action + " " + weight + " n\"");
}

// A four-byte app id is a packet mark, lowest byte first: 6C CA 00 00 reads as 0x0000ca6c.
const std::vector<std::uint8_t> kMark = {0x6C, 0xCA, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Conditions, RenderNftRuleTest,
    ::testing::Values(
        RuleCase{"NoConditionDrops", MakeFilter(kV6, {}, FilterAction::kBlock, 0), kFwpSuccess,
                 "meta nfproto ipv6 drop"},
        RuleCase{"RemoteV4Host",
                 MakeFilter(kV4, {FilterCondition::RemoteV4(0x7F000001, 0xFFFFFFFF)}), kFwpSuccess,
                 "meta nfproto ipv4 ip daddr 127.0.0.1/32 accept"},
        RuleCase{"RemoteV4Masked",
                 MakeFilter(kV4, {FilterCondition::RemoteV4(0x0A0102FF, 0xFF000000)}), kFwpSuccess,
                 "meta nfproto ipv4 ip daddr 10.0.0.0/8 accept"},
        RuleCase{"RemoteV4GappedMask",
                 MakeFilter(kV4, {FilterCondition::RemoteV4(0x0A000000, 0xFF00FF00)}),
                 kFwpInvalidParameter, ""},
        RuleCase{"RemoteV4OnTheV6Layer",
                 MakeFilter(kV6, {FilterCondition::RemoteV4(0x0A000000, 0xFF000000)}),
                 kFwpInvalidParameter, ""},
        RuleCase{"RemoteV6", MakeFilter(kV6, {FilterCondition::RemoteV6(DhcpServers(), 128)}),
                 kFwpSuccess, "meta nfproto ipv6 ip6 daddr ff02::1:2/128 accept"},
        RuleCase{"RemoteV6Prefix", MakeFilter(kV6, {FilterCondition::RemoteV6(DhcpServers(), 8)}),
                 kFwpSuccess, "meta nfproto ipv6 ip6 daddr ff00::/8 accept"},
        RuleCase{"ProtocolAndRemotePort",
                 MakeFilter(kV4, {FilterCondition::Protocol(17), FilterCondition::RemotePort(53)}),
                 kFwpSuccess, "meta nfproto ipv4 meta l4proto 17 th dport 53 accept"},
        RuleCase{"PortWithoutProtocol", MakeFilter(kV4, {FilterCondition::RemotePort(443)}),
                 kFwpSuccess, "meta nfproto ipv4 meta l4proto { 6, 17 } th dport 443 accept"},
        RuleCase{"DhcpLocalAndRemotePort",
                 MakeFilter(kV4, {FilterCondition::Protocol(17), FilterCondition::LocalPort(68),
                                  FilterCondition::RemotePort(67)}),
                 kFwpSuccess, "meta nfproto ipv4 meta l4proto 17 th sport 68 th dport 67 accept"},
        RuleCase{"Dhcpv6",
                 MakeFilter(kV6, {FilterCondition::Protocol(17), FilterCondition::LocalPort(546),
                                  FilterCondition::RemotePort(547),
                                  FilterCondition::RemoteV6(DhcpServers(), 128)}),
                 kFwpSuccess,
                 "meta nfproto ipv6 meta l4proto 17 th sport 546 th dport 547 ip6 daddr "
                 "ff02::1:2/128 accept"},
        RuleCase{
            "NeighbourDiscoveryTypesAreOneSet",
            MakeFilter(kV6, {FilterCondition::Protocol(58), FilterCondition::LocalPort(133),
                             FilterCondition::LocalPort(134), FilterCondition::LocalPort(135),
                             FilterCondition::LocalPort(136), FilterCondition::LocalPort(137)}),
            kFwpSuccess,
            "meta nfproto ipv6 meta l4proto 58 icmpv6 type { nd-router-solicit, "
            "nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } "
            "accept"},
        RuleCase{"IcmpV4Type",
                 MakeFilter(kV4, {FilterCondition::Protocol(1), FilterCondition::LocalPort(8)}),
                 kFwpSuccess, "meta nfproto ipv4 meta l4proto 1 icmp type 8 accept"},
        RuleCase{"IcmpWithARemotePort",
                 MakeFilter(kV6, {FilterCondition::Protocol(58), FilterCondition::RemotePort(0)}),
                 kFwpInvalidParameter, ""},
        RuleCase{"IcmpMixedWithUdp",
                 MakeFilter(kV6, {FilterCondition::Protocol(58), FilterCondition::Protocol(17),
                                  FilterCondition::LocalPort(135)}),
                 kFwpInvalidParameter, ""},
        RuleCase{
            "ProtocolAlternatives",
            MakeFilter(kV4, {FilterCondition::Protocol(6), FilterCondition::Protocol(17),
                             FilterCondition::RemotePort(53), FilterCondition::RemotePort(853)}),
            kFwpSuccess, "meta nfproto ipv4 meta l4proto { 6, 17 } th dport { 53, 853 } accept"},
        RuleCase{"AddressAlternatives",
                 MakeFilter(kV4, {FilterCondition::RemoteV4(0xC0000201, 0xFFFFFFFF),
                                  FilterCondition::RemoteV4(0xC0000202, 0xFFFFFFFF)}),
                 kFwpSuccess, "meta nfproto ipv4 ip daddr { 192.0.2.1/32, 192.0.2.2/32 } accept"},
        RuleCase{"AppIdIsTheMark",
                 MakeFilter(kV4, {FilterCondition::App(kMark), FilterCondition::Protocol(17)}),
                 kFwpSuccess, "meta nfproto ipv4 meta l4proto 17 meta mark 0x0000ca6c accept"},
        RuleCase{"AppIdOfAnotherSize", MakeFilter(kV4, {FilterCondition::App({1, 2, 3})}),
                 kFwpInvalidParameter, ""},
        RuleCase{
            "AppIdOfTheServiceIsItsGroup",
            MakeFilter(kV6, {FilterCondition::App({'g', 0x35, 0x00, 0x56, 0x56}),
                             FilterCondition::RemotePort(53)}),
            kFwpSuccess,
            "meta nfproto ipv6 meta l4proto { 6, 17 } th dport 53 meta skgid 1448476725 accept"},
        RuleCase{"MarkAndGroupInOneRule",
                 MakeFilter(kV4, {FilterCondition::App(kMark),
                                  FilterCondition::App({'g', 0x35, 0x00, 0x56, 0x56})}),
                 kFwpInvalidParameter, ""},
        RuleCase{"InterfaceIndex", MakeFilter(kV6, {FilterCondition::InterfaceIndex(7)}),
                 kFwpSuccess, "meta nfproto ipv6 meta oif 7 accept"},
        RuleCase{"LoopbackFlag", MakeFilter(kV4, {FilterCondition::Flags(kFilterFlagIsLoopback)}),
                 kFwpSuccess, "meta nfproto ipv4 oifname \"lo\" accept"},
        RuleCase{"OtherFlags", MakeFilter(kV4, {FilterCondition::Flags(0x2)}), kFwpInvalidParameter,
                 ""}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return p.param.title; });

// Renders a name, cuts the comment out of the rule and parses it again. Short names must come back
// from the comment alone, long ones through the digest and the name set.
TEST(RenderNftRuleNameTest, AnyNameIsCarriedAndReadBack) {
  // Thirty characters, which the lengths below build on. Without an id the comment spends 27 on
  // "v4 accept ", the 16 weight digits and a blank, so 30 + 71 characters fill the 128 exactly.
  const std::u16string prefix = u"VELTVPN:ALLOW split-bypass v4:";
  // Without an id (an earlier version's rules) and with one, which then reads back.
  for (const std::uint64_t id :
       {std::uint64_t{0}, kNftWrittenIdBit | std::uint64_t{0xABCDEF0123}}) {
    // The names cover a '#', a quote with nft commands behind it, the exact fit, a long name with
    // characters to escape, and 3000 units that take six characters each once escaped, 18000 in
    // all.
    for (const std::u16string& name :
         {prefix + u"10.200.3.9/32 # office", prefix + u"x\" ; flush ruleset ; #",
          prefix + std::u16string(71, u'a'), prefix + std::u16string(200, u'b') + u"\n\"{}",
          std::u16string(3000, u'\u00e9')}) {
      SCOPED_TRACE(std::to_string(name.size()) + " id " + std::to_string(id));
      FilterSpec f = MakeFilter(kV4, {FilterCondition::RemoteV4(0x0AC80309, 0xFFFFFFFF)});
      f.name = name;
      std::string text;
      std::string longName;
      // The id is written into the comment as well and takes room from the name. Whether a name
      // still fits therefore depends on the id, and the test branches on longName instead of on
      // the length.
      ASSERT_EQ(RenderNftRule(f, text, longName, id), kFwpSuccess);
      // The first match is the real start of the comment, because a quote inside a name is
      // escaped.
      const std::size_t open = text.find(" comment \"");
      ASSERT_NE(open, std::string::npos);
      // Ten characters open the comment, from the blank to the quote; the eleventh taken off is
      // the closing quote.
      const std::string comment = text.substr(open + 10, text.size() - open - 11);
      // nft accepts at most 128 characters of comment on a rule, so a longer one would make it
      // reject the rule.
      EXPECT_LE(comment.size(), 128u);
      // A raw quote would end the comment early and let the rest of the name be read as nft
      // syntax.
      EXPECT_EQ(comment.find('"'), std::string::npos);
      EXPECT_EQ(text.back(), '"');

      NftRule rule;
      ASSERT_TRUE(ParseNftRuleComment(comment, rule));
      EXPECT_EQ(rule.weight, f.weight);
      EXPECT_EQ(rule.id, id);
      // An empty longName means the comment holds the entire name, and then there must be no
      // digest pointing at the name set.
      if (longName.empty()) {
        EXPECT_EQ(rule.name, name);
        EXPECT_TRUE(rule.nameDigest.empty());
        continue;
      }
      // Too long for the comment: shortened there, whole in the name set.
      EXPECT_EQ(rule.nameDigest, NftNameDigest(longName));
      EXPECT_FALSE(rule.name.empty());
      EXPECT_EQ(name.compare(0, rule.name.size(), rule.name), 0) << "the comment shows its start";
      // Splits the escaped name into set elements and joins them again. The result is keyed by
      // digest, which is how a rule's shortened comment finds its full name.
      const auto names = NftNamesFromElements(NftNameChunks(longName));
      ASSERT_EQ(names.count(rule.nameDigest), 1u);
      EXPECT_EQ(names.at(rule.nameDigest), name);
    }
  }
}

// 40000 characters are more than the name set takes for one name. The filter is refused as a
// whole, with no rule text, so a rule with a name that cannot be read back is not written.
TEST(RenderNftRuleNameTest, ANameBeyondTheNameSetIsRefused) {
  FilterSpec f = MakeFilter(kV4, {});
  f.name = std::u16string(40000, u'a');
  std::string out;
  std::string longName;
  EXPECT_EQ(RenderNftRule(f, out, longName), kFwpInvalidParameter);
  EXPECT_TRUE(out.empty());
}

// A name is rebuilt only from a full run of chunks whose joined text still matches the digest in
// their keys. With a chunk lost or altered the digest yields no name at all, not a partial one.
TEST(NftNamesFromElementsTest, ABrokenOrForgedNameGivesNoName) {
  const std::string escaped(300, 'x');
  const std::string digest = NftNameDigest(escaped);
  std::map<std::string, std::string> chunks = NftNameChunks(escaped);
  // The edits below rely on three chunks, numbered 00 to 02: one drops the middle chunk, the other
  // replaces the last. With another count they would no longer test a gap and a changed ending.
  ASSERT_EQ(chunks.size(), 3u);
  std::map<std::string, std::string> gap = chunks;
  gap.erase("n" + digest + "01");
  std::map<std::string, std::string> changed = chunks;
  changed["n" + digest + "02"] = "y";
  for (const auto* elements : {&gap, &changed}) {
    EXPECT_EQ(NftNamesFromElements(*elements).count(digest), 0u);
  }
  // The provider key lives in the same set under "p". It must neither be taken for a chunk nor
  // spoil the intact name beside it, hence a size of one.
  chunks["p"] = "p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}";
  EXPECT_EQ(NftNamesFromElements(chunks).size(), 1u) << "other elements are no names";
}

// As `nft -j list table inet veltvpn` printed it (nftables 1.0.6): keys and a long
// name in the name set, the reply rule, a rule that is not ours, a foreign set,
// counter and chain.
constexpr const char* kListing = R"json({"nftables": [
{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},
{"table": {"family": "inet", "name": "veltvpn", "handle": 7}},
{"set": {"family": "inet", "name": "names", "table": "veltvpn", "type": "ifname", "handle": 2,
  "elem": [{"elem": {"val": "p", "comment": "p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}"}},
           {"elem": {"val": "s", "comment": "s:{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}"}},
           {"elem": {"val": "nLONGDIGEST00", "comment": "not a chunk key"}},
           "bare"]}},
{"set": {"family": "inet", "name": "s", "table": "veltvpn", "type": "ipv4_addr", "handle": 3,
  "elem": ["192.0.2.2"]}},
{"counter": {"family": "inet", "name": "c", "table": "veltvpn", "handle": 9, "packets": 0, "bytes": 0}},
{"chain": {"family": "inet", "table": "veltvpn", "name": "output", "handle": 1, "type": "filter",
  "hook": "output", "prio": 0, "policy": "accept"}},
{"chain": {"family": "inet", "table": "veltvpn", "name": "other", "handle": 6, "type": "filter",
  "hook": "output", "prio": 5, "policy": "drop"}},
{"rule": {"family": "inet", "table": "veltvpn", "chain": "output", "handle": 4, "comment": "c:reply",
  "expr": [{"match": {"op": "==", "left": {"ct": {"key": "direction"}}, "right": "reply"}}, {"accept": null}]}},
{"rule": {"family": "inet", "table": "veltvpn", "chain": "output", "handle": 5,
  "comment": "v4 accept f000000000000000 ALLOW loopback v4", "expr": [{"accept": null}]}},
{"rule": {"family": "inet", "table": "veltvpn", "chain": "output", "handle": 8,
  "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "@s"}}, {"accept": null}]}},
{"rule": {"family": "inet", "table": "veltvpn", "chain": "output", "handle": 10,
  "comment": "v4 accept f000000000000000 VELTVPN:ALLOW split-bypass v4:10.200.3.9/32 %23 office", "expr": []}},
{"rule": {"family": "inet", "table": "veltvpn", "chain": "output", "handle": 11,
  "comment": "v4 drop 0000000000000000 BLOCK all outbound connect (v4)", "expr": []}},
{"rule": {"family": "inet", "table": "veltvpn", "chain": "other", "handle": 12, "expr": []}},
{"rule": {"family": "inet", "table": "elsewhere", "chain": "output", "handle": 13, "expr": []}}
]})json";

// Reads the full listing above. Objects fall into three groups: our own table, chain, name set and
// reply rule set fields of the state, other rules in our chain go to rules, and other objects in
// the table go to foreign.
TEST(ParseNftJsonListingTest, ReadsKeysRulesAndForeignObjects) {
  NftTableState state;
  ASSERT_TRUE(ParseNftJsonListing(kListing, state));
  EXPECT_TRUE(state.table);
  EXPECT_TRUE(state.chain);
  EXPECT_TRUE(state.nameSet);
  // The keys are stored as comments on the set elements "p" and "s", each with its letter and a
  // colon in front of the GUID.
  EXPECT_EQ(FormatGuid(state.providerKey), "{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}");
  EXPECT_EQ(FormatGuid(state.subLayerKey), "{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}");
  // The reply rule is known by its comment "c:reply". Its handle is kept apart and it does not
  // appear among the rules, so the four rows below leave out handle 4.
  EXPECT_EQ(state.replyHandle, 4u);
  // An element without a comment is listed as a plain string, not an object, and has to be kept
  // too.
  EXPECT_EQ(state.elements.count("bare"), 1u);
  struct Row {
    std::uint64_t handle;
    bool ours;
    FilterAction action;
    std::uint64_t weight;
    std::u16string name;
  };
  // Handle 8 has no comment of our form, so it is kept with ours false and default values. Handles
  // 12 and 13 are missing because they belong to another chain and another table.
  const std::vector<Row> expected = {
      {5, true, FilterAction::kPermit, 0xF000000000000000, u"ALLOW loopback v4"},
      {8, false, FilterAction::kPermit, 0, u""},
      {10, true, FilterAction::kPermit, 0xF000000000000000,
       u"VELTVPN:ALLOW split-bypass v4:10.200.3.9/32 # office"},
      {11, true, FilterAction::kBlock, 0, u"BLOCK all outbound connect (v4)"},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists by the same count.
  ASSERT_EQ(state.rules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state.rules[i].handle, expected[i].handle);
    EXPECT_EQ(state.rules[i].ours, expected[i].ours);
    EXPECT_EQ(state.rules[i].action, expected[i].action);
    EXPECT_EQ(state.rules[i].weight, expected[i].weight);
    EXPECT_EQ(state.rules[i].name, expected[i].name);
  }
  // Flattened to "kind name handle" so that one comparison covers content and order. The set
  // "names" and the chain "output" are ours and must not show up.
  std::vector<std::string> foreign;
  for (const NftForeignObject& o : state.foreign) {
    foreign.push_back(o.kind + " " + o.name + " " + std::to_string(o.handle));
  }
  EXPECT_EQ(foreign, (std::vector<std::string>{"set s 3", "counter c 9", "chain other 6"}));
}

// The name has 181 characters, 183 once '#' becomes %23, against the 101 that fit beside the
// 27-character header. The listing is put together from the real output of the renderer, so writer
// and reader are tested against each other.
TEST(ParseNftJsonListingTest, ALongNameIsReadFromTheNameSet) {
  const std::u16string name = u"VELTVPN:ALLOW split-bypass v4:" + std::u16string(150, u'z') + u"#";
  FilterSpec f = MakeFilter(kV4, {});
  f.name = name;
  std::string text;
  std::string longName;
  ASSERT_EQ(RenderNftRule(f, text, longName), kFwpSuccess);
  // Guards the purpose of the test: if the name fitted in the comment, the name set would not be
  // used.
  ASSERT_FALSE(longName.empty());
  const std::size_t open = text.find(" comment \"");
  const std::string comment = text.substr(open + 10, text.size() - open - 11);
  std::string elements;
  // Each element starts with a comma because the list already opens with "p". Keys and chunks go
  // into the JSON as they are, since escaped text holds no quote or backslash.
  for (const auto& [key, chunk] : NftNameChunks(longName)) {
    elements += R"(,{"elem": {"val": ")";
    elements += key + R"(", "comment": ")";
    elements += chunk + R"("}})";
  }
  const std::string listing =
      R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 1}},
      {"set": {"family": "inet", "name": "names", "table": "veltvpn", "type": "ifname",
       "handle": 2, "elem": ["p")" +
      elements + R"(]}},
      {"chain": {"family": "inet", "table": "veltvpn", "name": "output", "handle": 3}},
      {"rule": {"family": "inet", "table": "veltvpn", "chain": "output", "handle": 4,
       "comment": ")" +
      comment + R"(", "expr": []}}]})";
  NftTableState state;
  ASSERT_TRUE(ParseNftJsonListing(listing, state));
  ASSERT_EQ(state.rules.size(), 1u);
  EXPECT_EQ(state.rules[0].name, name);
  EXPECT_TRUE(state.providerKey.IsNil()) << "an element without a comment is no key";
  EXPECT_TRUE(state.subLayerKey.IsNil());
}

// A complete listing and whether it parses. A case that parses must also show our table and carry
// no usable keys, as the test checks both for all such cases.
struct ListingCase {
  const char* title;
  std::string json;
  bool parses;
};

class ParseNftJsonListingCaseTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ParseNftJsonListingCaseTest, LeftoversHaveNoKeysAndBrokenTextFails) {
  NftTableState state;
  ASSERT_EQ(ParseNftJsonListing(GetParam().json, state), GetParam().parses);
  if (GetParam().parses) {
    EXPECT_TRUE(state.table);
    EXPECT_TRUE(state.providerKey.IsNil());
    EXPECT_TRUE(state.subLayerKey.IsNil());
  }
}

// Keys count only under conditions: the name set must have the type ifname, and the sublayer key
// also needs our chain to be hooked. A rule with a missing or negative handle fails the whole
// listing, since a rule without a usable handle could not be addressed later. A listing without
// our table fails as well; the same name in family ip is a different table.
INSTANTIATE_TEST_SUITE_P(
    Listings, ParseNftJsonListingCaseTest,
    ::testing::Values(
        ListingCase{"NoNameSet",
                    R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 1}},
                    {"chain": {"family": "inet", "table": "veltvpn", "name": "output",
                     "handle": 1, "hook": "output"}},
                    {"rule": {"family": "inet", "table": "veltvpn", "chain": "output",
                     "handle": 2, "expr": [{"drop": null}]}}]})",
                    true},
        // A sublayer key on a chain that hooks nothing is no sublayer.
        ListingCase{"ChainWithoutHook",
                    R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 1}},
                    {"set": {"family": "inet", "name": "names", "table": "veltvpn",
                     "type": "ifname", "handle": 2, "elem": [{"elem": {"val": "s",
                     "comment": "s:{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}"}}]}},
                    {"chain": {"family": "inet", "table": "veltvpn", "name": "output",
                     "handle": 3}}]})",
                    true},
        ListingCase{"NamesSetOfAnotherType",
                    R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 1}},
                    {"set": {"family": "inet", "name": "names", "table": "veltvpn",
                     "type": "ipv4_addr", "handle": 2, "elem": [{"elem": {"val": "p",
                     "comment": "p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}"}}]}}]})",
                    true},
        ListingCase{"RuleWithoutHandle",
                    R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 1}},
                    {"rule": {"family": "inet", "table": "veltvpn", "chain": "output"}}]})",
                    false},
        ListingCase{"NegativeHandle",
                    R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 1}},
                    {"rule": {"family": "inet", "table": "veltvpn", "chain": "output",
                     "handle": -2}}]})",
                    false},
        ListingCase{
            "AnotherTable",
            R"({"nftables": [{"table": {"family": "ip", "name": "veltvpn", "handle": 1}}]})",
            false},
        ListingCase{"Truncated", R"({"nftables": [{"table": {"family": "inet")", false},
        ListingCase{"NotAnArray", R"({"nftables": {}})", false},
        ListingCase{"Text", "table inet veltvpn {\n}\n", false}),
    [](const ::testing::TestParamInfo<ListingCase>& p) { return p.param.title; });

// Two separate listings, the chains of all tables and our name set, followed by what they should
// prove. An empty set string stands for a set that could not be listed.
struct KeyCase {
  const char* title;
  std::string chains;
  std::string set;
  bool table;
  bool chain;
  bool subLayerKey;
};

class ParseNftKeyListingTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ParseNftKeyListingTest, TableChainAndKeysFromChainsAndTheSet) {
  NftTableState state;
  ASSERT_TRUE(ParseNftKeyListing(GetParam().chains, GetParam().set, state));
  EXPECT_EQ(state.table, GetParam().table);
  EXPECT_EQ(state.chain, GetParam().chain);
  // The sublayer key depends on both inputs: it needs the element in the set and our hooked chain.
  EXPECT_EQ(!state.subLayerKey.IsNil(), GetParam().subLayerKey);
  // The provider key needs the set alone. This holds as every non-empty set in the cases has the
  // element "p".
  EXPECT_EQ(!state.providerKey.IsNil(), !GetParam().set.empty());
  EXPECT_TRUE(state.foreign.empty()) << "a partial view claims nothing else";
  EXPECT_TRUE(state.rules.empty());
}

// Holds a chain of the same name in another table and another chain in our table, so a match on
// the chain name or on the table alone would not be enough.
const std::string kOurChain =
    R"({"nftables": [{"chain": {"family": "inet", "table": "filter", "name": "output",
    "handle": 1, "hook": "output"}}, {"chain": {"family": "inet", "table": "veltvpn",
    "name": "output", "handle": 1, "hook": "output"}}, {"chain": {"family": "inet",
    "table": "veltvpn", "name": "other", "handle": 4, "hook": "output"}}]})";
const std::string kOtherTablesChain =
    R"({"nftables": [{"chain": {"family": "inet", "table": "filter", "name": "output",
    "handle": 1, "hook": "output"}}]})";
const std::string kKeys =
    R"({"nftables": [{"set": {"family": "inet", "name": "names", "table": "veltvpn",
    "type": "ifname", "handle": 2, "elem": [
    {"elem": {"val": "p", "comment": "p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}"}},
    {"elem": {"val": "s", "comment": "s:{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}"}}]}}]})";

// KeysWithoutTheChain reports the table as present although no chain of it is listed: the set can
// only exist inside the table. The sublayer key is dropped there, the provider key stays.
INSTANTIATE_TEST_SUITE_P(
    Views, ParseNftKeyListingTest,
    ::testing::Values(KeyCase{"OurTable", kOurChain, kKeys, true, true, true},
                      KeyCase{"KeysWithoutTheChain", kOtherTablesChain, kKeys, true, false, false},
                      KeyCase{"ChainWithoutTheSet", kOurChain, "", true, true, false},
                      KeyCase{"NoTable", kOtherTablesChain, "", false, false, false}),
    [](const ::testing::TestParamInfo<KeyCase>& p) { return p.param.title; });

TEST(ParseNftTableListTest, FindsTheTableAmongOthers) {
  // Starts as true so that the first listing, which has only another table, shows that the call
  // resets it.
  bool has = true;
  ASSERT_TRUE(ParseNftTableList(
      R"({"nftables": [{"metainfo": {}}, {"table": {"family": "inet", "name": "filter"}}]})", has));
  EXPECT_FALSE(has);
  ASSERT_TRUE(ParseNftTableList(
      R"({"nftables": [{"table": {"family": "inet", "name": "veltvpn", "handle": 3}}]})", has));
  EXPECT_TRUE(has);
  // Text that is not JSON is a failure, which differs from a good listing without the table.
  EXPECT_FALSE(ParseNftTableList("Error: nope", has));
}

// nft's own placement of "insert rule" and "add rule ... position", applied to
// the chain of the kept rules; new handles count up.
class ChainModel {
 public:
  // Runs the lines in order, as nft does with a batch, so a later line sees the rules placed by
  // earlier ones. A failed assertion leaves this method only; the calling test goes on.
  void Apply(const std::string& batch) {
    std::istringstream in(batch);
    std::string line;
    const std::string chain = std::string(kNftTable) + " " + kNftChain + " ";
    while (std::getline(in, line)) {
      NftRule rule;
      // Every line takes a new handle, which the planner cannot know while it writes the batch. It
      // can anchor only on rules that were there before.
      rule.handle = ++lastHandle_;
      const std::size_t comment = line.find(" comment \"");
      ASSERT_NE(comment, std::string::npos) << line;
      std::istringstream words(line.substr(comment + 10));
      std::string layer;
      std::string action;
      std::string weight;
      words >> layer >> action >> weight;
      rule.weight = std::stoull(weight, nullptr, 16);
      rule.action = action == "drop" ? FilterAction::kBlock : FilterAction::kPermit;
      // The 3 stands for the blanks after layer, action and weight. For "v4 accept" and 16 digits
      // the name starts 27 characters into the comment.
      const std::string name =
          line.substr(comment + 10 + layer.size() + action.size() + weight.size() + 3);
      // Drops the closing quote and copies the bytes without unescaping, so tests with this model
      // need short names made of plain characters.
      rule.name.assign(name.begin(), name.end() - 1);
      // rfind with position 0 asks whether the line starts with the text. An insert without a
      // position goes to the head of the chain.
      if (line.rfind("insert rule " + chain, 0) == 0) {
        rules_.insert(rules_.begin(), rule);
      } else if (line.rfind("add rule " + chain + "position ", 0) == 0) {
        // Skips the nine characters of "position "; stoull stops at the blank after the number.
        const std::uint64_t anchor = std::stoull(line.substr(("add rule " + chain).size() + 9));
        const auto at = std::find_if(rules_.begin(), rules_.end(),
                                     [&](const NftRule& r) { return r.handle == anchor; });
        ASSERT_NE(at, rules_.end()) << line;
        // "add rule ... position" puts the new rule right after the anchor. Several adds on one
        // anchor therefore end up in the reverse of the order in which they were written.
        rules_.insert(at + 1, rule);
      } else {
        FAIL() << line;
      }
    }
  }
  // The reply rule at the head, as a new chain has it.
  std::uint64_t AddReplyRule() {
    NftRule rule;
    rule.handle = ++lastHandle_;
    rule.name = u"c:reply";
    // The highest weight there is, in keeping with its place ahead of all other rules.
    rule.weight = ~std::uint64_t{0};
    rules_.insert(rules_.begin(), rule);
    return rule.handle;
  }
  // The rules as the listing gives them: the reply rule left out.
  std::vector<NftRule> Kept() const {
    // Matches ParseNftJsonListing, which reports the reply rule by handle and not among the rules.
    // The planner gets that handle as a separate argument.
    std::vector<NftRule> out;
    std::copy_if(rules_.begin(), rules_.end(), std::back_inserter(out),
                 [](const NftRule& r) { return r.name != u"c:reply"; });
    return out;
  }
  // Removes rules by the start of their name. The rest keep their order and handles, so they stay
  // valid as anchors.
  void DeleteNamed(const std::u16string& prefix) {
    std::erase_if(rules_, [&](const NftRule& r) { return r.name.rfind(prefix, 0) == 0; });
  }
  const std::vector<NftRule>& Rules() const { return rules_; }

 private:
  std::vector<NftRule> rules_;
  // Counted up before use, so the first rule gets 2 and no rule gets 0, the value that tells the
  // planner there is no reply rule.
  std::uint64_t lastHandle_ = 1;
};

// Weight, action and name go into both the record and the rendered text. The planner sorts by the
// record while ChainModel reads the text back, so the two have to agree.
NftPendingRule Pending(const std::u16string& name, std::uint64_t weight,
                       FilterAction action = FilterAction::kPermit) {
  FilterSpec filter = MakeFilter(kV4, {}, action, weight);
  filter.name = name;
  NftPendingRule p;
  p.rule.action = action;
  p.rule.weight = weight;
  p.rule.name = name;
  // A non-fatal check, because the ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(RenderNftRule(filter, p.text, p.longName), kFwpSuccess);
  return p;
}

// nft stops at the first accept or drop in a chain, so a drop rule ahead of a later permit would
// block its traffic. The test replaces some permits twice and expects the drops to stay at the
// end.
TEST(NftPlacementTest, TheDropRulesStayLastAcrossUpdates) {
  constexpr std::uint64_t kPermit = 0xF000000000000000;
  constexpr std::uint64_t kLan = 0x8000000000000000;
  ChainModel chain;
  const std::uint64_t reply = chain.AddReplyRule();
  // With nothing kept, the reply rule is the one anchor for all five rules. They must be written
  // last to first to end up in the order given here.
  chain.Apply(NftPlacementLines({},
                                {Pending(u"ALLOW loopback v4", kPermit), Pending(u"pin:a", kPermit),
                                 Pending(u"ALLOW loopback interface (v4)", kLan),
                                 Pending(u"BLOCK v4", 0, FilterAction::kBlock),
                                 Pending(u"BLOCK v6", 0, FilterAction::kBlock)},
                                reply));
  // The first pass removes pin:a and finds no split rule; the second replaces split:1 and pin:1.
  // The new rules land behind "ALLOW loopback v4", the last kept rule of their weight, and before
  // the LAN rule of lower weight.
  for (const char16_t* address : {u"1", u"2"}) {
    chain.DeleteNamed(u"split:");
    chain.DeleteNamed(u"pin:");
    // Kept() is read after the deletions; a deleted rule used as an anchor would make the batch
    // fail.
    chain.Apply(NftPlacementLines(chain.Kept(),
                                  {Pending(std::u16string(u"split:") + address, kPermit),
                                   Pending(std::u16string(u"pin:") + address, kPermit)},
                                  reply));
  }
  std::vector<std::u16string> names;
  for (const NftRule& r : chain.Rules()) {
    names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"c:reply", u"ALLOW loopback v4", u"split:2",
                                                u"pin:2", u"ALLOW loopback interface (v4)",
                                                u"BLOCK v4", u"BLOCK v6"}));
}

// Each pending rule goes after the last kept rule whose weight is at least its own. Against weight
// 5 the rules of 5 and 1 follow handle 40, and the rule of 9 has no such anchor and goes to the
// front.
TEST(NftPlacementTest, PendingRulesAreOrderedByWeightThenArrival) {
  std::vector<NftRule> kept(1);
  kept[0].handle = 40;
  kept[0].weight = 5;
  const std::vector<NftPendingRule> pending = {Pending(u"low", 1), Pending(u"high", 9),
                                               Pending(u"mid a", 5), Pending(u"mid b", 5)};
  // Handle 0 means there is no reply rule, so the front is the head of the chain and "high" is
  // written as an insert.
  const std::string lines = NftPlacementLines(kept, pending, 0);
  const std::string chain = std::string(kNftTable) + " " + kNftChain;
  EXPECT_EQ(NftPlacementLines(kept, {pending[1]}, 3).rfind("add rule " + chain + " position 3 ", 0),
            0u)
      << "after the reply rule, not at the head";
  std::istringstream in(lines);
  std::vector<std::string> heads;
  std::string line;
  while (std::getline(in, line)) {
    // Cuts off the match part and leaves the command with its anchor, which is all that placement
    // decides.
    heads.push_back(line.substr(0, line.find(" meta nfproto")));
  }
  // Applied in order this gives high, the kept rule, mid a, mid b, low. The heads alone do not
  // tell the three adds apart; they show the anchors and that the insert comes last.
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "add rule " + chain + " position 40", "add rule " + chain + " position 40",
                       "add rule " + chain + " position 40", "insert rule " + chain}));
  // Ties one of the adds to its rule: "low" with weight 1, padded to 16 digits, follows handle 40.
  EXPECT_NE(lines.find("position 40 meta nfproto ipv4 accept comment \"v4 accept "
                       "0000000000000001 low\""),
            std::string::npos);
}

}  // namespace
}  // namespace veltvpn::testing
