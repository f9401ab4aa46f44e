/*
 * Checks sessions, transactions, deletion order, listing and ids of a filter engine as typed
 * googletest cases. A test opens a session, adds the provider, then the sublayer, then filters,
 * and reads the outcome back through a separate session, so only what others can see counts.
 * Objects outlive the session that added them, so each test ends by removing filters, sublayer and
 * provider in that order. A failed ASSERT leaves the test before this clean-up.
 */
#pragma once

// The filter port's contract, written once and held by every backend a build
// can run: the simulated engine (the Windows behaviour, the reference) and the
// nftables backend. A program instantiates it with a backend type that offers
//   std::string Unavailable() const;   // why it cannot run here, or empty
//   platform::FilterEnginePort& Engine();
// Only what the port promises is checked, never how a backend stores it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/filter.h"

namespace veltvpn::testing {

// The keys are fixed so that a later session can name the objects of an earlier one. Being inline,
// each is a single object shared by every source file that includes this header.
inline const platform::FilterGuid kContractProvider{
    0x7C0A1121, 0x21, 0x4F, {1, 2, 3, 4, 5, 6, 7, 8}};
inline const platform::FilterGuid kContractSubLayer{
    0x7C0A1122, 0x21, 0x4F, {1, 2, 3, 4, 5, 6, 7, 9}};
// Is never added, so it serves as the unknown provider.
inline const platform::FilterGuid kOtherProvider{0x7C0A1123, 0x21, 0x4F, {1, 2, 3, 4, 5, 6, 7, 10}};

template <class Backend>
class FilterContract : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so the bodies need not ask whether the
  // backend is usable.
  void SetUp() override {
    if (!backend_.Unavailable().empty()) {
      GTEST_SKIP() << backend_.Unavailable();
    }
  }

  // A failed open is recorded here but does not stop the test, and the returned pointer may then
  // be null. Callers that go on to use it should check it first.
  std::unique_ptr<platform::FilterSession> Open() {
    std::unique_ptr<platform::FilterSession> session;
    platform::FilterSessionOptions options;
    options.displayName = u"filter contract";
    options.txnWaitTimeoutMs = 5000;
    EXPECT_EQ(backend_.Engine().OpenSession(options, session), platform::kFwpSuccess);
    return session;
  }

  // Returns the first code that is not success. The provider must come first because the sublayer
  // names it as its owner.
  static std::uint32_t AddProviderAndSubLayer(platform::FilterSession& s) {
    const std::uint32_t provider =
        s.AddProvider({kContractProvider, u"contract provider", u"contract"});
    if (provider != platform::kFwpSuccess) {
      return provider;
    }
    return s.AddSubLayer(
        {kContractSubLayer, u"contract sublayer", u"contract", kContractProvider, 0x7000});
  }

  static platform::FilterSpec Permit(const std::u16string& name, std::uint64_t weight = 5) {
    platform::FilterSpec f;
    f.name = name;
    f.providerKey = kContractProvider;
    f.subLayerKey = kContractSubLayer;
    f.layer = platform::FilterLayer::kAleAuthConnectV4;
    f.action = platform::FilterAction::kPermit;
    f.weight = weight;
    f.conditions = {platform::FilterCondition::RemoteV4(0xC0000263, 0xFFFFFFFF),
                    platform::FilterCondition::Protocol(17)};
    return f;
  }

  // For tests that do not need the id, which AddFilter hands back through a reference.
  static std::uint32_t Add(platform::FilterSession& s, const platform::FilterSpec& f) {
    std::uint64_t id = 0;
    return s.AddFilter(f, id);
  }

  // Every filter a new session lists.
  std::vector<platform::FilterInfo> Listed() {
    std::vector<platform::FilterInfo> all;
    // Uses a session of its own, so changes still inside another session's transaction do not
    // count. The enumeration is declared after the session and is thus destroyed before it.
    const std::unique_ptr<platform::FilterSession> s = Open();
    if (!s) {
      return all;
    }
    std::unique_ptr<platform::FilterEnum> e;
    EXPECT_EQ(s->CreateFilterEnum(e), platform::kFwpSuccess);
    std::vector<platform::FilterInfo> batch;
    // The end is marked by an empty batch, not by a short one, so one more call follows the last
    // filter.
    do {
      EXPECT_EQ(e->Next(100, batch), platform::kFwpSuccess);
      all.insert(all.end(), batch.begin(), batch.end());
    } while (!batch.empty());
    return all;
  }

  // Names come in listing order, so a test that expects more than one must sort them first.
  std::vector<std::u16string> ListedNames() {
    std::vector<std::u16string> names;
    for (const platform::FilterInfo& f : Listed()) {
      names.push_back(f.name);
    }
    return names;
  }

  // What a clean-up does: every filter, then the sublayer, then the provider.
  void RemoveEverything() {
    const std::unique_ptr<platform::FilterSession> s = Open();
    // Deletes each filter the engine lists, without looking at its provider, so it also takes
    // filters that the contract did not add. The results for the sublayer and provider are
    // ignored.
    for (const platform::FilterInfo& f : Listed()) {
      EXPECT_EQ(s->DeleteFilterById(f.id), platform::kFwpSuccess);
    }
    (void)s->DeleteSubLayerByKey(kContractSubLayer);
    (void)s->DeleteProviderByKey(kContractProvider);
  }

  // googletest builds a new fixture for each test, so each test gets its own default-constructed
  // backend object.
  Backend backend_;
};

TYPED_TEST_SUITE_P(FilterContract);

TYPED_TEST_P(FilterContract, AddsOutsideATransactionTakeEffectAtOnce) {
  // The members are reached through this-> because they come from a base class that depends on the
  // backend type.
  const auto s = this->Open();
  ASSERT_TRUE(s);
  ASSERT_EQ(this->AddProviderAndSubLayer(*s), platform::kFwpSuccess);
  // Another session sees the provider and sublayer already.
  const auto other = this->Open();
  // The names differ from the first ones, so it is the key that makes an object a duplicate.
  EXPECT_EQ(other->AddProvider({kContractProvider, u"again", u""}), platform::kFwpAlreadyExists);
  EXPECT_EQ(other->AddSubLayer({kContractSubLayer, u"again", u"", kContractProvider, 1}),
            platform::kFwpAlreadyExists);
  ASSERT_EQ(this->Add(*s, this->Permit(u"at once")), platform::kFwpSuccess);
  EXPECT_EQ(this->ListedNames(), std::vector<std::u16string>{u"at once"});
  this->RemoveEverything();
}

TYPED_TEST_P(FilterContract, ATransactionIsSeenOnlyAfterItsCommit) {
  // Not const, unlike in the other tests, since the session is closed and opened again below.
  auto s = this->Open();
  ASSERT_TRUE(s);
  ASSERT_EQ(this->AddProviderAndSubLayer(*s), platform::kFwpSuccess);

  ASSERT_EQ(s->TransactionBegin(), platform::kFwpSuccess);
  // A second begin is refused without harm to the open transaction, whose add is committed below.
  EXPECT_EQ(s->TransactionBegin(), platform::kFwpTxnInProgress);
  ASSERT_EQ(this->Add(*s, this->Permit(u"committed")), platform::kFwpSuccess);
  ASSERT_EQ(s->TransactionCommit(), platform::kFwpSuccess);
  EXPECT_EQ(this->ListedNames(), std::vector<std::u16string>{u"committed"});

  ASSERT_EQ(s->TransactionBegin(), platform::kFwpSuccess);
  ASSERT_EQ(this->Add(*s, this->Permit(u"aborted")), platform::kFwpSuccess);
  ASSERT_EQ(s->TransactionAbort(), platform::kFwpSuccess);
  EXPECT_EQ(this->ListedNames(), std::vector<std::u16string>{u"committed"});

  // A deletion inside a transaction is undone by the abort as well.
  std::vector<platform::FilterInfo> listed = this->Listed();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(s->TransactionBegin(), platform::kFwpSuccess);
  ASSERT_EQ(s->DeleteFilterById(listed[0].id), platform::kFwpSuccess);
  ASSERT_EQ(s->TransactionAbort(), platform::kFwpSuccess);
  EXPECT_EQ(this->ListedNames(), std::vector<std::u16string>{u"committed"});

  // Closing the session aborts its open transaction.
  ASSERT_EQ(s->TransactionBegin(), platform::kFwpSuccess);
  ASSERT_EQ(this->Add(*s, this->Permit(u"closed")), platform::kFwpSuccess);
  // Destroying the session with a transaction still open must discard the filter, just like an
  // explicit abort.
  s.reset();
  EXPECT_EQ(this->ListedNames(), std::vector<std::u16string>{u"committed"});

  s = this->Open();
  // A new session starts without a transaction, so there is nothing to commit or abort.
  EXPECT_EQ(s->TransactionCommit(), platform::kFwpNoTxnInProgress);
  EXPECT_EQ(s->TransactionAbort(), platform::kFwpNoTxnInProgress);
  this->RemoveEverything();
}

TYPED_TEST_P(FilterContract, ObjectsGoOnlyInTheirOrderAndUnknownOnesAreNotFound) {
  const auto s = this->Open();
  ASSERT_TRUE(s);
  // Neither the provider nor the sublayer exists yet, and the missing provider is the one
  // reported.
  EXPECT_EQ(this->Add(*s, this->Permit(u"x")), platform::kFwpProviderNotFound);
  EXPECT_EQ(s->AddSubLayer({kContractSubLayer, u"l", u"", kOtherProvider, 1}),
            platform::kFwpProviderNotFound);
  ASSERT_EQ(this->AddProviderAndSubLayer(*s), platform::kFwpSuccess);
  platform::FilterSpec elsewhere = this->Permit(u"x");
  // The provider is known now, so the unknown sublayer is what makes this add fail.
  elsewhere.subLayerKey = platform::FilterGuid{0x7C0A1199, 0, 0, {}};
  EXPECT_EQ(this->Add(*s, elsewhere), platform::kFwpSubLayerNotFound);
  ASSERT_EQ(this->Add(*s, this->Permit(u"x")), platform::kFwpSuccess);

  // The provider holds the sublayer and the sublayer the filter: neither goes first.
  EXPECT_EQ(s->DeleteProviderByKey(kContractProvider), platform::kFwpInUse);
  EXPECT_EQ(s->DeleteSubLayerByKey(kContractSubLayer), platform::kFwpInUse);
  EXPECT_EQ(this->ListedNames(), std::vector<std::u16string>{u"x"}) << "a refusal changes nothing";

  EXPECT_EQ(s->DeleteFilterById(0xDEAD), platform::kFwpFilterNotFound);
  const std::vector<platform::FilterInfo> listed = this->Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(s->DeleteFilterById(listed[0].id), platform::kFwpSuccess);
  // A deleted id is not found again, so a repeated delete cannot hit another filter here.
  EXPECT_EQ(s->DeleteFilterById(listed[0].id), platform::kFwpFilterNotFound);
  // The filter is gone, but the sublayer alone still holds the provider.
  EXPECT_EQ(s->DeleteProviderByKey(kContractProvider), platform::kFwpInUse);
  EXPECT_EQ(s->DeleteSubLayerByKey(kContractSubLayer), platform::kFwpSuccess);
  EXPECT_EQ(s->DeleteSubLayerByKey(kContractSubLayer), platform::kFwpSubLayerNotFound);
  EXPECT_EQ(s->DeleteProviderByKey(kContractProvider), platform::kFwpSuccess);
  EXPECT_EQ(s->DeleteProviderByKey(kContractProvider), platform::kFwpProviderNotFound);
  EXPECT_TRUE(this->Listed().empty());
}

TYPED_TEST_P(FilterContract, AnEarlierSessionsFiltersAreListedWithWhatTheyWereGiven) {
  {
    // The scope closes this session before the next one opens. Committed objects must remain.
    const auto earlier = this->Open();
    ASSERT_TRUE(earlier);
    ASSERT_EQ(this->AddProviderAndSubLayer(*earlier), platform::kFwpSuccess);
    ASSERT_EQ(earlier->TransactionBegin(), platform::kFwpSuccess);
    for (int i = 0; i < 5; ++i) {
      platform::FilterSpec f = this->Permit(u"f" + std::u16string(1, char16_t(u'0' + i)),
                                            static_cast<std::uint64_t>(10 + i));
      // The last of the five differs in action, layer and conditions, so a listing that mixed
      // filters up or returned fixed values would show.
      if (i == 4) {
        f.action = platform::FilterAction::kBlock;
        f.layer = platform::FilterLayer::kAleAuthConnectV6;
        f.conditions = {platform::FilterCondition::Protocol(6)};
      }
      ASSERT_EQ(this->Add(*earlier, f), platform::kFwpSuccess);
    }
    ASSERT_EQ(earlier->TransactionCommit(), platform::kFwpSuccess);
  }
  const auto s = this->Open();
  std::unique_ptr<platform::FilterEnum> e;
  ASSERT_EQ(s->CreateFilterEnum(e), platform::kFwpSuccess);
  std::vector<platform::FilterInfo> all;
  std::vector<std::size_t> sizes;
  std::vector<platform::FilterInfo> batch;
  do {
    // Asking for two at a time splits the five filters into 2, 2 and 1, and a final empty batch
    // marks the end.
    ASSERT_EQ(e->Next(2, batch), platform::kFwpSuccess);
    sizes.push_back(batch.size());
    all.insert(all.end(), batch.begin(), batch.end());
  } while (!batch.empty());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
  ASSERT_EQ(all.size(), 5u);
  for (const platform::FilterInfo& f : all) {
    SCOPED_TRACE(std::string(f.name.begin(), f.name.end()));
    EXPECT_NE(f.id, 0u);
    // A backend may leave the provider key out of its listing, but if it gives one, it must be the
    // right one.
    if (f.hasProviderKey) {
      EXPECT_EQ(f.providerKey, kContractProvider);
    }
    EXPECT_EQ(f.subLayerKey, kContractSubLayer);
    const bool last = f.name == u"f4";
    EXPECT_EQ(f.action, last ? platform::FilterAction::kBlock : platform::FilterAction::kPermit);
    EXPECT_EQ(f.layer, last ? platform::FilterLayer::kAleAuthConnectV6
                            : platform::FilterLayer::kAleAuthConnectV4);
  }
  // What the earlier session left, this one removes.
  for (const platform::FilterInfo& f : all) {
    EXPECT_EQ(s->DeleteFilterById(f.id), platform::kFwpSuccess);
  }
  EXPECT_EQ(s->DeleteSubLayerByKey(kContractSubLayer), platform::kFwpSuccess);
  EXPECT_EQ(s->DeleteProviderByKey(kContractProvider), platform::kFwpSuccess);
  EXPECT_TRUE(this->Listed().empty());
}

// The id an add gives names that filter after the commit and in any later
// session, whatever the backend made of it (a filter of its own, or one that
// shares its address and shape with another, or that takes an address another
// gave up in the same transaction).
TYPED_TEST_P(FilterContract, TheIdAnAddGivesHoldsAfterTheCommit) {
  const auto s = this->Open();
  ASSERT_TRUE(s);
  ASSERT_EQ(this->AddProviderAndSubLayer(*s), platform::kFwpSuccess);
  platform::FilterSpec wide = this->Permit(u"wide");
  wide.conditions = {platform::FilterCondition::RemoteV4(0xC6336400, 0xFFFFFF00)};
  std::uint64_t single = 0;
  std::uint64_t twin = 0;
  std::uint64_t rule = 0;
  ASSERT_EQ(s->TransactionBegin(), platform::kFwpSuccess);
  // Has the same conditions as twin below. A backend that stores the two together must still give
  // each its own id.
  ASSERT_EQ(s->AddFilter(this->Permit(u"single"), single), platform::kFwpSuccess);
  ASSERT_EQ(s->AddFilter(this->Permit(u"twin"), twin), platform::kFwpSuccess);
  ASSERT_EQ(s->AddFilter(wide, rule), platform::kFwpSuccess);
  ASSERT_EQ(s->TransactionCommit(), platform::kFwpSuccess);
  std::vector<std::uint64_t> ids;
  for (const platform::FilterInfo& f : this->Listed()) {
    ids.push_back(f.id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint64_t> given = {single, twin, rule};
  std::sort(given.begin(), given.end());
  // Both sides are sorted, because no listing order is promised.
  EXPECT_EQ(ids, given);
  EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end()) << "ids differ";

  const auto other = this->Open();
  ASSERT_TRUE(other);
  // The id came from the first session and must work in this one as well.
  EXPECT_EQ(other->DeleteFilterById(rule), platform::kFwpSuccess);
  EXPECT_EQ(other->DeleteFilterById(rule), platform::kFwpFilterNotFound);
  // A replacement added before the filter it replaces goes, in one transaction.
  std::uint64_t replacement = 0;
  ASSERT_EQ(other->TransactionBegin(), platform::kFwpSuccess);
  // Has the same address and shape as single, which is deleted only afterwards. Both exist for a
  // moment within the transaction, and the new id must still be valid after the commit.
  ASSERT_EQ(other->AddFilter(this->Permit(u"replacement"), replacement), platform::kFwpSuccess);
  ASSERT_EQ(other->DeleteFilterById(single), platform::kFwpSuccess);
  ASSERT_EQ(other->TransactionCommit(), platform::kFwpSuccess);
  std::vector<std::u16string> names = this->ListedNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"replacement", u"twin"}));

  // The older session deletes its own filter and then one that the other session added, so ids
  // hold in both directions.
  EXPECT_EQ(s->DeleteFilterById(twin), platform::kFwpSuccess);
  EXPECT_EQ(s->DeleteFilterById(replacement), platform::kFwpSuccess);
  EXPECT_TRUE(this->Listed().empty());
  this->RemoveEverything();
}

// A new TYPED_TEST_P must be added to this list as well, since a typed suite runs the tests
// registered here.
REGISTER_TYPED_TEST_SUITE_P(FilterContract, AddsOutsideATransactionTakeEffectAtOnce,
                            ATransactionIsSeenOnlyAfterItsCommit,
                            ObjectsGoOnlyInTheirOrderAndUnknownOnesAreNotFound,
                            AnEarlierSessionsFiltersAreListedWithWhatTheyWereGiven,
                            TheIdAnAddGivesHoldsAfterTheCommit);

}  // namespace veltvpn::testing
