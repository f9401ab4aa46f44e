// Which resolved addresses a bypass name may route around the tunnel.
#include "netenforce/bypass_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "controlplane/cp_base_url.h"
#include "netenforce/split_tunnel_routes.h"
#include "split_tunnel_fixture.h"

namespace veltvpn {
namespace {

using Texts = std::vector<std::u16string>;

class BypassAnswersTest : public testing::SplitTunnelFixture {
 protected:
  BypassAnswersTest() : cp_(u"https://cp.answers.test") {
    resolver_.SetAnswer(u"cp.answers.test", {u"198.51.100.10"});
    SetTunnelAddresses("10.64.0.2/24, fd00::2/128");
  }
  // The tunnel addresses are global, so they are cleared to keep them from affecting later tests.
  ~BypassAnswersTest() override { SetTunnelAddresses(""); }

  Texts Effective(const std::u16string& name) {
    SplitTunnelRuntimeConfig config;
    config.domains = {name};
    return BuildEffectiveBypassList(config);
  }

  ScopedDefaultCpBaseUrlForTesting cp_;
};

TEST_F(BypassAnswersTest, SpecialTunnelAndControlPlaneAnswersAreRefused) {
  struct Case {
    std::u16string name;
    std::u16string answer;
    std::string expectedLine;
  };
  const std::vector<Case> refused = {
      {u"a.answers.test", u"127.0.0.1", "refusing 127.0.0.1 for a.answers.test: loopback"},
      {u"b.answers.test", u"127.9.9.9", "refusing 127.9.9.9 for b.answers.test: loopback"},
      {u"c.answers.test", u"169.254.169.254",
       "refusing 169.254.169.254 for c.answers.test: link-local"},
      {u"d.answers.test", u"224.0.0.251", "refusing 224.0.0.251 for d.answers.test: multicast"},
      {u"e.answers.test", u"239.255.255.250",
       "refusing 239.255.255.250 for e.answers.test: multicast"},
      {u"f.answers.test", u"0.1.2.3",
       "refusing 0.1.2.3 for f.answers.test: this network (0.0.0.0/8)"},
      {u"g.answers.test", u"10.64.0.77",
       "refusing 10.64.0.77 for g.answers.test: the tunnel's own range"},
      {u"h.answers.test", u"198.51.100.10",
       "refusing 198.51.100.10 for h.answers.test: a control-plane address"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.expectedLine);
    resolver_.SetAnswer(c.name, {c.answer, u"203.0.113.5"});
    EXPECT_EQ(Effective(c.name), (Texts{u"203.0.113.5"}));
    EXPECT_TRUE(LogHas("SplitTunnelV1: " + c.expectedLine));
  }
  // Next to the range, not in it: 10.64.1.0 is outside 10.64.0.0/24.
  resolver_.SetAnswer(u"near.answers.test", {u"10.64.1.1", u"169.253.0.1", u"223.255.255.255"});
  EXPECT_EQ(Effective(u"near.answers.test"),
            (Texts{u"10.64.1.1", u"169.253.0.1", u"223.255.255.255"}));
}

TEST_F(BypassAnswersTest, TheControlPlaneKeepsItsOwnRouteAroundTheTunnel) {
  SplitTunnelRuntimeConfig config;
  // The configured name differs from the control plane's host only in case and still has to be
  // recognised. The address refused above for h.answers.test is accepted here because the name is
  // the control plane's own.
  config.domains = {u"CP.answers.test"};
  resolver_.SetAnswer(u"CP.answers.test", {u"198.51.100.10"});
  EXPECT_EQ(BuildEffectiveBypassList(config), (Texts{u"198.51.100.10"}));
}

TEST_F(BypassAnswersTest, ANameAddsAtMostSixteenAddresses) {
  Texts many;
  // Thirty answers, .10 to .39. With the limit of sixteen, .10 to .25 remain.
  for (int i = 10; i < 40; ++i) {
    many.push_back(u"203.0.113." + Utf8ToWide(std::to_string(i)));
  }
  resolver_.SetAnswer(u"many.answers.test", many);
  const Texts effective = Effective(u"many.answers.test");
  ASSERT_EQ(effective.size(), kMaxBypassAddressesPerName);
  // The first sixteen of the sorted answers.
  EXPECT_EQ(effective.front(), u"203.0.113.10");
  EXPECT_EQ(effective.back(), u"203.0.113.25");
  // Configured addresses are the user's own and not cut.
  SplitTunnelRuntimeConfig config;
  for (int i = 0; i < 20; ++i) {
    config.ips.push_back(u"192.0.2." + Utf8ToWide(std::to_string(i + 1)));
  }
  // Twenty is above the limit for a name, so a cut applied to configured addresses as well would
  // show here.
  EXPECT_EQ(BuildEffectiveBypassList(config).size(), 20u);
}

TEST_F(BypassAnswersTest, EachRefusalIsLoggedOnce) {
  resolver_.SetAnswer(u"once.answers.test", {u"127.0.0.1", u"224.0.0.1", u"203.0.113.9"});
  // The list is built three times from the same answers. The refusals apply each time, but their
  // log lines must not be repeated, so what has been logged is remembered between builds.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Effective(u"once.answers.test"), (Texts{u"203.0.113.9"}));
  }
  EXPECT_EQ(log_.CountStartingWith("SplitTunnelV1: refusing 127.0.0.1 for once.answers.test"), 1u);
  EXPECT_EQ(log_.CountStartingWith("SplitTunnelV1: refusing 224.0.0.1 for once.answers.test"), 1u);
}

TEST(BypassAnswerRules, TunnelAddressesGiveTheirIpv4Ranges) {
  sim::SimResolver resolver;  // the control plane's name is looked up too
  const platform::ScopedPortOverride<platform::ResolverPort> o(resolver);
  SetTunnelAddresses(" 10.8.0.2/32 , fd00::2/64, 172.16.5.9/12, bogus, 10.9.0.1/33, 10.10.0.1");
  const BypassAnswerRules rules = CurrentBypassAnswerRules();
  // Cleared before the first check, because a failing ASSERT leaves the test at once and would
  // otherwise hand these addresses on to later tests.
  SetTunnelAddresses("");
  ASSERT_EQ(rules.tunnelRanges.size(), 3u);
  EXPECT_EQ(rules.tunnelRanges[0].address, 0x0A080002u);
  EXPECT_EQ(rules.tunnelRanges[0].mask, 0xFFFFFFFFu);
  EXPECT_EQ(rules.tunnelRanges[1].mask, 0xFFF00000u);
  EXPECT_EQ(rules.tunnelRanges[2].address, 0x0A0A0001u);
  EXPECT_EQ(rules.tunnelRanges[2].mask, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace veltvpn
