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
    std::unique_ptr<FilterSession> s;
    EXPECT_EQ(engine_.OpenSession({}, s), kFwpSuccess);
    return s;
  }
  void AddLayer(FilterSession& s) {
    ASSERT_EQ(s.AddProvider({kProvider, u"p", u""}), kFwpSuccess);
    ASSERT_EQ(s.AddSubLayer({kLayer, u"l", u"", kProvider, 1}), kFwpSuccess);
  }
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

TEST_F(SimFilterEngineTest, TransactionsAreSeenOnlyAfterCommit) {
  auto a = Open();
  AddLayer(*a);  // outside a transaction: at once
  EXPECT_TRUE(engine_.HasSubLayer(kLayer));
  ASSERT_EQ(a->TransactionBegin(), kFwpSuccess);
  ASSERT_EQ(Add(*a, u"x"), kFwpSuccess);
  EXPECT_TRUE(engine_.Filters().empty());
  ASSERT_EQ(a->TransactionCommit(), kFwpSuccess);
  EXPECT_EQ(engine_.Filters().size(), 1u);

  ASSERT_EQ(a->TransactionBegin(), kFwpSuccess);
  ASSERT_EQ(Add(*a, u"y"), kFwpSuccess);
  ASSERT_EQ(a->TransactionAbort(), kFwpSuccess);
  EXPECT_EQ(engine_.Filters().size(), 1u);

  ASSERT_EQ(a->TransactionBegin(), kFwpSuccess);
  ASSERT_EQ(Add(*a, u"z"), kFwpSuccess);
  a.reset();  // closing the engine aborts
  EXPECT_EQ(engine_.Filters().size(), 1u);
  EXPECT_FALSE(engine_.TransactionActive());
}

TEST_F(SimFilterEngineTest, StatusCodesOfTheObjectRules) {
  auto s = Open();
  EXPECT_EQ(Add(*s, u"x"), kFwpProviderNotFound);
  AddLayer(*s);
  EXPECT_EQ(s->AddProvider({kProvider, u"p", u""}), kFwpAlreadyExists);
  EXPECT_EQ(s->AddSubLayer({kLayer, u"l", u"", kProvider, 1}), kFwpAlreadyExists);
  ASSERT_EQ(Add(*s, u"x"), kFwpSuccess);
  EXPECT_EQ(s->DeleteProviderByKey(kProvider), kFwpInUse);
  EXPECT_EQ(s->DeleteSubLayerByKey(kLayer), kFwpInUse);
  EXPECT_EQ(s->DeleteFilterById(0xDEAD), kFwpFilterNotFound);
  EXPECT_EQ(s->DeleteFilterById(engine_.Filters()[0].id), kFwpSuccess);
  EXPECT_EQ(s->DeleteSubLayerByKey(kLayer), kFwpSuccess);
  EXPECT_EQ(s->DeleteSubLayerByKey(kLayer), kFwpSubLayerNotFound);
  EXPECT_EQ(s->DeleteProviderByKey(kProvider), kFwpSuccess);
  EXPECT_EQ(s->DeleteProviderByKey(kProvider), kFwpProviderNotFound);
  EXPECT_EQ(s->TransactionCommit(), kFwpNoTxnInProgress);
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
  engine_.FailNthCall(sim::FilterOp::kAddFilter, 2, 0x80320009);
  EXPECT_EQ(Add(*s, u"a"), kFwpSuccess);
  EXPECT_EQ(Add(*s, u"b"), 0x80320009u);
  EXPECT_EQ(Add(*s, u"c"), kFwpSuccess);
  EXPECT_EQ(engine_.Filters().size(), 2u);
  EXPECT_EQ(engine_.CallCount(sim::FilterOp::kAddFilter), 3u);
}

}  // namespace
}  // namespace veltvpn::testing
