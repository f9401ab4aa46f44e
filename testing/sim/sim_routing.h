#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/route.h"

namespace veltvpn::sim {

// An in-memory IPv4 routing table with adapters, in table order.
//
// Rows are identified the way the platform does: interface, destination prefix and
// next hop form the key. kStrictKeys follows Windows: a create conflicts only on the
// same key, and a set must name an existing key (changing the interface or next
// hop of a row is "not found"). kMutableRows models a platform that lets a row be
// rewritten: a create conflicts with any row of the same destination prefix, and a
// set rewrites the row it was read as (by rowId).
class SimRouting final : public platform::RoutingPort {
 public:
  enum class Op { kListAdapters, kGetTable, kGetBestRoute, kCreate, kSet, kDelete, kCount };
  enum class RowModel { kStrictKeys, kMutableRows };

  void AddAdapter(const std::u16string& friendlyName, std::uint32_t ifIndex);
  // Adds a row as if something else had installed it; returns its rowId.
  std::uint64_t AddRow(platform::ForwardRow row);
  // Convenience: a row from dotted texts.
  std::uint64_t AddRoute(const std::u16string& destination, std::uint8_t prefixLength,
                         const std::u16string& nextHop, std::uint32_t ifIndex,
                         std::uint32_t metric);
  void SetRowModel(RowModel model);

  std::vector<platform::ForwardRow> Rows() const;
  // Rows whose destination is exactly destination/32.
  std::vector<platform::ForwardRow> HostRoutes(const std::u16string& destination) const;

  // The next `count` calls of op fail with code (they change nothing).
  void FailNext(Op op, std::uint32_t code, std::size_t count = 1);
  void FailAlways(Op op, std::uint32_t code);
  void ClearFailures();
  std::size_t CallCount(Op op) const;

  std::uint32_t ListAdaptersV4(std::vector<platform::AdapterInfo>& adapters) override;
  std::uint32_t GetForwardTableV4(std::vector<platform::ForwardRow>& rows) override;
  std::uint32_t GetBestRouteV4(const platform::Ipv4Addr& destination,
                               platform::ForwardRow& best) override;
  platform::ForwardRow InitializeForwardRow() override;
  std::uint32_t CreateForwardEntry(const platform::ForwardRow& row) override;
  std::uint32_t SetForwardEntry(const platform::ForwardRow& row) override;
  std::uint32_t DeleteForwardEntry(const platform::ForwardRow& row) override;

 private:
  struct Fault {
    std::uint32_t code = 0;
    std::size_t remaining = 0;
  };
  static constexpr std::size_t kOps = static_cast<std::size_t>(Op::kCount);

  // Counts the call and returns the injected failure, 0 when none. Caller holds mutex_.
  std::uint32_t Enter(Op op);
  bool HasAdapter(std::uint32_t ifIndex) const;
  std::uint64_t Insert(platform::ForwardRow row);

  mutable std::mutex mutex_;
  RowModel model_ = RowModel::kStrictKeys;
  std::vector<platform::AdapterInfo> adapters_;
  std::vector<platform::ForwardRow> rows_;
  std::uint64_t nextRowId_ = 1;
  std::array<Fault, kOps> faults_{};
  std::array<std::size_t, kOps> calls_{};
};

}  // namespace veltvpn::sim
