/*
 * Checks on the simulated engine how kill switch filters are removed, how the split-tunnel
 * allowlist is updated and how the control plane address is resolved. A test usually installs
 * filters through the real entry points, arms one fault or changes the resolver's answer, calls
 * again, and compares the engine's filters and the log with what should be left. Faults count
 * calls from the moment they are armed, so they are set after the preparing calls. An update also
 * pins the control plane again, which is why many counts include pin filters.
 */
#include <optional>
#include <string>
#include <vector>

#include "killswitch/killswitch_fixture.h"
#include "netenforce/control_plane_ip.h"
#include "netenforce/kill_switch.h"
#include "netenforce/wfp_objects.h"
#include "netenforce/wfp_split_allowlist.h"

namespace veltvpn::testing {
namespace {

using platform::FilterCondition;
using sim::FilterOp;

// An allowlist filter's name is this prefix followed by the entry exactly as it was written, a
// pin's name the other prefix followed by the address. Tests find filters by these names.
const std::u16string kSplit = u"VELTVPN:ALLOW split-bypass v4:";
const std::u16string kPin = u"VELTVPN:ALLOW cp-pinned v4:";

class RemovalTest : public KillSwitchTest {};

TEST_F(RemovalTest, NothingInstalledIsSuccessWithoutLogLines) {
  EXPECT_TRUE(RemoveAllWfpObjects());
  EXPECT_EQ(log_.Raw(), "");
  EXPECT_EQ(engine_.OpenSessionCount(), 0u);
}

TEST_F(RemovalTest, RemovesEveryObjectOfTheProviderAndNothingElse) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"198.51.100.1"}));
  // This callout carries the provider's key, the next one has no provider key: only the first may
  // go.
  platform::CalloutInfo ours;
  ours.key = {1, 2, 3, {}};
  ours.hasProviderKey = true;
  ours.providerKey = kWfpProviderKey;
  engine_.SeedCallout(ours);
  platform::CalloutInfo foreign;
  foreign.key = {4, 5, 6, {}};
  engine_.SeedCallout(foreign);
  platform::FilterSubLayer otherLayer;
  otherLayer.key = {7, 8, 9, {}};
  engine_.SeedSubLayer(otherLayer);
  // The foreign filter sits in the foreign sublayer, so both must survive the removal together.
  platform::FilterSpec otherFilter;
  otherFilter.name = u"someone else's";
  otherFilter.subLayerKey = otherLayer.key;
  engine_.SeedFilter(otherFilter);

  ASSERT_TRUE(RemoveAllWfpObjects());
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(engine_.Filters().size(), 1u);
  EXPECT_EQ(engine_.Filters()[0].name, u"someone else's");
  EXPECT_EQ(engine_.CalloutCount(), 1u);
  EXPECT_FALSE(engine_.HasProvider(kWfpProviderKey));
  EXPECT_FALSE(engine_.HasSubLayer(kWfpSubLayerKey));
  EXPECT_TRUE(engine_.HasSubLayer(otherLayer.key));
}

TEST_F(RemovalTest, FailedFilterDeleteIsReportedButTheWalkGoesOn) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  // Only the first delete fails. The code appears in the log in decimal: 0x8032000A is 2150760458.
  engine_.FailNthCall(FilterOp::kDeleteFilterByKey, 1, 0x8032000A);
  EXPECT_FALSE(RemoveAllWfpObjects());
  EXPECT_TRUE(LoggedPrefix("WFP: WFP: Filter delete failed failed: 2150760458 ("));
  // One filter stayed, so the sublayer is still in use: logged, not fatal.
  EXPECT_TRUE(LoggedPrefix("WFP: WFP: FwpmSubLayerDeleteByKey0 failed failed: "));
  EXPECT_EQ(engine_.Filters().size(), 1u);
}

class AllowlistTest : public KillSwitchTest {
 protected:
  // The protocols of the filters with this name, in order.
  std::vector<std::uint8_t> Protocols(const std::u16string& name) const {
    // Gives one protocol per protocol condition, in the engine's order, so a TCP and UDP pair
    // reads as {6, 17} and a duplicated pair would read as {6, 17, 6, 17}.
    std::vector<std::uint8_t> out;
    for (const platform::FilterInfo& f : FiltersNamed(name)) {
      for (const FilterCondition& c : f.conditions) {
        if (c.field == platform::FilterField::kIpProtocol) {
          out.push_back(c.protocol);
        }
      }
    }
    return out;
  }

  std::size_t CountWithPrefix(const std::u16string& prefix) const {
    std::size_t n = 0;
    for (const platform::FilterInfo& f : engine_.Filters()) {
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      n += f.name.rfind(prefix, 0) == 0 ? 1U : 0U;
    }
    return n;
  }
};

TEST_F(AllowlistTest, TwoUpdatesLeaveOnePairPerAddress) {
  ASSERT_TRUE(EnableFailClosedBaseline(u"203.0.113.10", 7));
  const std::vector<std::u16string> list = {u"198.51.100.1", u"198.51.100.2"};
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(list));
  // The same list again: without removal of the earlier filters each name would now have four
  // filters instead of two.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(list));

  const std::vector<std::uint8_t> tcpUdp = {6, 17};
  EXPECT_EQ(Protocols(kSplit + u"198.51.100.1"), tcpUdp);
  EXPECT_EQ(Protocols(kSplit + u"198.51.100.2"), tcpUdp);
  EXPECT_EQ(Protocols(kPin + u"203.0.113.10"), tcpUdp);
  EXPECT_EQ(Protocols(kPin + u"203.0.113.11"), tcpUdp);
  // Two addresses with a TCP and a UDP filter each make four, for the bypass and for the pins
  // alike. The baseline had pinned only .10, the update adds .11 and leaves no second pair for
  // .10.
  EXPECT_EQ(CountWithPrefix(kSplit), 4u);
  EXPECT_EQ(CountWithPrefix(kPin), 4u);

  const std::string host = WideToUtf8(cpHost_);
  // The pins are logged in sorted order, .10 before .11, although the resolver answers the other
  // way round.
  EXPECT_TRUE(LoggedInOrder({
      "WFP: UpdateSplitTunnelBypassAllowlistV4 ENTER count=2",
      "CP immediate DNS refresh (update): base=" + WideToUtf8(config::kDefaultCpBaseUrl),
      "CP immediate DNS refresh: host=" + host + " count=2",
      "CP pinned ALLOW added for host=" + host + " ip=203.0.113.10",
      "CP pinned ALLOW added for host=" + host + " ip=203.0.113.11",
      "CP immediate DNS refresh summary: host=" + host + " added=2 failed=0",
      "WFP: UpdateSplitTunnelBypassAllowlistV4 COMMIT OK",
  }));
}

// A second update after the control plane's address changed, failed to
// resolve or to be pinned: the new pins replace the earlier ones only once one
// of them is in, so the service is never cut off from the control plane.
struct RepinCase {
  // One change between two updates and the pins that must be there afterwards.
  const char* title;
  std::optional<std::vector<std::u16string>> answer;  // none: the name no longer resolves
  std::uint32_t failNthAdd;                           // 0: no add fails
  std::vector<std::u16string> pinned;                 // two filters each afterwards
  std::optional<std::size_t> pinFilters;              // all pin filters, where known
  std::string line;                                   // {host} stands for the host
};

class RepinTest : public AllowlistTest, public ::testing::WithParamInterface<RepinCase> {};

TEST_P(RepinTest, TheEarlierPinsGoOnlyOnceANewOneIsIn) {
  const RepinCase& c = GetParam();
  // Pins .10 and .11, the fixture's answer, so there are four earlier pin filters to keep or
  // replace.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({}));
  if (c.answer) {
    resolver_.SetAnswer(cpHost_, *c.answer);
  } else {
    resolver_.Remove(cpHost_);
  }
  if (c.failNthAdd != 0) {
    // Armed only now, since the first update adds filters too and would use up the fault.
    engine_.FailNthCall(FilterOp::kAddFilter, c.failNthAdd, 0x80320009);
  }
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({}));
  for (const std::u16string& address : c.pinned) {
    EXPECT_EQ(FiltersNamed(kPin + address).size(), 2u) << WideToUtf8(address);
  }
  // FailedAdds leaves the total open; its earlier pins are still checked one by one above.
  if (c.pinFilters) {
    EXPECT_EQ(CountWithPrefix(kPin), *c.pinFilters);
  }
  if (!c.line.empty()) {
    std::string line = c.line;
    // The length 6 is that of "{host}". A non-empty line must hold the placeholder, because
    // replace throws when find gives npos.
    line.replace(line.find("{host}"), 6, WideToUtf8(cpHost_));
    EXPECT_TRUE(Logged(line)) << line;
  }
}

// In the last case the first address fails on its first add and the second gets both filters. The
// total of 2 shows that the earlier pins went and that nothing of the failed address stayed.
INSTANTIATE_TEST_SUITE_P(
    Answers, RepinTest,
    ::testing::Values(
        RepinCase{
            "Moved", std::vector<std::u16string>{u"203.0.113.20"}, 0, {u"203.0.113.20"}, 2, ""},
        RepinCase{"Unresolved", std::nullopt, 0, {u"203.0.113.10", u"203.0.113.11"}, 4, ""},
        RepinCase{"OnlyUnusableAnswers",
                  std::vector<std::u16string>{u"0.0.0.0"},
                  0,
                  {u"203.0.113.10", u"203.0.113.11"},
                  4,
                  "CP immediate DNS refresh summary: host={host} added=0 failed=0"},
        // The first add is the new address's TCP permit.
        RepinCase{"FailedAdds",
                  std::vector<std::u16string>{u"203.0.113.20"},
                  1,
                  {u"203.0.113.10", u"203.0.113.11"},
                  std::nullopt,
                  "CP pinned ALLOW FAILED for host={host} ip=203.0.113.20"},
        RepinCase{"OneGoodAddressAmongFailures",
                  std::vector<std::u16string>{u"203.0.113.20", u"203.0.113.21"},
                  1,
                  {u"203.0.113.21"},
                  2,
                  ""}),
    [](const ::testing::TestParamInfo<RepinCase>& p) { return p.param.title; });

struct EntryCase {
  const char* title;
  std::vector<std::u16string> list;
  std::vector<std::pair<std::u16string, std::uint32_t>> expected;  // name suffix, address
};

class AllowlistEntryTest : public AllowlistTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(AllowlistEntryTest, MakesFiltersForTheUsableEntries) {
  // Filters of an earlier list are replaced.
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"192.0.2.99"}));
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4(GetParam().list));
  EXPECT_EQ(CountWithPrefix(kSplit), GetParam().expected.size() * 2);
  for (const auto& [suffix, address] : GetParam().expected) {
    const auto filters = FiltersNamed(kSplit + suffix);
    ASSERT_EQ(filters.size(), 2u) << WideToUtf8(suffix);
    for (const platform::FilterInfo& f : filters) {
      EXPECT_EQ(f.conditions[0], FilterCondition::RemoteV4(address, 0xFFFFFFFF));
      EXPECT_EQ(f.weight, kWfpFilterWeight);
    }
  }
  // Skipped and unreadable entries make no add call that fails, so they leave no such line and the
  // update still commits.
  EXPECT_FALSE(LoggedPrefix("WFP: FwpmFilterAdd0(ALLOW split-bypass v4)"));
  EXPECT_TRUE(Logged("WFP: UpdateSplitTunnelBypassAllowlistV4 COMMIT OK"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, AllowlistEntryTest,
    ::testing::Values(
        EntryCase{"Empty", {}, {}},
        EntryCase{"PrefixLengthIsCut", {u"10.0.0.0/8"}, {{u"10.0.0.0/8", 0x0A000000}}},
        EntryCase{"AnyAddressSkipped", {u"0.0.0.0", u""}, {}},
        EntryCase{"StopsAtTheFirstBadEntry",
                  {u"198.51.100.1", u"not-an-ip", u"198.51.100.2"},
                  {{u"198.51.100.1", 0xC6336401}}},
        EntryCase{"BlanksTrimmed", {u" 198.51.100.7\t"}, {{u" 198.51.100.7\t", 0xC6336407}}}),
    [](const ::testing::TestParamInfo<EntryCase>& p) { return p.param.title; });

TEST_F(AllowlistTest, FailedDeletionAbortsAndKeepsTheEarlierFilters) {
  ASSERT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"198.51.100.1"}));
  // Counts the pins as well, so the later comparison covers all that the aborted update could have
  // touched.
  const std::size_t before = engine_.Filters().size();
  // The update finds the earlier filters by enumeration. If that fails it cannot delete them, and
  // adding new ones beside them would leave both lists in force.
  engine_.FailNthCall(FilterOp::kCreateFilterEnum, 1, 0x80320008);
  EXPECT_FALSE(UpdateSplitTunnelBypassAllowlistV4({u"198.51.100.2"}));
  EXPECT_TRUE(LoggedPrefix("WFP: FwpmFilterCreateEnumHandle0 failed: 2150760456 ("));
  EXPECT_TRUE(Logged("WFP: UpdateSplitTunnelBypassAllowlistV4 ABORT"));
  EXPECT_EQ(engine_.Filters().size(), before);
  EXPECT_EQ(FiltersNamed(kSplit + u"198.51.100.1").size(), 2u);
  // An abort has to end the transaction too, or it would still be open for the next caller.
  EXPECT_FALSE(engine_.TransactionActive());
}

TEST_F(AllowlistTest, AddFailureEndsTheAddingButStillCommits) {
  // With no earlier filters the adds run in list order, TCP before UDP, so the second add belongs
  // to the first address.
  engine_.FailNthCall(FilterOp::kAddFilter, 2, 0x80320009);  // the first UDP filter
  EXPECT_TRUE(UpdateSplitTunnelBypassAllowlistV4({u"198.51.100.1", u"198.51.100.2"}));
  EXPECT_TRUE(LoggedPrefix("WFP: FwpmFilterAdd0(ALLOW split-bypass v4) failed: 2150760457 ("));
  // The TCP filter added before the failure stays and is committed, while the second address is
  // not tried at all.
  EXPECT_EQ(Protocols(kSplit + u"198.51.100.1"), std::vector<std::uint8_t>{6});
  EXPECT_TRUE(FiltersNamed(kSplit + u"198.51.100.2").empty());
}

class ControlPlaneIpTest : public KillSwitchTest {};

TEST_F(ControlPlaneIpTest, UnansweredResolverSleepsThroughTheFiveAttempts) {
  resolver_.FailAll(sim::SimResolver::kTryAgain);
  // An old value must not survive a failed lookup, or callers would go on with an outdated
  // address.
  ControlPlaneIpV4 = u"stale";
  EXPECT_FALSE(ResolveControlPlaneIpV4(config::kDefaultCpBaseUrl));
  EXPECT_TRUE(ControlPlaneIpV4.empty());
  // The wait grows by 250 ms per attempt and also follows the fifth one: 250 + 500 + 750 + 1000 +
  // 1250 = 3750 ms. The simulated clock only records it.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::uint32_t>{250, 500, 750, 1000, 1250}));
  EXPECT_EQ(clock_.TotalSleptMs(), 3750u);
  EXPECT_EQ(resolver_.LookupCount(cpHost_), 5u);
}

TEST_F(ControlPlaneIpTest, TakesTheFirstSortedAddress) {
  EXPECT_TRUE(ResolveControlPlaneIpV4(config::kDefaultCpBaseUrl));
  // The fixture answers .11 first, so this result comes from sorting and not from the resolver's
  // order.
  EXPECT_EQ(ControlPlaneIpV4, u"203.0.113.10");
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(ControlPlaneIpTest, InvalidBaseUrlFailsWithoutLookup) {
  // The URL is not https, so parsing refuses it before the resolver is asked.
  EXPECT_FALSE(ResolveControlPlaneIpV4(u"http://plain.example"));
  EXPECT_EQ(resolver_.LookupCount(), 0u);
}

}  // namespace
}  // namespace veltvpn::testing
