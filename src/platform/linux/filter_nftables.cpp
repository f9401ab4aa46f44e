// The packet filter as one nftables table owned by the service: the table is the
// provider, its output chain (policy accept) the sublayer, each rule one filter
// with its layer, action, weight, id and name in the rule comment; the set
// "names" holds the owner keys and any name too long for a comment.
// Single-address filters of one shape are elements of a set behind one rule
// (see NftMemberSet, and NftKernelSet for the pairs of an allowlist), so a long
// allowlist is a set, not a rule per address.
// The chain's first rule passes replies of connections opened from outside. A
// transaction is one batch, run in-process through libnftables, so it applies
// whole or not at all; a lock across processes keeps any two apart.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "platform/filter.h"
#include "platform/linux/filter_nftables_lib.h"
#include "platform/linux/filter_nftables_lock.h"
#include "platform/linux/filter_nftables_text.h"
#include "platform/linux/linux_text.h"
#include "platform/linux/service_traffic_tag.h"
#include "platform/random.h"

namespace veltvpn::platform {

namespace {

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

// Threads of this process queue here first, so the thread owning a transaction
// is known; the file lock then keeps other processes out.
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
  TransactionHold(TransactionHold&& other) noexcept
      : held_(std::exchange(other.held_, false)), file_(std::move(other.file_)) {}
  TransactionHold& operator=(TransactionHold&& other) noexcept {
    if (this != &other) {
      Release();
      held_ = std::exchange(other.held_, false);
      file_ = std::move(other.file_);
    }
    return *this;
  }

  std::uint32_t Acquire() {
    if (held_ || TransactionOwner().load() == std::this_thread::get_id()) {
      return kFwpTxnInProgress;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTxnWait;
    if (!TransactionMutex().TryLockFor(kTxnWait)) {
      return kFwpTimeout;
    }
    TransactionOwner().store(std::this_thread::get_id());
    held_ = true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    file_ = std::make_unique<NftFileLock>();
    const std::uint32_t status =
        file_->Acquire(kNftLockPath, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (status != kFwpSuccess) {
      Release();
    }
    return status;
  }

  void Release() {
    file_.reset();
    if (held_) {
      TransactionOwner().store(std::thread::id());
      TransactionMutex().Unlock();
      held_ = false;
    }
  }

 private:
  bool held_ = false;
  std::unique_ptr<NftFileLock> file_;
};

struct Work {
  NftTableState state;  // rules: the committed ones still kept
  std::vector<NftPendingRule> pending;
  std::vector<std::string> lines;  // structural changes in call order
  bool keysOnly = false;           // state knows keys, chain and name set, not rules
  bool newChain = false;
};

// Adding first makes the deletion work whether or not the table is there.
std::string DropTableLines() {
  return std::string("add table ") + kNftTable + "\ndelete table " + kNftTable;
}

std::string ChainRef() { return std::string(kNftTable) + " " + kNftChain; }
std::string SetRef() { return std::string(kNftTable) + " " + kNftNameSet; }

std::u16string Widen(const std::string& text) { return linux_text::FromUtf8Lenient(text); }

std::string MemberSetRef(const std::string& name) { return std::string(kNftTable) + " " + name; }

// The set of the filter's shape, made (to be written at commit) when missing;
// null when another set's name folds to the same id bits.
NftMemberSet* MemberSetFor(NftTableState& state, const std::string& name) {
  for (NftMemberSet& set : state.memberSets) {
    if (set.name == name) {
      return &set;
    }
  }
  const std::uint64_t idBits = NftMemberId(name, 0);
  for (const NftMemberSet& set : state.memberSets) {
    if (NftMemberId(set.name, 0) == idBits) {
      return nullptr;
    }
  }
  NftMemberSet set;
  if (!ParseNftMemberSetName(name, set)) {
    return nullptr;
  }
  state.memberSets.push_back(std::move(set));
  return &state.memberSets.back();
}

std::uint32_t LoadState(NftTableState& out, std::string& error) {
  out = NftTableState{};
  // The table itself first: listing all tables reads every set's elements in
  // the namespace, other programs' included. Only a failed listing asks whether
  // the table is there at all.
  const NftResult listed = RunNftCommands(std::string("list table ") + kNftTable, /*json=*/true);
  if (listed.ok) {
    if (!ParseNftJsonListing(listed.out, out)) {
      error = "the table's listing could not be read";
      return kFwpGenericFailure;
    }
    return kFwpSuccess;
  }
  // The usual answer while nothing is installed (the idle pass's removal asks
  // four times a second); any other text, in any language, asks again.
  if (listed.error.find("No such file or directory") != std::string::npos) {
    return kFwpSuccess;
  }
  const NftResult tables = RunNftCommands("list tables inet", /*json=*/true);
  bool present = true;
  if (tables.ok && ParseNftTableList(tables.out, present) && !present) {
    return kFwpSuccess;
  }
  error = listed.error.empty() ? tables.error : listed.error;
  return kFwpGenericFailure;
}

// The keys alone, for the provider and sublayer checks: a listing of the whole
// table (or of the tables, which reads their rules too) costs time that grows
// with the rules.
std::uint32_t LoadKeys(NftTableState& out, std::string& error) {
  out = NftTableState{};
  const NftResult chains = RunNftCommands("list chains inet", /*json=*/true);
  const NftResult set = RunNftCommands("list set " + SetRef(), /*json=*/true);
  // A table without the set is a leftover: no keys.
  if (!chains.ok || !ParseNftKeyListing(chains.out, set.ok ? set.out : "", out)) {
    error = chains.error;
    return kFwpGenericFailure;
  }
  return kFwpSuccess;
}

void AddElement(Work& w, const std::string& key, const std::string& comment) {
  w.lines.push_back("add element " + SetRef() + " { \"" + key + "\" comment \"" + comment + "\" }");
  w.state.elements[key] = comment;
}

void DeleteElement(Work& w, const std::string& key) {
  if (w.state.elements.erase(key) != 0) {
    w.lines.push_back("delete element " + SetRef() + " { \"" + key + "\" }");
  }
}

// Name-set elements of names no rule uses any more go; those of new long names come.
std::string NameSetLines(Work& w) {
  std::set<std::string> used;
  for (const NftRule& rule : w.state.rules) {
    if (!rule.nameDigest.empty()) {
      used.insert(rule.nameDigest);
    }
  }
  std::map<std::string, std::string> wanted;
  for (const NftPendingRule& p : w.pending) {
    if (!p.longName.empty()) {
      used.insert(p.rule.nameDigest);
      wanted.merge(NftNameChunks(p.longName));
    }
  }
  std::string out;
  std::vector<std::string> stale;
  for (const auto& [key, comment] : w.state.elements) {
    if (key.size() == 15 && key[0] == 'n' && used.count(key.substr(1, 12)) == 0) {
      stale.push_back(key);
    }
  }
  for (const std::string& key : stale) {
    out += "delete element " + SetRef() + " { \"" + key + "\" }\n";
    w.state.elements.erase(key);
  }
  for (const auto& [key, chunk] : wanted) {
    const auto have = w.state.elements.find(key);
    if (have != w.state.elements.end() && have->second == chunk) {
      continue;
    }
    if (have != w.state.elements.end()) {
      out += "delete element " + SetRef() + " { \"" + key + "\" }\n";
    }
    out += "add element " + SetRef() + " { \"" + key + "\" comment \"";
    out += chunk + "\" }\n";
    w.state.elements[key] = chunk;
  }
  return out;
}

std::string AddressList(const NftMembers& elements, bool names) {
  std::string out;
  out.reserve(elements.size() * (names ? 64 : 16));
  for (const auto& [address, member] : elements) {
    if (!out.empty()) {
      out += ", ";
    }
    out += names ? NftMemberElement(address, member) : NftIpv4Text(address);
  }
  return out;
}

// A member-shaped filter that found its address taken is a rule only while the
// address stays taken: one that has left by the commit (a control-plane pin
// replaced by the same address, say) makes room for it in the set.
void PromotePendingMembers(Work& w) {
  for (auto p = w.pending.begin(); p != w.pending.end();) {
    NftMemberSet* set = p->memberSet.empty() ? nullptr : MemberSetFor(w.state, p->memberSet);
    if (set != nullptr && set->members.count(p->memberAddress) == 0) {
      set->members[p->memberAddress] = NftMember{p->rule.name, p->id};
      p = w.pending.erase(p);
    } else {
      ++p;
    }
  }
}

const NftKernelSet* KernelSetNamed(const std::vector<NftKernelSet>& sets, const std::string& name) {
  const auto it = std::find_if(sets.begin(), sets.end(),
                               [&](const NftKernelSet& set) { return set.name == name; });
  return it == sets.end() ? nullptr : &*it;
}

bool MemberSetsChanged(const NftTableState& state) {
  const std::vector<NftKernelSet> wanted = NftWantedKernelSets(state.memberSets);
  if (wanted.size() != state.kernelSets.size()) {
    return true;
  }
  return std::any_of(wanted.begin(), wanted.end(), [&](const NftKernelSet& set) {
    const NftKernelSet* have = KernelSetNamed(state.kernelSets, set.name);
    return have == nullptr || have->elements != set.elements;
  });
}

// The member sets brought to what the filters want: what changed in a set the
// kernel has goes in one deletion and one addition (members deleted and added
// again unchanged cost nothing); new sets come with their elements and a rule
// to place (early); a set left empty goes with its rule after the placement,
// which may anchor on it (late). A set about to hold more than its size goes
// first and is made anew with room for all.
void MemberSetLines(Work& w, std::string& early, std::string& late) {
  const std::vector<NftKernelSet> wanted = NftWantedKernelSets(w.state.memberSets);
  const auto dropRule = [&](const std::string& name, std::string& out) {
    for (auto rule = w.state.rules.begin(); rule != w.state.rules.end();) {
      if (rule->memberSet == name) {
        out += "delete rule " + ChainRef() + " handle " + std::to_string(rule->handle) + "\n";
        rule = w.state.rules.erase(rule);
      } else {
        ++rule;
      }
    }
  };
  std::vector<const NftKernelSet*> fresh;
  for (const NftKernelSet& have : w.state.kernelSets) {
    const NftKernelSet* want = KernelSetNamed(wanted, have.name);
    if (want == nullptr) {
      dropRule(have.name, late);
      late += "delete set " + MemberSetRef(have.name) + "\n";
      continue;
    }
    if (have.capacity != 0 && want->elements.size() > have.capacity) {
      dropRule(have.name, early);
      early += "delete set " + MemberSetRef(have.name) + "\n";
      fresh.push_back(want);
      continue;
    }
    NftMembers gone;
    NftMembers come;
    for (const auto& [address, member] : have.elements) {
      const auto now = want->elements.find(address);
      if (now == want->elements.end() || now->second != member) {
        gone.emplace_hint(gone.end(), address, member);
      }
    }
    for (const auto& [address, member] : want->elements) {
      const auto was = have.elements.find(address);
      if (was == have.elements.end() || was->second != member) {
        come.emplace_hint(come.end(), address, member);
      }
    }
    if (!gone.empty()) {
      early +=
          "delete element " + MemberSetRef(have.name) + " { " + AddressList(gone, false) + " }\n";
    }
    if (!come.empty()) {
      early += "add element " + MemberSetRef(have.name) + " { " + AddressList(come, true) + " }\n";
    }
  }
  for (const NftKernelSet& want : wanted) {
    if (KernelSetNamed(w.state.kernelSets, want.name) == nullptr) {
      fresh.push_back(&want);
    }
  }
  for (const NftKernelSet* want : fresh) {
    early += "add set " + MemberSetRef(want->name) + " { type ipv4_addr ; size " +
             std::to_string(NftMemberSetCapacity(want->elements.size())) + " ; }\n";
    early += "add element " + MemberSetRef(want->name) + " { " + AddressList(want->elements, true) +
             " }\n";
    NftPendingRule rule;
    rule.rule.ours = true;
    rule.rule.memberSet = want->name;
    rule.rule.action = want->action;
    rule.rule.weight = want->weight;
    rule.text = NftMemberRuleText(*want);
    w.pending.push_back(std::move(rule));
  }
}

std::string BatchOf(Work& w) {
  // What the batch deletes or changes inside a table it then deletes whole is
  // work for nothing: the table's deletion takes it all in the same step.
  const auto last = std::find(w.lines.rbegin(), w.lines.rend(), DropTableLines());
  const auto from = last == w.lines.rend() ? w.lines.begin() : std::prev(last.base());
  std::string batch;
  for (auto line = from; line != w.lines.end(); ++line) {
    batch += *line + "\n";
  }
  if (w.state.table && w.state.nameSet && !w.keysOnly) {
    batch += NameSetLines(w);
  }
  if (w.state.chain) {
    PromotePendingMembers(w);
    std::string late;
    MemberSetLines(w, batch, late);
    batch += NftPlacementLines(w.state.rules, w.pending, w.state.replyHandle);
    if (w.keysOnly ? w.newChain : w.state.replyHandle == 0) {
      batch += "insert rule " + ChainRef() + " " + NftReplyRuleText() + "\n";  // goes first
    }
    batch += late;
  }
  return batch;
}

// Objects in the table that are not ours (a leftover's chains, which can only
// add blocks, and its sets) go once only rules of ours are left, since none of
// those refers to them. JSON carries any name nft's text syntax might refuse.
std::string SweepCommands(const NftTableState& state) {
  if (!state.table || state.foreign.empty()) {
    return {};
  }
  for (const NftRule& rule : state.rules) {
    if (!rule.ours) {
      return {};
    }
  }
  nlohmann::json commands = nlohmann::json::array();
  const auto ref = [](const NftForeignObject& o) {
    return nlohmann::json{{o.kind, {{"family", "inet"}, {"table", "veltvpn"}, {"name", o.name}}}};
  };
  for (const NftForeignObject& o : state.foreign) {
    if (o.kind == "chain") {
      commands.push_back({{"flush", ref(o)}});
    }
  }
  for (const bool chains : {true, false}) {
    for (const NftForeignObject& o : state.foreign) {
      if ((o.kind == "chain") == chains) {
        commands.push_back({{"delete", ref(o)}});
      }
    }
  }
  return nlohmann::json{{"nftables", commands}}.dump();
}

std::uint32_t Apply(Work& work, std::string& error) {
  const std::string batch = BatchOf(work);
  if (!batch.empty()) {
    const NftResult result = RunNftCommands(batch, /*json=*/false);
    if (!result.ok) {
      error = result.error;
      return kFwpGenericFailure;
    }
  }
  const std::string sweep = SweepCommands(work.state);
  if (!sweep.empty()) {
    // Its own batch after ours: a failure leaves only what was not ours.
    const NftResult swept = RunNftCommands(sweep, /*json=*/true);
    (void)swept;
  }
  return kFwpSuccess;
}

// The chain name is ours too: one without our key is a leftover, dropped with its rules.
void DropLeftoverChain(Work& w) {
  w.lines.push_back("flush chain " + ChainRef());
  w.lines.push_back("delete chain " + ChainRef());
  // The member sets' rules went with the chain; the sets follow.
  for (const NftKernelSet& set : w.state.kernelSets) {
    w.lines.push_back("delete set " + MemberSetRef(set.name));
  }
  w.state.kernelSets.clear();
  w.state.memberSets.clear();
  DeleteElement(w, kNftSubLayerElement);
  w.state.chain = false;
  w.state.subLayerKey = FilterGuid{};
  w.state.replyHandle = 0;
  w.state.rules.clear();
  w.pending.clear();
}

// The tunnel tool's drop-all table would block what ours permits (every base
// chain has its say), so ours takes over from it in the same batch.
void ReplaceTable(Work& w, const FilterGuid& providerKey) {
  w.lines.push_back(DropTableLines());
  w.lines.push_back(std::string("add table ") + kNftUntunneledTable + "\ndelete table " +
                    kNftUntunneledTable);
  w.state = NftTableState{};
  w.pending.clear();
  w.state.table = true;
  w.state.nameSet = true;
  w.state.providerKey = providerKey;
  const std::string key = "p:" + FormatGuid(providerKey);
  w.lines.push_back(std::string("add table ") + kNftTable + " { comment \"" + key + "\" ; }");
  w.lines.push_back("add set " + SetRef() + " { type ifname ; }");
  AddElement(w, kNftProviderElement, key);
}

std::uint64_t RuleId(const NftRule& rule) { return rule.id != 0 ? rule.id : rule.handle; }

// A fresh id for a filter that is a rule, written in its comment: random, so
// that an id once given is not soon given again to a later filter.
std::uint64_t NewWrittenId(const Work& w) {
  const auto taken = [&](std::uint64_t id) {
    const auto sameRule = [&](const NftRule& r) { return RuleId(r) == id; };
    if (std::any_of(w.state.rules.begin(), w.state.rules.end(), sameRule) ||
        std::any_of(w.pending.begin(), w.pending.end(),
                    [&](const NftPendingRule& p) { return p.id == id; })) {
      return true;
    }
    for (const NftMemberSet& set : w.state.memberSets) {
      for (const auto& [address, member] : set.members) {
        if (member.id == id) {
          return true;
        }
      }
    }
    return false;
  };
  constexpr std::uint64_t kIdMask = 0xFFFFFFFFFFULL;  // the 40 bits a comment holds
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint8_t bytes[5] = {};
    if (Random().GenRandom(bytes, sizeof bytes) != RandomPort::kStatusSuccess) {
      break;
    }
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) {
      value = (value << 8) | b;
    }
    const std::uint64_t id = kNftWrittenIdBit | value;
    if (!taken(id)) {
      return id;
    }
  }
  // Without randomness: one past the highest written id in use.
  std::uint64_t highest = 0;
  for (const NftRule& r : w.state.rules) {
    highest = std::max(highest, r.id & kIdMask);
  }
  for (const NftPendingRule& p : w.pending) {
    highest = std::max(highest, p.id & kIdMask);
  }
  std::uint64_t id = kNftWrittenIdBit | ((highest + 1) & kIdMask);
  while (taken(id)) {
    id = kNftWrittenIdBit | ((id + 1) & kIdMask);
  }
  return id;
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
      out.push_back(std::move(items_[position_ + i]));  // each is handed out once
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
    lastError_.clear();
    TransactionHold hold;
    if (const std::uint32_t held = hold.Acquire(); held != kFwpSuccess) {
      return held;
    }
    Work work;
    const std::uint32_t status = LoadState(work.state, lastError_);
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
    lastError_.clear();
    const std::uint32_t status = Apply(*work_, lastError_);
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
    return WithWork(Listing::kKeys, [&](Work& w) {
      if (w.state.table && w.state.providerKey == provider.key) {
        return kFwpAlreadyExists;
      }
      // The name is ours: a table of it without our key is a leftover to replace.
      ReplaceTable(w, provider.key);
      return kFwpSuccess;
    });
  }

  std::uint32_t AddSubLayer(const FilterSubLayer& subLayer) override {
    return WithWork(Listing::kKeys, [&](Work& w) {
      if (!w.state.table || subLayer.providerKey != w.state.providerKey) {
        return kFwpProviderNotFound;
      }
      if (w.state.chain && w.state.subLayerKey == subLayer.key) {
        return kFwpAlreadyExists;
      }
      if (w.state.chain) {
        DropLeftoverChain(w);
      }
      const std::string key = "s:" + FormatGuid(subLayer.key);
      w.newChain = true;
      w.state.chain = true;
      w.state.subLayerKey = subLayer.key;
      w.lines.push_back("add chain " + ChainRef() +
                        " { type filter hook output priority 0 ; policy accept ; comment \"" + key +
                        "\" ; }");
      AddElement(w, kNftSubLayerElement, key);
      return kFwpSuccess;
    });
  }

  std::uint32_t AddFilter(const FilterSpec& filter, std::uint64_t& id) override {
    id = 0;
    return WithWork(Listing::kFull, [&](Work& w) {
      if (!w.state.table || filter.providerKey != w.state.providerKey) {
        return kFwpProviderNotFound;
      }
      if (!w.state.chain || filter.subLayerKey != w.state.subLayerKey) {
        return kFwpSubLayerNotFound;
      }
      if (!filter.key.IsNil()) {
        return kFwpInvalidParameter;  // rules carry no key here
      }
      std::uint32_t address = 0;
      std::uint8_t protocol = 0;
      std::string escaped;
      NftPendingRule pending;
      if (NftMemberShape(filter, address, protocol, escaped)) {
        const std::string name = NftMemberSetName(filter.action, protocol, filter.weight);
        NftMemberSet* set = MemberSetFor(w.state, name);
        // A second filter of the same address and shape is a rule of its own.
        if (set != nullptr && set->members.count(address) == 0) {
          set->members[address] = NftMember{filter.name, 0};
          id = NftMemberId(name, address);
          return kFwpSuccess;
        }
        if (set != nullptr) {
          pending.memberSet = name;
          pending.memberAddress = address;
        }
      }
      pending.id = NewWrittenId(w);
      const std::uint32_t status =
          RenderNftRule(filter, pending.text, pending.longName, pending.id);
      if (status != kFwpSuccess) {
        return status;
      }
      if (!pending.longName.empty()) {
        pending.rule.nameDigest = NftNameDigest(pending.longName);
        if (DigestTaken(w, pending.rule.nameDigest, filter.name)) {
          return kFwpInvalidParameter;
        }
      }
      pending.rule.id = pending.id;
      pending.rule.ours = true;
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
    return WithWork(Listing::kFull, [&](Work& w) {
      std::vector<FilterInfo> items;
      if (w.state.chain) {
        for (const NftRule& rule : w.state.rules) {
          if (rule.memberSet.empty()) {
            items.push_back(InfoOf(w.state, RuleId(rule), rule));
          }
        }
        for (const NftPendingRule& p : w.pending) {
          items.push_back(InfoOf(w.state, p.id, p.rule));
        }
        for (const NftMemberSet& set : w.state.memberSets) {
          for (const auto& [address, member] : set.members) {
            NftRule rule;
            rule.action = set.action;
            rule.weight = set.weight;
            rule.name = member.name;
            const std::uint64_t id = member.id != 0 ? member.id : NftMemberId(set.name, address);
            items.push_back(InfoOf(w.state, id, rule));
          }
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
    return WithWork(Listing::kFull, [&](Work& w) {
      if ((id & kNftMemberIdBit) != 0) {
        const auto address = static_cast<std::uint32_t>(id & 0xFFFFFFFFU);
        for (NftMemberSet& set : w.state.memberSets) {
          const auto member = set.members.find(address);
          if (NftMemberId(set.name, address) == id && member != set.members.end() &&
              member->second.id == 0) {
            set.members.erase(member);
            return kFwpSuccess;
          }
        }
        return kFwpFilterNotFound;
      }
      const auto pending = std::find_if(w.pending.begin(), w.pending.end(),
                                        [&](const NftPendingRule& p) { return p.id == id; });
      if (pending != w.pending.end()) {
        w.pending.erase(pending);
        return kFwpSuccess;
      }
      const auto kept =
          std::find_if(w.state.rules.begin(), w.state.rules.end(),
                       [&](const NftRule& r) { return RuleId(r) == id && r.memberSet.empty(); });
      if (kept != w.state.rules.end()) {
        w.lines.push_back("delete rule " + ChainRef() + " handle " + std::to_string(kept->handle));
        w.state.rules.erase(kept);
        return kFwpSuccess;
      }
      // A filter that joined a set at a commit keeps the id its add gave.
      for (NftMemberSet& set : w.state.memberSets) {
        for (auto member = set.members.begin(); member != set.members.end(); ++member) {
          if (member->second.id == id) {
            set.members.erase(member);
            return kFwpSuccess;
          }
        }
      }
      return kFwpFilterNotFound;
    });
  }

  std::uint32_t DeleteFilterByKey(const FilterGuid& /*key*/) override { return kFwpFilterNotFound; }

  std::uint32_t DeleteCalloutByKey(const FilterGuid& /*key*/) override { return kFwpNotFound; }

  std::uint32_t DeleteSubLayerByKey(const FilterGuid& key) override {
    return WithWork(Listing::kFull, [&](Work& w) {
      if (!w.state.chain) {
        return kFwpSubLayerNotFound;
      }
      if (key != w.state.subLayerKey) {
        DropLeftoverChain(w);
        return kFwpSuccess;
      }
      const bool rules = std::any_of(w.state.rules.begin(), w.state.rules.end(),
                                     [](const NftRule& r) { return r.memberSet.empty(); });
      const bool members =
          std::any_of(w.state.memberSets.begin(), w.state.memberSets.end(),
                      [](const NftMemberSet& set) { return !set.members.empty(); });
      if (rules || members || !w.pending.empty()) {
        return kFwpInUse;
      }
      DropLeftoverChain(w);  // the reply rule goes with it
      return kFwpSuccess;
    });
  }

  std::uint32_t DeleteProviderByKey(const FilterGuid& key) override {
    return WithWork(Listing::kFull, [&](Work& w) {
      if (!w.state.table) {
        return kFwpProviderNotFound;
      }
      // A leftover without our key goes whole, whatever it holds.
      if (key == w.state.providerKey && w.state.chain) {
        return kFwpInUse;
      }
      w.lines.push_back(DropTableLines());
      w.state = NftTableState{};
      w.pending.clear();
      return kFwpSuccess;
    });
  }

  std::u16string LastErrorText() const override { return Widen(lastError_); }

 private:
  // Two different long names must not share a digest in one table.
  static bool DigestTaken(const Work& w, const std::string& digest, const std::u16string& name) {
    const auto clash = [&](const NftRule& r) { return r.nameDigest == digest && r.name != name; };
    return std::any_of(w.state.rules.begin(), w.state.rules.end(), clash) ||
           std::any_of(w.pending.begin(), w.pending.end(),
                       [&](const NftPendingRule& p) { return clash(p.rule); });
  }

  // Inside a transaction the change joins its batch; outside it is a batch of its own.
  enum class Listing { kKeys, kFull };

  template <class F>
  std::uint32_t WithWork(Listing listing, F f) {
    if (work_.has_value()) {
      return f(*work_);
    }
    lastError_.clear();
    TransactionHold hold;
    if (const std::uint32_t held = hold.Acquire(); held != kFwpSuccess) {
      return held;
    }
    Work work;
    work.keysOnly = listing == Listing::kKeys;
    std::uint32_t status =
        work.keysOnly ? LoadKeys(work.state, lastError_) : LoadState(work.state, lastError_);
    if (status == kFwpSuccess) {
      status = f(work);
    }
    // A call that changes nothing (a listing) leaves the kernel alone.
    const bool newMembers = !work.keysOnly && MemberSetsChanged(work.state);
    if (status == kFwpSuccess && (!work.lines.empty() || !work.pending.empty() || newMembers)) {
      status = Apply(work, lastError_);
    }
    return status;
  }

  void End() {
    work_.reset();
    hold_.Release();
  }

  std::optional<Work> work_;
  TransactionHold hold_;
  std::string lastError_;
};

class NftFilterEngine : public FilterEnginePort {
 public:
  std::uint32_t OpenSession(const FilterSessionOptions& /*options*/,
                            std::unique_ptr<FilterSession>& out) override {
    out = std::make_unique<NftSession>();
    return kFwpSuccess;
  }

  // The program must exist, as on the platform. The service's own program is
  // told apart by the group its own traffic carries; any other program's id is
  // the tunnel's firewall mark (see RenderNftRule), little-endian.
  std::uint32_t AppIdFromFileName(const std::u16string& path,
                                  std::vector<std::uint8_t>& appId) override {
    appId.clear();
    if (path.empty()) {
      return kFwpInvalidParameter;
    }
    const std::string file = linux_text::ToUtf8KeepingSurrogates(path);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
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
    std::uint32_t value = kWireGuardFwmark;
    struct stat self {};
    if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == info.st_dev &&
        self.st_ino == info.st_ino) {
      appId.push_back(kNftGroupAppIdTag);
      value = kServiceTrafficGid;
    }
    for (int shift = 0; shift < 32; shift += 8) {
      appId.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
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
