// The packet filter as one nftables table owned by the service: the table is the
// provider, its output chain (policy accept) the sublayer, each rule one filter
// with its name, layer, action and weight in the rule comment and its handle as
// id. A transaction is one `nft -f` batch, so it applies whole or not at all.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/filter.h"
#include "platform/linux/filter_nftables_run.h"
#include "platform/linux/filter_nftables_text.h"
#include "platform/linux/linux_text.h"

namespace veltvpn::platform {

namespace {

constexpr std::uint64_t kPendingIdBit = 1ULL << 63;
constexpr auto kTxnWait = std::chrono::seconds(10);

// A lock with a bounded wait, built on a condition variable rather than
// std::timed_mutex, whose timed lock the thread sanitizer cannot follow.
class TimedLock {
 public:
  bool TryLockFor(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_for(lock, wait, [this] { return !busy_; })) {
      return false;
    }
    busy_ = true;
    return true;
  }

  void Unlock() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};

// nft batches of this process are serialised the way the platform serialises
// transactions; the table belongs to the service alone.
TimedLock& TransactionMutex() {
  static TimedLock lock;
  return lock;
}

// The thread holding the mutex, so that a call on that same thread (a terminate
// handler, say) fails at once instead of locking a mutex it already owns.
std::atomic<std::thread::id>& TransactionOwner() {
  static std::atomic<std::thread::id> owner;
  return owner;
}

class TransactionHold {
 public:
  TransactionHold() = default;
  ~TransactionHold() { Release(); }
  TransactionHold(TransactionHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  TransactionHold& operator=(TransactionHold&& other) noexcept {
    if (this != &other) {
      Release();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }

  std::uint32_t Acquire() {
    if (held_ || TransactionOwner().load() == std::this_thread::get_id()) {
      return kFwpTxnInProgress;
    }
    if (!TransactionMutex().TryLockFor(kTxnWait)) {
      return kFwpTimeout;
    }
    TransactionOwner().store(std::this_thread::get_id());
    held_ = true;
    return kFwpSuccess;
  }

  void Release() {
    if (held_) {
      TransactionOwner().store(std::thread::id());
      TransactionMutex().Unlock();
      held_ = false;
    }
  }

 private:
  bool held_ = false;
};

struct Work {
  NftTableState state;  // rules: the committed ones still kept
  std::vector<NftPendingRule> pending;
  std::vector<std::string> lines;  // structural changes in call order
};

std::string ChainRef() { return std::string(kNftTable) + " " + kNftChain; }

std::uint32_t LoadState(NftTableState& out) {
  out = NftTableState{};
  NftRunResult listed;
  std::uint32_t status = RunNft({"list", "tables", "inet"}, "", listed);
  if (status != 0) {
    return status;
  }
  if (listed.exitCode != 0) {
    return kFwpGenericFailure;
  }
  const std::string line = std::string("table ") + kNftTable;
  if (("\n" + listed.out).find("\n" + line + "\n") == std::string::npos) {
    return kFwpSuccess;
  }
  NftRunResult table;
  status = RunNft({"-a", "list", "table", "inet", "veltvpn"}, "", table);
  if (status != 0) {
    return status;
  }
  if (table.exitCode != 0 || !ParseNftListing(table.out, out)) {
    return kFwpGenericFailure;
  }
  return kFwpSuccess;
}

std::uint32_t Apply(const Work& work) {
  std::string batch;
  for (const std::string& line : work.lines) {
    batch += line + "\n";
  }
  batch += NftPlacementLines(work.state.rules, work.pending);
  if (batch.empty()) {
    return kFwpSuccess;
  }
  NftRunResult result;
  const std::uint32_t status = RunNft({"-f", "/dev/stdin"}, batch, result);
  if (status != 0) {
    return status;
  }
  return result.exitCode == 0 ? kFwpSuccess : kFwpGenericFailure;
}

// The chain name is ours too: one without our key is a leftover, dropped with its rules.
void DropLeftoverChain(Work& w) {
  w.lines.push_back("flush chain " + ChainRef());
  w.lines.push_back("delete chain " + ChainRef());
  w.state.chain = false;
  w.state.subLayerKey = FilterGuid{};
  w.state.rules.clear();
  w.pending.clear();
}

FilterInfo InfoOf(const NftTableState& state, std::uint64_t id, const NftRule& rule) {
  FilterInfo info;
  info.id = id;
  info.hasName = true;
  info.name = rule.name;
  info.hasProviderKey = true;
  info.providerKey = state.providerKey;
  info.subLayerKey = state.subLayerKey;
  info.layer = rule.layer;
  info.action = rule.action;
  info.weight = rule.weight;
  return info;
}

template <class Info>
class SnapshotEnum : public FilterEnumeration<Info> {
 public:
  explicit SnapshotEnum(std::vector<Info> items) : items_(std::move(items)) {}
  std::uint32_t Next(std::uint32_t maxEntries, std::vector<Info>& out) override {
    out.clear();
    const std::size_t count = std::min<std::size_t>(maxEntries, items_.size() - position_);
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(items_[position_ + i]);
    }
    position_ += count;
    return kFwpSuccess;
  }

 private:
  std::vector<Info> items_;
  std::size_t position_ = 0;
};

class NftSession : public FilterSession {
 public:
  NftSession() = default;
  ~NftSession() override = default;  // an open batch is dropped: the abort
  NftSession(const NftSession&) = delete;
  NftSession& operator=(const NftSession&) = delete;

  std::uint32_t TransactionBegin() override {
    if (work_.has_value()) {
      return kFwpTxnInProgress;
    }
    TransactionHold hold;
    if (const std::uint32_t held = hold.Acquire(); held != kFwpSuccess) {
      return held;
    }
    Work work;
    const std::uint32_t status = LoadState(work.state);
    if (status != kFwpSuccess) {
      return status;
    }
    work_ = std::move(work);
    hold_ = std::move(hold);
    return kFwpSuccess;
  }

  std::uint32_t TransactionCommit() override {
    if (!work_.has_value()) {
      return kFwpNoTxnInProgress;
    }
    const std::uint32_t status = Apply(*work_);
    End();
    return status;
  }

  std::uint32_t TransactionAbort() override {
    if (!work_.has_value()) {
      return kFwpNoTxnInProgress;
    }
    End();
    return kFwpSuccess;
  }

  std::uint32_t AddProvider(const FilterProvider& provider) override {
    return WithWork([&](Work& w) {
      if (w.state.table && w.state.providerKey == provider.key) {
        return kFwpAlreadyExists;
      }
      if (w.state.table) {
        // The name is ours: a table of it without our key is a leftover to replace.
        w.lines.push_back(std::string("delete table ") + kNftTable);
        w.state = NftTableState{};
        w.pending.clear();
      }
      w.state.table = true;
      w.state.providerKey = provider.key;
      w.lines.push_back(std::string("add table ") + kNftTable +
                        " { comment \"p:" + FormatGuid(provider.key) + "\" ; }");
      return kFwpSuccess;
    });
  }

  std::uint32_t AddSubLayer(const FilterSubLayer& subLayer) override {
    return WithWork([&](Work& w) {
      if (!w.state.table || subLayer.providerKey != w.state.providerKey) {
        return kFwpProviderNotFound;
      }
      if (w.state.chain && w.state.subLayerKey == subLayer.key) {
        return kFwpAlreadyExists;
      }
      if (w.state.chain) {
        DropLeftoverChain(w);
      }
      w.state.chain = true;
      w.state.subLayerKey = subLayer.key;
      w.lines.push_back("add chain " + ChainRef() +
                        " { type filter hook output priority 0 ; policy accept ; comment \"s:" +
                        FormatGuid(subLayer.key) + "\" ; }");
      return kFwpSuccess;
    });
  }

  std::uint32_t AddFilter(const FilterSpec& filter, std::uint64_t& id) override {
    id = 0;
    return WithWork([&](Work& w) {
      if (!w.state.table || filter.providerKey != w.state.providerKey) {
        return kFwpProviderNotFound;
      }
      if (!w.state.chain || filter.subLayerKey != w.state.subLayerKey) {
        return kFwpSubLayerNotFound;
      }
      if (!filter.key.IsNil()) {
        return kFwpInvalidParameter;  // rules carry no key here
      }
      NftPendingRule pending;
      const std::uint32_t status = RenderNftRule(filter, pending.text);
      if (status != kFwpSuccess) {
        return status;
      }
      pending.id = kPendingIdBit | ++nextPending_;
      pending.rule.layer = filter.layer;
      pending.rule.action = filter.action;
      pending.rule.weight = filter.weight;
      pending.rule.name = filter.name;
      id = pending.id;
      w.pending.push_back(std::move(pending));
      return kFwpSuccess;
    });
  }

  std::uint32_t CreateFilterEnum(std::unique_ptr<FilterEnum>& out) override {
    out.reset();
    return WithWork([&](Work& w) {
      std::vector<FilterInfo> items;
      if (w.state.chain) {
        for (const NftRule& rule : w.state.rules) {
          items.push_back(InfoOf(w.state, rule.handle, rule));
        }
        for (const NftPendingRule& p : w.pending) {
          items.push_back(InfoOf(w.state, p.id, p.rule));
        }
      }
      out = std::make_unique<SnapshotEnum<FilterInfo>>(std::move(items));
      return kFwpSuccess;
    });
  }

  std::uint32_t CreateCalloutEnum(std::unique_ptr<CalloutEnum>& out) override {
    out = std::make_unique<SnapshotEnum<CalloutInfo>>(std::vector<CalloutInfo>{});
    return kFwpSuccess;  // nftables has no callouts
  }

  std::uint32_t DeleteFilterById(std::uint64_t id) override {
    return WithWork([&](Work& w) {
      const auto pending = std::find_if(w.pending.begin(), w.pending.end(),
                                        [&](const NftPendingRule& p) { return p.id == id; });
      if (pending != w.pending.end()) {
        w.pending.erase(pending);
        return kFwpSuccess;
      }
      const auto kept = std::find_if(w.state.rules.begin(), w.state.rules.end(),
                                     [&](const NftRule& r) { return r.handle == id; });
      if (kept == w.state.rules.end()) {
        return kFwpFilterNotFound;
      }
      w.state.rules.erase(kept);
      w.lines.push_back("delete rule " + ChainRef() + " handle " + std::to_string(id));
      return kFwpSuccess;
    });
  }

  std::uint32_t DeleteFilterByKey(const FilterGuid& /*key*/) override { return kFwpFilterNotFound; }

  std::uint32_t DeleteCalloutByKey(const FilterGuid& /*key*/) override { return kFwpNotFound; }

  std::uint32_t DeleteSubLayerByKey(const FilterGuid& key) override {
    return WithWork([&](Work& w) {
      if (!w.state.chain) {
        return kFwpSubLayerNotFound;
      }
      if (key != w.state.subLayerKey) {
        DropLeftoverChain(w);
        return kFwpSuccess;
      }
      if (!w.state.rules.empty() || !w.pending.empty()) {
        return kFwpInUse;
      }
      w.state.chain = false;
      w.lines.push_back("delete chain " + ChainRef());
      return kFwpSuccess;
    });
  }

  std::uint32_t DeleteProviderByKey(const FilterGuid& key) override {
    return WithWork([&](Work& w) {
      if (!w.state.table) {
        return kFwpProviderNotFound;
      }
      if (key != w.state.providerKey) {
        // The name is ours: a leftover without our key goes whole, whatever it holds.
        w.lines.push_back(std::string("delete table ") + kNftTable);
        w.state = NftTableState{};
        w.pending.clear();
        return kFwpSuccess;
      }
      if (w.state.chain) {
        return kFwpInUse;
      }
      w.state.table = false;
      w.lines.push_back(std::string("delete table ") + kNftTable);
      return kFwpSuccess;
    });
  }

 private:
  // Inside a transaction the change joins its batch; outside it is a batch of its own.
  template <class F>
  std::uint32_t WithWork(F f) {
    if (work_.has_value()) {
      return f(*work_);
    }
    TransactionHold hold;
    if (const std::uint32_t held = hold.Acquire(); held != kFwpSuccess) {
      return held;
    }
    Work work;
    std::uint32_t status = LoadState(work.state);
    if (status == kFwpSuccess) {
      status = f(work);
    }
    if (status == kFwpSuccess) {
      status = Apply(work);
    }
    return status;
  }

  void End() {
    work_.reset();
    hold_.Release();
  }

  std::optional<Work> work_;
  TransactionHold hold_;
  std::uint64_t nextPending_ = 0;
};

class NftFilterEngine : public FilterEnginePort {
 public:
  std::uint32_t OpenSession(const FilterSessionOptions& /*options*/,
                            std::unique_ptr<FilterSession>& out) override {
    out.reset();
    if (::access(kNftPath, X_OK) != 0) {
      return errno == ENOENT ? kFwpFileNotFound : 5;
    }
    out = std::make_unique<NftSession>();
    return kFwpSuccess;
  }

  // The program must exist, as on the platform; its id is the tunnel's firewall
  // mark (see RenderNftRule), little-endian.
  std::uint32_t AppIdFromFileName(const std::u16string& path,
                                  std::vector<std::uint8_t>& appId) override {
    appId.clear();
    if (path.empty()) {
      return kFwpInvalidParameter;
    }
    struct stat info {};
    if (::stat(linux_text::ToUtf8KeepingSurrogates(path).c_str(), &info) != 0) {
      switch (errno) {
        case ENOENT:
          return kFwpFileNotFound;
        case ENOTDIR:
          return kFwpPathNotFound;
        case EACCES:
          return 5;
        default:
          return kFwpGenericFailure;
      }
    }
    for (int shift = 0; shift < 32; shift += 8) {
      appId.push_back(static_cast<std::uint8_t>((kWireGuardFwmark >> shift) & 0xFF));
    }
    return kFwpSuccess;
  }
};

}  // namespace

FilterEnginePort& NativeFilterEngine() {
  static NftFilterEngine engine;
  return engine;
}

}  // namespace veltvpn::platform
