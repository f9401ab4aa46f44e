// The nft text layer without a kernel: names, rule text, listings, placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/filter.h"
#include "platform/linux/filter_nftables_text.h"

namespace veltvpn::testing {
namespace {

using namespace veltvpn::platform;

struct NameCase {
  const char* title;
  std::u16string name;
  bool accepted;
};

class NftSafeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NftSafeNameTest, OnlyTheNarrowSetPasses) {
  std::string out = "stale";
  EXPECT_EQ(NftSafeName(GetParam().name, out), GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ(std::u16string(out.begin(), out.end()), GetParam().name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, NftSafeNameTest,
    ::testing::Values(
        NameCase{"Plain", u"ALLOW DNS UDP/53 (v4)", true},
        NameCase{"Prefixed", u"VELTVPN:ALLOW cp-pinned v4:203.0.113.10", true},
        NameCase{"V6Address", u"ALLOW DHCPv6 client UDP 546 to ff02::1:2 547", true},
        NameCase{"Empty", u"", true}, NameCase{"Quote", u"a\" drop comment \"x", false},
        NameCase{"Newline", u"a\nflush ruleset", false},
        NameCase{"Semicolon", u"a; flush ruleset", false}, NameCase{"Hash", u"a # handle 1", false},
        NameCase{"Brace", u"a { b }", false}, NameCase{"ClosingBrace", u"a }", false},
        NameCase{"Backslash", u"a\\\"", false}, NameCase{"Tab", u"a\tb", false},
        NameCase{"Nul", std::u16string(u"a\0b", 3), false},
        NameCase{"NonAscii", u"caf\u00e9", false}, NameCase{"Surrogate", u"x\xD83D\xDE00", false}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return p.param.title; });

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

constexpr FilterLayer kV4 = FilterLayer::kAleAuthConnectV4;
constexpr FilterLayer kV6 = FilterLayer::kAleAuthConnectV6;

std::array<std::uint8_t, 16> DhcpServers() {
  std::array<std::uint8_t, 16> a{0xFF, 0x02};
  a[13] = 1;
  a[15] = 2;
  return a;
}

struct RuleCase {
  const char* title;
  FilterSpec filter;
  std::uint32_t status;
  std::string text;  // without the comment
};

class RenderNftRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(RenderNftRuleTest, ExactText) {
  std::string out;
  ASSERT_EQ(RenderNftRule(GetParam().filter, out), GetParam().status);
  if (GetParam().status != kFwpSuccess) {
    return;
  }
  const std::string layer = GetParam().filter.layer == kV4 ? "v4" : "v6";
  const std::string action = GetParam().filter.action == FilterAction::kPermit ? "accept" : "drop";
  char weight[17];
  std::snprintf(weight, sizeof weight, "%016llx",
                static_cast<unsigned long long>(GetParam().filter.weight));
  EXPECT_EQ(out, GetParam().text + " comment \"" + layer + " " + action + " " + weight + " n\"");
}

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
        RuleCase{"InterfaceIndex", MakeFilter(kV6, {FilterCondition::InterfaceIndex(7)}),
                 kFwpSuccess, "meta nfproto ipv6 meta oif 7 accept"},
        RuleCase{"LoopbackFlag", MakeFilter(kV4, {FilterCondition::Flags(kFilterFlagIsLoopback)}),
                 kFwpSuccess, "meta nfproto ipv4 oifname \"lo\" accept"},
        RuleCase{"OtherFlags", MakeFilter(kV4, {FilterCondition::Flags(0x2)}), kFwpInvalidParameter,
                 ""}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return p.param.title; });

TEST(RenderNftRuleNameTest, UnsafeOrLongNamesAreRefused) {
  FilterSpec f = MakeFilter(kV4, {});
  std::string out;
  f.name = u"x\" ; flush ruleset ; #";
  EXPECT_EQ(RenderNftRule(f, out), kFwpInvalidParameter);
  EXPECT_TRUE(out.empty());
  f.name = std::u16string(120, u'a');
  EXPECT_EQ(RenderNftRule(f, out), kFwpInvalidParameter);
}

// As `nft -a list table inet veltvpn` printed it (nftables 1.0.6).
constexpr const char* kListing = R"nft(table inet veltvpn { # handle 1
	comment "p:{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}"
	chain output { # handle 1
		comment "s:{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}"
		type filter hook output priority filter; policy accept;
		ip daddr 127.0.0.1 accept comment "v4 accept f000000000000000 ALLOW loopback v4" # handle 2
		meta nfproto ipv4 udp dport 53 accept comment "v4 accept f000000000000000 ALLOW DNS UDP/53 (v4)" # handle 3
		meta nfproto ipv4 oifname "lo" accept comment "v4 accept 8000000000000000 ALLOW loopback interface (v4)" # handle 5
		udp sport 546 udp dport 547 ip6 daddr ff02::1:2 accept comment "v6 accept 8000000000000000 ALLOW DHCPv6 client UDP 546 to ff02::1:2 547 (v6)" # handle 7
		icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept comment "v6 accept 8000000000000000 ALLOW ICMPv6 neighbour discovery types 133-137 (v6)" # handle 9
		meta nfproto ipv4 drop comment "v4 drop 0000000000000000 BLOCK all outbound connect (v4)" # handle 11
		meta nfproto ipv6 drop comment "v6 drop 0000000000000000 BLOCK all outbound connect (v6)" # handle 12
	}
}
)nft";

TEST(ParseNftListingTest, ReadsKeysAndRulesInChainOrder) {
  NftTableState state;
  ASSERT_TRUE(ParseNftListing(kListing, state));
  EXPECT_TRUE(state.table);
  EXPECT_TRUE(state.chain);
  EXPECT_EQ(FormatGuid(state.providerKey), "{B8D16C9B-7D78-4A2C-9A8B-01F4B1F1B0A1}");
  EXPECT_EQ(FormatGuid(state.subLayerKey), "{D5C4F4A2-0C9B-4F6B-A9CE-2E1B2D89E0B2}");
  struct Row {
    std::uint64_t handle;
    FilterLayer layer;
    FilterAction action;
    std::uint64_t weight;
    std::u16string name;
  };
  const std::vector<Row> expected = {
      {2, kV4, FilterAction::kPermit, 0xF000000000000000, u"ALLOW loopback v4"},
      {3, kV4, FilterAction::kPermit, 0xF000000000000000, u"ALLOW DNS UDP/53 (v4)"},
      {5, kV4, FilterAction::kPermit, 0x8000000000000000, u"ALLOW loopback interface (v4)"},
      {7, kV6, FilterAction::kPermit, 0x8000000000000000,
       u"ALLOW DHCPv6 client UDP 546 to ff02::1:2 547 (v6)"},
      {9, kV6, FilterAction::kPermit, 0x8000000000000000,
       u"ALLOW ICMPv6 neighbour discovery types 133-137 (v6)"},
      {11, kV4, FilterAction::kBlock, 0, u"BLOCK all outbound connect (v4)"},
      {12, kV6, FilterAction::kBlock, 0, u"BLOCK all outbound connect (v6)"},
  };
  ASSERT_EQ(state.rules.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state.rules[i].handle, expected[i].handle);
    EXPECT_EQ(state.rules[i].layer, expected[i].layer);
    EXPECT_EQ(state.rules[i].action, expected[i].action);
    EXPECT_EQ(state.rules[i].weight, expected[i].weight);
    EXPECT_EQ(state.rules[i].name, expected[i].name);
  }
}

TEST(ParseNftListingTest, ALeftoverWithoutOurCommentsHasNoKeys) {
  NftTableState state;
  ASSERT_TRUE(
      ParseNftListing("table inet veltvpn { # handle 4\n"
                      "\tchain output { # handle 1\n"
                      "\t\ttype filter hook output priority filter; policy accept;\n"
                      "\t\tdrop # handle 2\n"
                      "\t}\n"
                      "}\n",
                      state));
  EXPECT_TRUE(state.table);
  EXPECT_TRUE(state.chain);
  EXPECT_TRUE(state.providerKey.IsNil());
  EXPECT_TRUE(state.subLayerKey.IsNil());
  ASSERT_EQ(state.rules.size(), 1u);
  EXPECT_EQ(state.rules[0].handle, 2u);
  EXPECT_TRUE(state.rules[0].name.empty());
}

TEST(ParseNftListingTest, ABadHandleFails) {
  NftTableState state;
  EXPECT_FALSE(
      ParseNftListing("table inet veltvpn {\n\tchain output {\n"
                      "\t\tdrop # handle 12x\n\t}\n}\n",
                      state));
}

// nft's own placement of "insert rule" and "add rule ... position", applied to
// the chain of the kept rules; new handles count up.
class ChainModel {
 public:
  void Apply(const std::string& batch) {
    std::istringstream in(batch);
    std::string line;
    const std::string chain = std::string(kNftTable) + " " + kNftChain + " ";
    while (std::getline(in, line)) {
      NftRule rule;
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
      const std::string name =
          line.substr(comment + 10 + layer.size() + action.size() + weight.size() + 3);
      rule.name.assign(name.begin(), name.end() - 1);
      if (line.rfind("insert rule " + chain, 0) == 0) {
        rules_.insert(rules_.begin(), rule);
      } else if (line.rfind("add rule " + chain + "position ", 0) == 0) {
        const std::uint64_t anchor = std::stoull(line.substr(("add rule " + chain).size() + 9));
        const auto at = std::find_if(rules_.begin(), rules_.end(),
                                     [&](const NftRule& r) { return r.handle == anchor; });
        ASSERT_NE(at, rules_.end()) << line;
        rules_.insert(at + 1, rule);
      } else {
        FAIL() << line;
      }
    }
  }
  void DeleteNamed(const std::u16string& prefix) {
    std::erase_if(rules_, [&](const NftRule& r) { return r.name.rfind(prefix, 0) == 0; });
  }
  const std::vector<NftRule>& Rules() const { return rules_; }

 private:
  std::vector<NftRule> rules_;
  std::uint64_t lastHandle_ = 1;
};

NftPendingRule Pending(const std::u16string& name, std::uint64_t weight,
                       FilterAction action = FilterAction::kPermit) {
  FilterSpec filter = MakeFilter(kV4, {}, action, weight);
  filter.name = name;
  NftPendingRule p;
  p.rule.action = action;
  p.rule.weight = weight;
  p.rule.name = name;
  EXPECT_EQ(RenderNftRule(filter, p.text), kFwpSuccess);
  return p;
}

TEST(NftPlacementTest, TheDropRulesStayLastAcrossUpdates) {
  constexpr std::uint64_t kPermit = 0xF000000000000000;
  constexpr std::uint64_t kLan = 0x8000000000000000;
  ChainModel chain;
  chain.Apply(
      NftPlacementLines({}, {Pending(u"ALLOW loopback v4", kPermit), Pending(u"pin:a", kPermit),
                             Pending(u"ALLOW loopback interface (v4)", kLan),
                             Pending(u"BLOCK v4", 0, FilterAction::kBlock),
                             Pending(u"BLOCK v6", 0, FilterAction::kBlock)}));
  for (const char16_t* address : {u"1", u"2"}) {
    chain.DeleteNamed(u"split:");
    chain.DeleteNamed(u"pin:");
    chain.Apply(
        NftPlacementLines(chain.Rules(), {Pending(std::u16string(u"split:") + address, kPermit),
                                          Pending(std::u16string(u"pin:") + address, kPermit)}));
  }
  std::vector<std::u16string> names;
  for (const NftRule& r : chain.Rules()) {
    names.push_back(r.name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"ALLOW loopback v4", u"split:2", u"pin:2",
                                                u"ALLOW loopback interface (v4)", u"BLOCK v4",
                                                u"BLOCK v6"}));
}

TEST(NftPlacementTest, PendingRulesAreOrderedByWeightThenArrival) {
  std::vector<NftRule> kept(1);
  kept[0].handle = 40;
  kept[0].weight = 5;
  const std::string lines = NftPlacementLines(
      kept, {Pending(u"low", 1), Pending(u"high", 9), Pending(u"mid a", 5), Pending(u"mid b", 5)});
  const std::string chain = std::string(kNftTable) + " " + kNftChain;
  std::istringstream in(lines);
  std::vector<std::string> heads;
  std::string line;
  while (std::getline(in, line)) {
    heads.push_back(line.substr(0, line.find(" meta nfproto")));
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       "add rule " + chain + " position 40", "add rule " + chain + " position 40",
                       "add rule " + chain + " position 40", "insert rule " + chain}));
  EXPECT_NE(lines.find("position 40 meta nfproto ipv4 accept comment \"v4 accept "
                       "0000000000000001 low\""),
            std::string::npos);
}

}  // namespace
}  // namespace veltvpn::testing
