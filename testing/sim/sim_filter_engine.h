#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/filter.h"

namespace veltvpn::sim {

enum class FilterOp {
  kOpenSession,
  kTransactionBegin,
  kTransactionCommit,
  kTransactionAbort,
  kAddProvider,
  kAddSubLayer,
  kAddFilter,
  kCreateFilterEnum,
  kEnumFilters,
  kCreateCalloutEnum,
  kEnumCallouts,
  kDeleteFilterById,
  kDeleteFilterByKey,
  kDeleteCalloutByKey,
  kDeleteSubLayerByKey,
  kDeleteProviderByKey,
  kAppIdFromFileName,
};

// One connection as a layer sees it: an outbound one at the connect layers, an
// inbound one (remote is the peer that opens it) at the receive-accept layers.
struct SimConnection {
  platform::FilterLayer layer = platform::FilterLayer::kAleAuthConnectV4;
  std::uint32_t remoteV4 = 0;  // host order
  std::array<std::uint8_t, 16> remoteV6{};
  std::uint8_t protocol = 0;
  std::uint16_t localPort = 0;  // for ICMP the type, as the platform reports it
  std::uint16_t remotePort = 0;
  std::vector<std::uint8_t> appId;
  std::uint32_t interfaceIndex = 0;
  std::uint32_t flags = 0;
};

// The platform's condition rules: alternatives within one field, all fields required.
bool SimConditionsMatch(const std::vector<platform::FilterCondition>& conditions,
                        const SimConnection& connection);

// An in-memory filter engine with the platform's object rules: providers own
// sublayers, filters and callouts; a transaction's changes are seen by others
// only after its commit and vanish on abort (also when its session closes);
// changes outside a transaction take effect at once. One transaction at a time.
class SimFilterEngine : public platform::FilterEnginePort {
 public:
  SimFilterEngine();
  ~SimFilterEngine() override;
  SimFilterEngine(const SimFilterEngine&) = delete;
  SimFilterEngine& operator=(const SimFilterEngine&) = delete;

  std::uint32_t OpenSession(const platform::FilterSessionOptions& options,
                            std::unique_ptr<platform::FilterSession>& out) override;
  std::uint32_t AppIdFromFileName(const std::u16string& path,
                                  std::vector<std::uint8_t>& appId) override;
  bool HasInboundLayers() const override { return true; }

  // The nth call of op from now on (1 = the next one) fails with status and
  // changes nothing.
  void FailNthCall(FilterOp op, std::uint32_t nth, std::uint32_t status);
  std::uint32_t CallCount(FilterOp op) const;
  // AppIdFromFileName reports the file as missing.
  void SetMissingProgram(const std::u16string& path);

  // Committed state, filters in the order they were added.
  std::vector<platform::FilterInfo> Filters() const;
  bool HasProvider(const platform::FilterGuid& key) const;
  bool HasSubLayer(const platform::FilterGuid& key) const;
  std::vector<platform::FilterProvider> Providers() const;
  std::vector<platform::FilterSubLayer> SubLayers() const;
  std::size_t CalloutCount() const;
  // Seeds committed objects, as other software or an earlier run would leave them.
  void SeedCallout(const platform::CalloutInfo& callout);
  void SeedProvider(const platform::FilterProvider& provider);
  void SeedSubLayer(const platform::FilterSubLayer& subLayer);
  std::uint64_t SeedFilter(const platform::FilterSpec& filter);

  // The committed filters' verdict on a connection: in each sublayer the matching
  // filter of the highest weight decides (the earlier among equals), a block in
  // any sublayer wins, and nothing matching permits.
  platform::FilterAction Classify(const SimConnection& connection) const;

  std::uint32_t OpenSessionCount() const;
  bool TransactionActive() const;
  std::vector<platform::FilterSessionOptions> SessionOptionsSeen() const;

 private:
  struct State {
    std::vector<platform::FilterProvider> providers;
    std::vector<platform::FilterSubLayer> subLayers;
    std::vector<platform::FilterInfo> filters;
    std::vector<platform::CalloutInfo> callouts;
  };
  class Session;
  template <class Info>
  class Enumeration;
  friend class Session;

  // Counts the call; non-zero when a fault is armed for it. Caller holds mutex_.
  std::uint32_t CountCall(FilterOp op);
  std::uint32_t AddFilterLocked(State& state, const platform::FilterSpec& filter,
                                std::uint64_t& id);
  static std::uint32_t AddProviderLocked(State& state, const platform::FilterProvider& provider);
  static std::uint32_t AddSubLayerLocked(State& state, const platform::FilterSubLayer& subLayer);

  mutable std::mutex mutex_;
  std::condition_variable txnReleased_;
  const Session* txnOwner_ = nullptr;
  State committed_;
  std::uint64_t nextFilterId_ = 0x1000;
  std::uint32_t nextKeySerial_ = 1;
  std::uint32_t openSessions_ = 0;
  std::map<FilterOp, std::uint32_t> calls_;
  std::map<FilterOp, std::map<std::uint32_t, std::uint32_t>> faults_;  // call number -> status
  std::set<std::u16string> missingPrograms_;
  std::vector<platform::FilterSessionOptions> sessionOptions_;
};

}  // namespace veltvpn::sim
