/*
 * Models a packet filter engine in memory, so that tests can run real filter set-up and tear-down
 * code and then ask what verdict a connection would get. A session works on a private copy of the
 * whole state while its transaction is open, and directly on the committed state otherwise; commit
 * replaces the committed state with the copy. One mutex guards the shared state, and a condition
 * variable lets other sessions wait until the current transaction ends. Session operations pass
 * through a call counter first, where a test can arm a failure for a chosen call. Seeding and
 * inspection work on the committed state and bypass that counter.
 */
#include "sim/sim_filter_engine.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace veltvpn::sim {

namespace {

using platform::FilterGuid;

// Real time, not virtual time: a thread that opens a second session and changes something while
// its own first session has a transaction open blocks this long, then gets kFwpTimeout.
constexpr auto kTxnWait = std::chrono::seconds(10);

template <class T>
bool HasKey(const std::vector<T>& items, const FilterGuid& key) {
  return std::any_of(items.begin(), items.end(), [&](const T& t) { return t.key == key; });
}

bool ConditionHolds(const platform::FilterCondition& c, const SimConnection& k) {
  using platform::FilterField;
  switch (c.field) {
    case FilterField::kRemoteAddressV4:
      return platform::IsV4Layer(k.layer) && (k.remoteV4 & c.v4Mask) == (c.v4Address & c.v4Mask);
    case FilterField::kRemoteAddressV6: {
      // The length check also keeps the loop below inside the 16 address bytes.
      if (platform::IsV4Layer(k.layer) || c.v6PrefixLength > 128) {
        return false;
      }
      // Compares the prefix bit by bit from the top bit of byte 0. A prefix of 10 checks all of
      // byte 0, then masks 0x80 and 0x40 of byte 1. A prefix of 0 runs no iteration and matches
      // every IPv6 address.
      for (int bit = 0; bit < c.v6PrefixLength; ++bit) {
        const auto byte = static_cast<std::size_t>(bit / 8);
        const int mask = 0x80 >> (bit % 8);
        if ((k.remoteV6[byte] & mask) != (c.v6Address[byte] & mask)) {
          return false;
        }
      }
      return true;
    }
    case FilterField::kIpProtocol:
      return k.protocol == c.protocol;
    case FilterField::kRemotePort:
      return k.remotePort == c.port;
    case FilterField::kLocalPort:
      return k.localPort == c.port;
    case FilterField::kAppId:
      return k.appId == c.appId;
    case FilterField::kInterfaceIndex:
      return k.interfaceIndex == c.interfaceIndex;
    case FilterField::kFlags:
      // All requested bits must be set, and extra bits on the connection do not matter; a
      // condition with flags 0 therefore holds for any connection.
      return (k.flags & c.flags) == c.flags;
  }
  return false;
}

}  // namespace

// For each condition, looks for any condition on the same field that holds, so the order of the
// list does not matter. With remote port 80, remote port 443 and protocol 6, a connection to port
// 443 over protocol 6 matches, while the same port over protocol 17 fails on the protocol. An
// empty list matches every connection.
bool SimConditionsMatch(const std::vector<platform::FilterCondition>& conditions,
                        const SimConnection& connection) {
  for (const platform::FilterCondition& c : conditions) {
    const bool fieldHolds =
        std::any_of(conditions.begin(), conditions.end(), [&](const platform::FilterCondition& o) {
          return o.field == c.field && ConditionHolds(o, connection);
        });
    if (!fieldHolds) {
      return false;
    }
  }
  return true;
}

// Pages through a copy of the list made when the enumeration was created, so deleting entries
// between two Next calls neither skips nor repeats any. It refers to the engine for the mutex and
// the call counter, not to the session, so the engine must outlive it.
template <class Info>
class SimFilterEngine::Enumeration : public platform::FilterEnumeration<Info> {
 public:
  Enumeration(SimFilterEngine& engine, FilterOp op, std::vector<Info> snapshot)
      : engine_(engine), op_(op), snapshot_(std::move(snapshot)) {}

  std::uint32_t Next(std::uint32_t maxEntries, std::vector<Info>& out) override {
    out.clear();
    const std::lock_guard<std::mutex> lock(engine_.mutex_);
    // A fault returns before position_ moves, so calling again yields the same batch instead of
    // losing it.
    if (const std::uint32_t fault = engine_.CountCall(op_); fault != 0) {
      return fault;
    }
    // position_ never passes the snapshot's size, so the subtraction cannot wrap. Five entries
    // read with maxEntries 2 come back as 2, 2, 1 and then 0; the end is reported as success with
    // an empty list.
    const std::size_t count = std::min<std::size_t>(maxEntries, snapshot_.size() - position_);
    const auto first = snapshot_.begin() + static_cast<std::ptrdiff_t>(position_);
    out.assign(first, first + static_cast<std::ptrdiff_t>(count));
    position_ += count;
    return platform::kFwpSuccess;
  }

 private:
  SimFilterEngine& engine_;
  FilterOp op_;
  std::vector<Info> snapshot_;
  std::size_t position_ = 0;
};

// Keeps one invariant under the engine's mutex: working_ holds a value exactly while
// engine_.txnOwner_ points to this session. The engine must outlive its sessions, because the
// destructor locks its mutex.
class SimFilterEngine::Session : public platform::FilterSession {
 public:
  explicit Session(SimFilterEngine& engine) : engine_(engine) {}

  ~Session() override {
    const std::lock_guard<std::mutex> lock(engine_.mutex_);
    // Closing with a transaction open acts as an abort. Without the release, txnOwner_ would keep
    // pointing at a destroyed session and the others would wait until they time out.
    if (working_.has_value()) {
      ReleaseTransaction();
    }
    --engine_.openSessions_;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::uint32_t TransactionBegin() override {
    std::unique_lock<std::mutex> lock(engine_.mutex_);
    if (const std::uint32_t fault = engine_.CountCall(FilterOp::kTransactionBegin); fault != 0) {
      return fault;
    }
    // Must come before the wait: this session is itself the owner here and would otherwise wait
    // for itself until the timeout.
    if (working_.has_value()) {
      return platform::kFwpTxnInProgress;
    }
    // The wait gives up the mutex, which lets the owning session go on to commit or abort.
    if (!engine_.txnReleased_.wait_for(lock, kTxnWait,
                                       [&] { return engine_.txnOwner_ == nullptr; })) {
      return platform::kFwpTimeout;
    }
    engine_.txnOwner_ = this;
    // Copies the full state. Other sessions cannot change the committed state until the release,
    // so the commit can replace it as a whole without losing their changes.
    working_ = engine_.committed_;
    return platform::kFwpSuccess;
  }

  std::uint32_t TransactionCommit() override {
    const std::lock_guard<std::mutex> lock(engine_.mutex_);
    // An injected fault leaves the transaction open with its changes intact, so the caller can
    // still abort or commit again.
    if (const std::uint32_t fault = engine_.CountCall(FilterOp::kTransactionCommit); fault != 0) {
      return fault;
    }
    if (!working_.has_value()) {
      return platform::kFwpNoTxnInProgress;
    }
    engine_.committed_ = std::move(*working_);
    ReleaseTransaction();
    return platform::kFwpSuccess;
  }

  std::uint32_t TransactionAbort() override {
    const std::lock_guard<std::mutex> lock(engine_.mutex_);
    if (const std::uint32_t fault = engine_.CountCall(FilterOp::kTransactionAbort); fault != 0) {
      return fault;
    }
    if (!working_.has_value()) {
      return platform::kFwpNoTxnInProgress;
    }
    // Dropping the working copy is the whole rollback, since committed_ was not touched.
    ReleaseTransaction();
    return platform::kFwpSuccess;
  }

  std::uint32_t AddProvider(const platform::FilterProvider& provider) override {
    return WithState(FilterOp::kAddProvider,
                     [&](State& s) { return AddProviderLocked(s, provider); });
  }

  std::uint32_t AddSubLayer(const platform::FilterSubLayer& subLayer) override {
    return WithState(FilterOp::kAddSubLayer,
                     [&](State& s) { return AddSubLayerLocked(s, subLayer); });
  }

  std::uint32_t AddFilter(const platform::FilterSpec& filter, std::uint64_t& id) override {
    // AddFilterLocked writes the id only on success, so every failure leaves 0 here.
    id = 0;
    return WithState(FilterOp::kAddFilter,
                     [&](State& s) { return engine_.AddFilterLocked(s, filter, id); });
  }

  std::uint32_t CreateFilterEnum(std::unique_ptr<platform::FilterEnum>& out) override {
    out.reset();
    // Copies from the state this session sees, so inside a transaction the list includes its own
    // uncommitted adds and deletes. Creating the enumeration and reading from it count as separate
    // operations for fault injection.
    return WithState(FilterOp::kCreateFilterEnum, [&](State& s) {
      out = std::make_unique<Enumeration<platform::FilterInfo>>(engine_, FilterOp::kEnumFilters,
                                                                s.filters);
      return platform::kFwpSuccess;
    });
  }

  std::uint32_t CreateCalloutEnum(std::unique_ptr<platform::CalloutEnum>& out) override {
    out.reset();
    return WithState(FilterOp::kCreateCalloutEnum, [&](State& s) {
      out = std::make_unique<Enumeration<platform::CalloutInfo>>(engine_, FilterOp::kEnumCallouts,
                                                                 s.callouts);
      return platform::kFwpSuccess;
    });
  }

  std::uint32_t DeleteFilterById(std::uint64_t id) override {
    return WithState(FilterOp::kDeleteFilterById, [&](State& s) {
      return EraseIf(
          s.filters, [&](const platform::FilterInfo& f) { return f.id == id; },
          platform::kFwpFilterNotFound);
    });
  }

  std::uint32_t DeleteFilterByKey(const FilterGuid& key) override {
    return WithState(FilterOp::kDeleteFilterByKey, [&](State& s) {
      return EraseIf(
          s.filters, [&](const platform::FilterInfo& f) { return f.key == key; },
          platform::kFwpFilterNotFound);
    });
  }

  std::uint32_t DeleteCalloutByKey(const FilterGuid& key) override {
    return WithState(FilterOp::kDeleteCalloutByKey, [&](State& s) {
      return EraseIf(
          s.callouts, [&](const platform::CalloutInfo& c) { return c.key == key; },
          platform::kFwpNotFound);
    });
  }

  std::uint32_t DeleteSubLayerByKey(const FilterGuid& key) override {
    return WithState(FilterOp::kDeleteSubLayerByKey, [&](State& s) {
      // Existence is checked before use, so an unknown key is reported as not found. The filters
      // must go first, then the sublayer, then its provider; all three steps can share one
      // transaction, because each one sees the working copy left by the step before.
      if (!HasKey(s.subLayers, key)) {
        return platform::kFwpSubLayerNotFound;
      }
      if (std::any_of(s.filters.begin(), s.filters.end(),
                      [&](const platform::FilterInfo& f) { return f.subLayerKey == key; })) {
        return platform::kFwpInUse;
      }
      return EraseIf(
          s.subLayers, [&](const platform::FilterSubLayer& l) { return l.key == key; },
          platform::kFwpSubLayerNotFound);
    });
  }

  std::uint32_t DeleteProviderByKey(const FilterGuid& key) override {
    return WithState(FilterOp::kDeleteProviderByKey, [&](State& s) {
      if (!HasKey(s.providers, key)) {
        return platform::kFwpProviderNotFound;
      }
      // Sublayers, filters and callouts each keep their provider alive. For filters and callouts
      // the key counts only when hasProviderKey is set.
      const bool used =
          std::any_of(s.subLayers.begin(), s.subLayers.end(),
                      [&](const platform::FilterSubLayer& l) { return l.providerKey == key; }) ||
          std::any_of(s.filters.begin(), s.filters.end(),
                      [&](const platform::FilterInfo& f) {
                        return f.hasProviderKey && f.providerKey == key;
                      }) ||
          std::any_of(s.callouts.begin(), s.callouts.end(), [&](const platform::CalloutInfo& c) {
            return c.hasProviderKey && c.providerKey == key;
          });
      if (used) {
        return platform::kFwpInUse;
      }
      return EraseIf(
          s.providers, [&](const platform::FilterProvider& p) { return p.key == key; },
          platform::kFwpProviderNotFound);
    });
  }

 private:
  template <class T, class Pred>
  static std::uint32_t EraseIf(std::vector<T>& items, Pred pred, std::uint32_t notFound) {
    // Removes the first match and keeps the order of the rest, which Classify relies on to settle
    // equal weights.
    const auto it = std::find_if(items.begin(), items.end(), pred);
    if (it == items.end()) {
      return notFound;
    }
    items.erase(it);
    return platform::kFwpSuccess;
  }

  // Runs op on this session's transaction, or on the committed state when none
  // is open (waiting, as the platform does, for another session's transaction).
  template <class F>
  std::uint32_t WithState(FilterOp op, F f) {
    // The lock stays held while f runs, so f must use the Locked helpers; a public engine method
    // would lock the same non-recursive mutex again.
    std::unique_lock<std::mutex> lock(engine_.mutex_);
    // Counted before any waiting and before f, so a call with an armed fault changes nothing.
    if (const std::uint32_t fault = engine_.CountCall(op); fault != 0) {
      return fault;
    }
    if (working_.has_value()) {
      return f(*working_);
    }
    if (!engine_.txnReleased_.wait_for(lock, kTxnWait,
                                       [&] { return engine_.txnOwner_ == nullptr; })) {
      return platform::kFwpTimeout;
    }
    return f(engine_.committed_);
  }

  // The caller holds the engine's mutex. All waiters are woken because one that came through
  // WithState finishes without notifying again; waking just one could leave the others waiting
  // until their timeout.
  void ReleaseTransaction() {
    working_.reset();
    engine_.txnOwner_ = nullptr;
    engine_.txnReleased_.notify_all();
  }

  SimFilterEngine& engine_;
  std::optional<State> working_;
};

SimFilterEngine::SimFilterEngine() = default;
SimFilterEngine::~SimFilterEngine() = default;

std::uint32_t SimFilterEngine::OpenSession(const platform::FilterSessionOptions& options,
                                           std::unique_ptr<platform::FilterSession>& out) {
  // Must stay ahead of the lock: if out still holds a session of this engine, its destructor takes
  // the same mutex and would deadlock.
  out.reset();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const std::uint32_t fault = CountCall(FilterOp::kOpenSession); fault != 0) {
    return fault;
  }
  // The options are recorded for SessionOptionsSeen and do not change how the session behaves. An
  // open that fails by an armed fault is not recorded.
  sessionOptions_.push_back(options);
  ++openSessions_;
  out = std::make_unique<Session>(*this);
  return platform::kFwpSuccess;
}

std::uint32_t SimFilterEngine::AppIdFromFileName(const std::u16string& path,
                                                 std::vector<std::uint8_t>& appId) {
  appId.clear();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const std::uint32_t fault = CountCall(FilterOp::kAppIdFromFileName); fault != 0) {
    return fault;
  }
  if (path.empty()) {
    return platform::kFwpInvalidParameter;
  }
  // Compared with the path as given, before lower-casing, so the spelling must equal the one
  // passed to SetMissingProgram.
  if (missingPrograms_.count(path) != 0) {
    return platform::kFwpFileNotFound;
  }
  // Like the platform's id: the lower-cased path as UTF-16LE with its terminator.
  for (char16_t c : path) {
    // Lower-cases the letters A to Z and leaves other characters as they are. "C:" becomes the
    // bytes 63 00 3A 00, followed by the two terminator bytes.
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
    appId.push_back(static_cast<std::uint8_t>(c & 0xFF));
    appId.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  appId.push_back(0);
  appId.push_back(0);
  return platform::kFwpSuccess;
}

void SimFilterEngine::FailNthCall(FilterOp op, std::uint32_t nth, std::uint32_t status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Turns the relative number into an absolute one: after 3 calls of op, nth 2 arms call number 5.
  // The status must be non-zero, because CountCall returns 0 to mean that no fault is armed.
  faults_[op][calls_[op] + nth] = status;
}

std::uint32_t SimFilterEngine::CallCount(FilterOp op) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = calls_.find(op);
  // Includes the calls that failed, whether by an armed fault or by a rule.
  return it == calls_.end() ? 0 : it->second;
}

void SimFilterEngine::SetMissingProgram(const std::u16string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  missingPrograms_.insert(path);
}

std::vector<platform::FilterInfo> SimFilterEngine::Filters() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return committed_.filters;
}

bool SimFilterEngine::HasProvider(const FilterGuid& key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return HasKey(committed_.providers, key);
}

bool SimFilterEngine::HasSubLayer(const FilterGuid& key) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return HasKey(committed_.subLayers, key);
}

std::vector<platform::FilterProvider> SimFilterEngine::Providers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return committed_.providers;
}

std::vector<platform::FilterSubLayer> SimFilterEngine::SubLayers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return committed_.subLayers;
}

std::size_t SimFilterEngine::CalloutCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return committed_.callouts.size();
}

void SimFilterEngine::SeedCallout(const platform::CalloutInfo& callout) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Added without a check for duplicate keys, unlike the other seeds. Seed while no transaction is
  // open: a commit replaces the committed state with a copy taken when the transaction began.
  committed_.callouts.push_back(callout);
}

void SimFilterEngine::SeedProvider(const platform::FilterProvider& provider) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The status is dropped, so seeding a key that is already present keeps the first provider.
  AddProviderLocked(committed_, provider);
}

void SimFilterEngine::SeedSubLayer(const platform::FilterSubLayer& subLayer) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A provider named by the sublayer has to be seeded before it, or the sublayer is not added.
  AddSubLayerLocked(committed_, subLayer);
}

std::uint64_t SimFilterEngine::SeedFilter(const platform::FilterSpec& filter) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t id = 0;
  // A rejected filter leaves the returned id at 0, which is no real id since those start at
  // 0x1000.
  AddFilterLocked(committed_, filter, id);
  return id;
}

// Picks one deciding filter per sublayer in a single pass, then looks for a block among them. If
// sublayer A has a matching permit of weight 10 and a block of weight 5, A permits; a matching
// block of weight 1 in sublayer B still blocks the connection.
platform::FilterAction SimFilterEngine::Classify(const SimConnection& connection) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::uint32_t, const platform::FilterInfo*> deciding;  // per sublayer (by serial)
  std::vector<FilterGuid> layers;
  for (const platform::FilterInfo& f : committed_.filters) {
    if (f.layer != connection.layer || !SimConditionsMatch(f.conditions, connection)) {
      continue;
    }
    // Numbers the sublayers in the order their first matching filter appears, which gives the map
    // a key without needing an ordering on the keys themselves.
    auto at = std::find(layers.begin(), layers.end(), f.subLayerKey);
    if (at == layers.end()) {
      layers.push_back(f.subLayerKey);
      at = layers.end() - 1;
    }
    const auto serial = static_cast<std::uint32_t>(at - layers.begin());
    const auto best = deciding.find(serial);
    // The strict comparison keeps the earlier filter when weights are equal.
    if (best == deciding.end() || f.weight > best->second->weight) {
      // The pointer stays valid because the mutex is held and the filter list does not change
      // during the call.
      deciding[serial] = &f;
    }
  }
  for (const auto& [serial, filter] : deciding) {
    if (filter->action == platform::FilterAction::kBlock) {
      return platform::FilterAction::kBlock;
    }
  }
  return platform::FilterAction::kPermit;
}

std::uint32_t SimFilterEngine::OpenSessionCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return openSessions_;
}

bool SimFilterEngine::TransactionActive() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return txnOwner_ != nullptr;
}

std::vector<platform::FilterSessionOptions> SimFilterEngine::SessionOptionsSeen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return sessionOptions_;
}

std::uint32_t SimFilterEngine::CountCall(FilterOp op) {
  // Counts first, so the first call is number 1 and matches a fault armed with nth 1 on a fresh
  // engine.
  const std::uint32_t number = ++calls_[op];
  auto& armed = faults_[op];
  const auto it = armed.find(number);
  if (it == armed.end()) {
    return 0;
  }
  const std::uint32_t status = it->second;
  // A fault fires once; the next call of the same operation goes through unless it is armed too.
  armed.erase(it);
  return status;
}

std::uint32_t SimFilterEngine::AddProviderLocked(State& state,
                                                 const platform::FilterProvider& provider) {
  if (HasKey(state.providers, provider.key)) {
    return platform::kFwpAlreadyExists;
  }
  state.providers.push_back(provider);
  return platform::kFwpSuccess;
}

std::uint32_t SimFilterEngine::AddSubLayerLocked(State& state,
                                                 const platform::FilterSubLayer& subLayer) {
  if (HasKey(state.subLayers, subLayer.key)) {
    return platform::kFwpAlreadyExists;
  }
  // A nil provider key means the sublayer has no owner; any other key must name a provider in the
  // same state, including one added earlier in this transaction.
  if (!subLayer.providerKey.IsNil() && !HasKey(state.providers, subLayer.providerKey)) {
    return platform::kFwpProviderNotFound;
  }
  state.subLayers.push_back(subLayer);
  return platform::kFwpSuccess;
}

// All checks come before the counters move and the filter is stored, so a refused filter leaves no
// trace.
std::uint32_t SimFilterEngine::AddFilterLocked(State& state, const platform::FilterSpec& filter,
                                               std::uint64_t& id) {
  // Filters without a key skip the duplicate test, as each gets a generated key below.
  if (!filter.key.IsNil() && HasKey(state.filters, filter.key)) {
    return platform::kFwpAlreadyExists;
  }
  if (!filter.providerKey.IsNil() && !HasKey(state.providers, filter.providerKey)) {
    return platform::kFwpProviderNotFound;
  }
  if (!HasKey(state.subLayers, filter.subLayerKey)) {
    return platform::kFwpSubLayerNotFound;
  }
  for (const platform::FilterCondition& c : filter.conditions) {
    // An empty id would otherwise match a connection whose appId was left unset.
    if (c.field == platform::FilterField::kAppId && c.appId.empty()) {
      return platform::kFwpInvalidParameter;
    }
  }
  platform::FilterInfo info;
  // The counter belongs to the engine, not to State, so an abort does not give ids back: they may
  // have gaps but are not reused by a later transaction.
  info.id = nextFilterId_++;
  info.key = filter.key;
  if (info.key.IsNil()) {
    // The platform makes up a key for a filter added without one.
    info.key = FilterGuid{0x51F11700, 0, 0, {}};
    // Splits the 32-bit serial over two 16-bit fields: serial 0x00012345 gives data2 0x0001 and
    // data3 0x2345.
    info.key.data2 = static_cast<std::uint16_t>(nextKeySerial_ >> 16);
    info.key.data3 = static_cast<std::uint16_t>(nextKeySerial_ & 0xFFFF);
    ++nextKeySerial_;
  }
  info.hasName = true;
  info.name = filter.name;
  // DeleteProviderByKey reads this flag, so it has to agree with the key stored next to it.
  info.hasProviderKey = !filter.providerKey.IsNil();
  info.providerKey = filter.providerKey;
  info.subLayerKey = filter.subLayerKey;
  info.layer = filter.layer;
  info.action = filter.action;
  info.weight = filter.weight;
  info.conditions = filter.conditions;
  state.filters.push_back(std::move(info));
  // Read back from the stored entry, because info has been moved from.
  id = state.filters.back().id;
  return platform::kFwpSuccess;
}

}  // namespace veltvpn::sim
