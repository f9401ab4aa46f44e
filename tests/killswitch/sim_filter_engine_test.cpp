/*
 * Checks what the simulated filter engine adds to the port's contract: the end of a transaction
 * with its session, batch sizes, faults injected by call number, and the decision for a simulated
 * connection. Tests open a session, add a provider and a sublayer, then filters, and read the
 * outcome from the engine itself. The condition matching is also tested alone, without an engine.
 * The kill switch tests rely on this behaviour for their faults and filter counts.
 */
#include "sim/sim_filter_engine.h"

#include <gtest/gtest.h>

namespace veltvpn::testing {
namespace {

using namespace veltvpn::platform;

const FilterGuid kProvider{0x11, 0, 0, {}};
const FilterGuid kLayer{0x22, 0, 0, {}};

class SimFilterEngineTest : public ::testing::Test {
 protected:
  std::unique_ptr<FilterSession> Open() {
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    std::unique_ptr<FilterSession> s;
    EXPECT_EQ(engine_.OpenSession({}, s), kFwpSuccess);
    return s;
  }
  void AddLayer(FilterSession& s) {
    // The provider goes in first, since the sublayer names it by key.
    ASSERT_EQ(s.AddProvider({kProvider, u"p", u""}), kFwpSuccess);
    ASSERT_EQ(s.AddSubLayer({kLayer, u"l", u"", kProvider, 1}), kFwpSuccess);
  }
  // Gives the status back instead of checking it, so that tests can compare an injected error. The
  // key is left unset, and the engine has to make one up.
  std::uint32_t Add(FilterSession& s, const std::u16string& name) {
    FilterSpec f;
    f.name = name;
    f.providerKey = kProvider;
    f.subLayerKey = kLayer;
    std::uint64_t id = 0;
    return s.AddFilter(f, id);
  }
  sim::SimFilterEngine engine_;
};

// The port's rules (transactions, status codes, enumeration) are the filter
// contract (filter_contract_sim_test.cpp); here only what the sim adds.
TEST_F(SimFilterEngineTest, ClosingTheSessionEndsItsTransaction) {
  auto a = Open();
  AddLayer(*a);
  ASSERT_EQ(a->TransactionBegin(), kFwpSuccess);
  EXPECT_TRUE(engine_.TransactionActive());
  // Destroys the session without commit or abort, as a caller that returns early would.
  a.reset();
  EXPECT_FALSE(engine_.TransactionActive());
}

TEST_F(SimFilterEngineTest, EnumerationHonoursTheBatchSize) {
  auto s = Open();
  AddLayer(*s);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Add(*s, u"f"), kFwpSuccess);
  }
  std::unique_ptr<FilterEnum> e;
  ASSERT_EQ(s->CreateFilterEnum(e), kFwpSuccess);
  std::vector<FilterInfo> batch;
  std::vector<std::size_t> sizes;
  // Success with an empty batch marks the end, so five filters read two at a time give 2, 2, 1 and
  // 0.
  do {
    ASSERT_EQ(e->Next(2, batch), kFwpSuccess);
    sizes.push_back(batch.size());
  } while (!batch.empty());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
  EXPECT_FALSE(engine_.Filters()[0].key.IsNil());  // the engine made up a key
}

TEST_F(SimFilterEngineTest, InjectedFaultHitsOnlyTheChosenCall) {
  auto s = Open();
  AddLayer(*s);
  // Of three adds only the second fails. It still counts as a call, so the engine reports three
  // calls and two filters.
  engine_.FailNthCall(sim::FilterOp::kAddFilter, 2, 0x80320009);
  EXPECT_EQ(Add(*s, u"a"), kFwpSuccess);
  EXPECT_EQ(Add(*s, u"b"), 0x80320009u);
  EXPECT_EQ(Add(*s, u"c"), kFwpSuccess);
  EXPECT_EQ(engine_.Filters().size(), 2u);
  EXPECT_EQ(engine_.CallCount(sim::FilterOp::kAddFilter), 3u);
}

struct MatchCase {
  const char* title;
  std::vector<FilterCondition> conditions;
  std::uint8_t protocol;
  std::uint16_t localPort;
  bool matches;
};

class SimConditionMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Conditions on one field are alternatives, and conditions on different fields must all hold.
TEST_P(SimConditionMatchTest, SameFieldIsAnyDifferentFieldsAreAll) {
  sim::SimConnection c;
  c.protocol = GetParam().protocol;
  c.localPort = GetParam().localPort;
  EXPECT_EQ(sim::SimConditionsMatch(GetParam().conditions, c), GetParam().matches);
}

// Reads as protocol 58 and (port 133 or port 137). So 58 with 135 fails on the port, and 17 with
// 133 fails on the protocol.
const std::vector<FilterCondition> kNdLike = {FilterCondition::Protocol(58),
                                              FilterCondition::LocalPort(133),
                                              FilterCondition::LocalPort(137)};

INSTANTIATE_TEST_SUITE_P(
    Rules, SimConditionMatchTest,
    ::testing::Values(MatchCase{"NoConditionsMatchAll", {}, 6, 1, true},
                      MatchCase{"FirstAlternative", kNdLike, 58, 133, true},
                      MatchCase{"SecondAlternative", kNdLike, 58, 137, true},
                      MatchCase{"NoAlternative", kNdLike, 58, 135, false},
                      MatchCase{"OtherFieldFails", kNdLike, 17, 133, false},
                      MatchCase{"ProtocolAlternatives",
                                {FilterCondition::Protocol(6), FilterCondition::Protocol(17)},
                                17,
                                0,
                                true}),
    [](const ::testing::TestParamInfo<MatchCase>& p) { return p.param.title; });

TEST_F(SimFilterEngineTest, ClassifyTakesTheHeaviestMatchAndABlockOfAnySublayer) {
  auto s = Open();
  AddLayer(*s);
  // Has no conditions, so it matches any connection on its layer. The heavier permit must win for
  // TCP and leave UDP to this block.
  FilterSpec block;
  block.providerKey = kProvider;
  block.subLayerKey = kLayer;
  block.action = FilterAction::kBlock;
  block.weight = 1;
  FilterSpec permit = block;
  permit.action = FilterAction::kPermit;
  permit.weight = 2;
  permit.conditions = {FilterCondition::Protocol(6)};
  std::uint64_t id = 0;
  ASSERT_EQ(s->AddFilter(block, id), kFwpSuccess);
  ASSERT_EQ(s->AddFilter(permit, id), kFwpSuccess);
  sim::SimConnection tcp;
  tcp.protocol = 6;
  sim::SimConnection udp;
  udp.protocol = 17;
  EXPECT_EQ(engine_.Classify(tcp), FilterAction::kPermit);
  EXPECT_EQ(engine_.Classify(udp), FilterAction::kBlock);
  // Neither filter was put on the V6 layer, and a layer without a matching filter permits.
  tcp.layer = FilterLayer::kAleAuthConnectV6;
  EXPECT_EQ(engine_.Classify(tcp), FilterAction::kPermit) << "no filter on that layer";

  const FilterGuid other{0x33, 0, 0, {}};
  ASSERT_EQ(s->AddSubLayer({other, u"o", u"", kProvider, 2}), kFwpSuccess);
  // Lighter than the permit, but in another sublayer. Weight only ranks filters within one
  // sublayer, and a block from any sublayer decides, so TCP is now blocked.
  FilterSpec otherBlock = block;
  otherBlock.subLayerKey = other;
  otherBlock.conditions = {FilterCondition::Protocol(6)};
  ASSERT_EQ(s->AddFilter(otherBlock, id), kFwpSuccess);
  tcp.layer = FilterLayer::kAleAuthConnectV4;
  EXPECT_EQ(engine_.Classify(tcp), FilterAction::kBlock);
}

}  // namespace
}  // namespace veltvpn::testing
