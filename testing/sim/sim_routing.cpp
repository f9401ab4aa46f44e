/*
 * Keeps IPv4 adapters and routes in memory and answers routing calls from them, with one mutex
 * over the rows, the injected faults and the call counters. The platform calls, apart from
 * InitializeForwardRow, pass through Enter first, which counts the call and may fail it before the
 * table is touched. The test's own calls skip Enter, so seeding and inspecting rows is neither
 * counted nor made to fail. New rows go in through Insert, while the row model decides which rows
 * collide on create and which row a set changes. An adapter has to be added before
 * CreateForwardEntry accepts its index.
 */
#include "sim/sim_routing.h"

#include <cstdlib>
#include <limits>

#include "netenforce/ipv4_text.h"

namespace veltvpn::sim {
namespace {

using platform::ForwardRow;
using platform::Ipv4Addr;

constexpr std::uint64_t kLuidBase = 0x0006000000000000ull;
constexpr std::uint32_t kIllegalMetric = 0xFFFFFFFFu;
constexpr std::uint32_t kIllegalProtocol = 0xFFFFFFFFu;

bool SameKey(const ForwardRow& a, const ForwardRow& b) {
  return a.interfaceIndex == b.interfaceIndex && a.destination == b.destination &&
         a.prefixLength == b.prefixLength && a.nextHop == b.nextHop;
}

bool SamePrefix(const ForwardRow& a, const ForwardRow& b) {
  return a.destination == b.destination && a.prefixLength == b.prefixLength;
}

std::uint32_t ToHost(const Ipv4Addr& a) {
  return (std::uint32_t{a.octets[0]} << 24) | (std::uint32_t{a.octets[1]} << 16) |
         (std::uint32_t{a.octets[2]} << 8) | std::uint32_t{a.octets[3]};
}

bool Covers(const ForwardRow& row, const Ipv4Addr& destination) {
  if (!row.destinationIsV4 || row.prefixLength > 32) {
    return false;
  }
  // A default route has to be handled before the mask is built, because shifting a 32-bit value by
  // 32 is undefined in C++.
  if (row.prefixLength == 0) {
    return true;
  }
  const std::uint32_t mask = ~std::uint32_t{0} << (32u - row.prefixLength);
  return (ToHost(row.destination) & mask) == (ToHost(destination) & mask);
}

Ipv4Addr MustParse(const std::u16string& text) {
  Ipv4Addr address;
  if (!ParseIpv4Text(text, address)) {
    std::abort();  // a test wrote a bad address
  }
  return address;
}

}  // namespace

void SimRouting::AddAdapter(const std::u16string& friendlyName, std::uint32_t ifIndex) {
  const std::lock_guard<std::mutex> lock(mutex_);
  adapters_.push_back(platform::AdapterInfo{friendlyName, ifIndex});
}

// Checks neither the adapter nor a conflict, so a test can seed rows that CreateForwardEntry would
// refuse. The caller's rowId and interfaceLuid are overwritten.
std::uint64_t SimRouting::AddRow(ForwardRow row) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return Insert(row);
}

std::uint64_t SimRouting::AddRoute(const std::u16string& destination, std::uint8_t prefixLength,
                                   const std::u16string& nextHop, std::uint32_t ifIndex,
                                   std::uint32_t metric) {
  ForwardRow row;
  row.destination = MustParse(destination);
  row.prefixLength = prefixLength;
  row.nextHop = MustParse(nextHop);
  row.interfaceIndex = ifIndex;
  row.metric = metric;
  // AddRow takes the mutex, which is not recursive, so this method must not hold it here.
  return AddRow(row);
}

// Rows already in the table are not checked against the new model.
void SimRouting::SetRowModel(RowModel model) {
  const std::lock_guard<std::mutex> lock(mutex_);
  model_ = model;
}

std::vector<ForwardRow> SimRouting::Rows() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return rows_;
}

std::vector<ForwardRow> SimRouting::HostRoutes(const std::u16string& destination) const {
  const Ipv4Addr address = MustParse(destination);
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ForwardRow> out;
  for (const ForwardRow& row : rows_) {
    if (row.destinationIsV4 && row.destination == address && row.prefixLength == 32) {
      out.push_back(row);
    }
  }
  return out;
}

// Replaces an earlier fault for the same op instead of adding to it; a count of 0 removes it.
void SimRouting::FailNext(Op op, std::uint32_t code, std::size_t count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  faults_[static_cast<std::size_t>(op)] = Fault{code, count};
}

void SimRouting::FailAlways(Op op, std::uint32_t code) {
  // Enter treats the largest count as endless and does not count it down.
  FailNext(op, code, std::numeric_limits<std::size_t>::max());
}

void SimRouting::ClearFailures() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The call counters keep their values.
  faults_ = {};
}

std::size_t SimRouting::CallCount(Op op) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<std::size_t>(op)];
}

// After FailNext(op, 5, 2) the first two calls get 5 and the third gets 0. The call is counted
// before the fault is looked at, so CallCount includes failed calls.
std::uint32_t SimRouting::Enter(Op op) {
  const auto i = static_cast<std::size_t>(op);
  ++calls_[i];
  Fault& fault = faults_[i];
  if (fault.remaining == 0) {
    return 0;
  }
  if (fault.remaining != std::numeric_limits<std::size_t>::max()) {
    --fault.remaining;
  }
  return fault.code;
}

bool SimRouting::HasAdapter(std::uint32_t ifIndex) const {
  for (const platform::AdapterInfo& adapter : adapters_) {
    if (adapter.ifIndex == ifIndex) {
      return true;
    }
  }
  return false;
}

// The caller holds mutex_. Ids start at 1 and are not reused after a delete, so a stale rowId
// cannot match a newer row.
std::uint64_t SimRouting::Insert(ForwardRow row) {
  row.rowId = nextRowId_++;
  row.interfaceLuid = kLuidBase + row.interfaceIndex;
  rows_.push_back(row);
  return row.rowId;
}

std::uint32_t SimRouting::ListAdaptersV4(std::vector<platform::AdapterInfo>& adapters) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Cleared before the fault check, so a failed call leaves an empty list and not the caller's old
  // one.
  adapters.clear();
  if (const std::uint32_t fault = Enter(Op::kListAdapters); fault != 0) {
    return fault;
  }
  adapters = adapters_;
  return 0;
}

std::uint32_t SimRouting::GetForwardTableV4(std::vector<ForwardRow>& rows) {
  const std::lock_guard<std::mutex> lock(mutex_);
  rows.clear();
  if (const std::uint32_t fault = Enter(Op::kGetTable); fault != 0) {
    return fault;
  }
  rows = rows_;
  return 0;
}

std::uint32_t SimRouting::GetBestRouteV4(const Ipv4Addr& destination, ForwardRow& best) {
  const std::lock_guard<std::mutex> lock(mutex_);
  best = ForwardRow{};
  if (const std::uint32_t fault = Enter(Op::kGetBestRoute); fault != 0) {
    return fault;
  }
  const ForwardRow* chosen = nullptr;
  for (const ForwardRow& row : rows_) {
    // A row with the unusable metric is passed over even when its prefix is the longest.
    if (!Covers(row, destination) || row.metric == platform::kRouteMetricUnusable) {
      continue;
    }
    if (chosen == nullptr || row.prefixLength > chosen->prefixLength ||
        (row.prefixLength == chosen->prefixLength && row.metric < chosen->metric)) {
      chosen = &row;
    }
  }
  if (chosen == nullptr) {
    return platform::kErrorNetworkUnreachable;
  }
  best = *chosen;
  return 0;
}

// As documented for InitializeIpForwardEntry: metric and protocol are left at
// illegal values for the caller to set, everything else zero.
ForwardRow SimRouting::InitializeForwardRow() {
  // Uses no shared state and therefore takes no lock.
  ForwardRow row;
  row.metric = kIllegalMetric;
  row.protocol = kIllegalProtocol;
  row.origin = platform::kRouteOriginManual;
  return row;
}

std::uint32_t SimRouting::CreateForwardEntry(const ForwardRow& row) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const std::uint32_t fault = Enter(Op::kCreate); fault != 0) {
    return fault;
  }
  if (!row.destinationIsV4 || !row.nextHopIsV4 || row.prefixLength > 32) {
    return platform::kErrorInvalidParameter;
  }
  if (!HasAdapter(row.interfaceIndex)) {
    return platform::kErrorNotFound;
  }
  for (const ForwardRow& existing : rows_) {
    const bool conflict =
        model_ == RowModel::kStrictKeys ? SameKey(existing, row) : SamePrefix(existing, row);
    if (conflict) {
      return platform::kErrorObjectAlreadyExists;
    }
  }
  // The new rowId does not reach the caller, who has to read the table to learn it.
  Insert(row);
  return 0;
}

std::uint32_t SimRouting::SetForwardEntry(const ForwardRow& row) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const std::uint32_t fault = Enter(Op::kSet); fault != 0) {
    return fault;
  }
  for (ForwardRow& existing : rows_) {
    const bool match =
        model_ == RowModel::kStrictKeys ? SameKey(existing, row) : existing.rowId == row.rowId;
    if (!match) {
      continue;
    }
    if (model_ == RowModel::kMutableRows) {
      // Checked before the first write, so a refused set leaves the row as it was.
      if (!HasAdapter(row.interfaceIndex)) {
        return platform::kErrorNotFound;
      }
      existing.interfaceIndex = row.interfaceIndex;
      // The LUID is derived from the index, so the two must change together. Destination and
      // prefix length are not rewritten in either model.
      existing.interfaceLuid = kLuidBase + row.interfaceIndex;
      existing.nextHop = row.nextHop;
    }
    existing.metric = row.metric;
    existing.protocol = row.protocol;
    existing.origin = row.origin;
    return 0;
  }
  return platform::kErrorNotFound;
}

std::uint32_t SimRouting::DeleteForwardEntry(const ForwardRow& row) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (const std::uint32_t fault = Enter(Op::kDelete); fault != 0) {
    return fault;
  }
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    // Matches by key in both row models and ignores rowId. One call removes one row, so a
    // duplicate seeded through AddRow remains.
    if (SameKey(*it, row)) {
      rows_.erase(it);
      return 0;
    }
  }
  return platform::kErrorNotFound;
}

}  // namespace veltvpn::sim
