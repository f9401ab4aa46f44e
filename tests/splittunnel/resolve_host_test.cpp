/*
 * Runs ResolveHostIPv4 against a simulated resolver and checks the IPv4 text helpers on plain
 * strings. The lookup function takes just a host name, so each resolver test installs its
 * simulator behind the resolver port first and then makes the call. Answers, failures and lookup
 * counts are set or read on that simulator.
 */
#include "netenforce/resolve_host.h"

#include <gtest/gtest.h>

#include "netenforce/ipv4_text.h"
#include "platform/port.h"
#include "sim/sim_resolver.h"

namespace veltvpn {
namespace {

using Texts = std::vector<std::u16string>;

TEST(ResolveHostIPv4, SortsAsTextAndDropsDuplicates) {
  sim::SimResolver resolver;
  const platform::ScopedPortOverride<platform::ResolverPort> o(resolver);
  resolver.SetAnswer(u"cdn.example", {u"9.9.9.9", u"10.0.0.2", u"9.9.9.9", u"10.0.0.10"});
  // Ordinary text order, so "10.0.0.10" sorts before "10.0.0.2" and both before "9.".
  EXPECT_EQ(ResolveHostIPv4(u"cdn.example"), (Texts{u"10.0.0.10", u"10.0.0.2", u"9.9.9.9"}));
  EXPECT_EQ(resolver.LookupCount(u"cdn.example"), 1u);
}

TEST(ResolveHostIPv4, FailureAndUnknownHostGiveEmptyList) {
  sim::SimResolver resolver;
  const platform::ScopedPortOverride<platform::ResolverPort> o(resolver);
  resolver.SetFailure(u"down.example", sim::SimResolver::kTryAgain);
  EXPECT_TRUE(ResolveHostIPv4(u"down.example").empty());
  EXPECT_TRUE(ResolveHostIPv4(u"unknown.example").empty());
  // Two hosts, two lookups in total, so a try-again failure is not retried within the call.
  EXPECT_EQ(resolver.LookupCount(), 2u);
}

TEST(ResolveHostIPv4, FollowsChangedAnswers) {
  sim::SimResolver resolver;
  const platform::ScopedPortOverride<platform::ResolverPort> o(resolver);
  resolver.SetAnswer(u"a.example", {u"192.0.2.1"});
  EXPECT_EQ(ResolveHostIPv4(u"a.example"), (Texts{u"192.0.2.1"}));
  // Nothing is remembered between calls, so the second lookup sees the new answer, again in text
  // order.
  resolver.SetAnswer(u"a.example", {u"192.0.2.7", u"192.0.2.5"});
  EXPECT_EQ(ResolveHostIPv4(u"a.example"), (Texts{u"192.0.2.5", u"192.0.2.7"}));
}

TEST(Ipv4Text, ParsesOnlyStrictDottedQuads) {
  struct Case {
    const char16_t* text;
    bool ok;
  };
  const Case cases[] = {
      {u"0.0.0.0", true},    {u"255.255.255.255", true},
      {u"192.0.2.10", true}, {u"256.0.0.1", false},
      {u"1.2.3", false},     {u"1.2.3.4.5", false},
      {u"01.2.3.4", false},  {u" 1.2.3.4", false},
      {u"1.2.3.4 ", false},  {u"1..3.4", false},
      {u"", false},          {u"1.2.3.4/32", false},
      {u"1.2.3.-4", false},  {u"1000.2.3.4", false},
      {u"a.b.c.d", false},
  };
  for (const Case& c : cases) {
    platform::Ipv4Addr address;
    EXPECT_EQ(ParseIpv4Text(c.text, address), c.ok) << std::u16string(c.text).size();
    if (c.ok) {
      EXPECT_EQ(FormatIpv4Text(address), c.text);
    }
  }
}

}  // namespace
}  // namespace veltvpn
