/*
 * Lists IPv4 adapters and reads, adds, changes and deletes IPv4 routes through the IP Helper API.
 * Native rows become ForwardRow on the way in and are rebuilt from it on the way out, so the
 * port's arguments hold no Windows structures. The class keeps no state, and the calls that can
 * fail return the Win32 code, zero for success. A new route starts from InitializeForwardRow, gets
 * its values and goes to CreateForwardEntry.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// The IP Helper headers need the Winsock types first.
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <memory>

#include "platform/route.h"

namespace veltvpn::platform {
namespace {

constexpr std::uint32_t kErrorNoData = 232;

// A table from GetIpForwardTable2 must go back through FreeMibTable; plain delete would use the
// wrong allocator.
struct MibTableDeleter {
  void operator()(MIB_IPFORWARD_TABLE2* table) const { FreeMibTable(table); }
};

// Reads the IPv4 member of the union without a check, so the caller must have tested si_family, as
// FromNative does.
Ipv4Addr FromSockaddr(const SOCKADDR_INET& address) {
  Ipv4Addr out;
  std::memcpy(out.octets.data(), &address.Ipv4.sin_addr, 4);
  return out;
}

void ToSockaddr(const Ipv4Addr& address, SOCKADDR_INET& out) {
  // Clears the whole union, so the port and the bytes beyond the IPv4 part do not carry stack
  // contents into the API.
  std::memset(&out, 0, sizeof(out));
  out.si_family = AF_INET;
  out.Ipv4.sin_family = AF_INET;
  std::memcpy(&out.Ipv4.sin_addr, address.octets.data(), 4);
}

// Where a prefix or next hop is not AF_INET, its flag is false and the address keeps its default,
// so callers must test the flag before using the address.
ForwardRow FromNative(const MIB_IPFORWARD_ROW2& native) {
  ForwardRow row;
  row.interfaceIndex = native.InterfaceIndex;
  row.interfaceLuid = native.InterfaceLuid.Value;
  row.destinationIsV4 = native.DestinationPrefix.Prefix.si_family == AF_INET;
  if (row.destinationIsV4) {
    row.destination = FromSockaddr(native.DestinationPrefix.Prefix);
  }
  row.prefixLength = native.DestinationPrefix.PrefixLength;
  row.nextHopIsV4 = native.NextHop.si_family == AF_INET;
  if (row.nextHopIsV4) {
    row.nextHop = FromSockaddr(native.NextHop);
  }
  row.metric = native.Metric;
  row.protocol = static_cast<std::uint32_t>(native.Protocol);
  row.origin = static_cast<std::uint32_t>(native.Origin);
  return row;
}

// Starts from the platform defaults, as a new row would, and carries the key
// fields and the values the core decides.
MIB_IPFORWARD_ROW2 ToNative(const ForwardRow& row) {
  MIB_IPFORWARD_ROW2 native;
  // Must come before the assignments, which it would overwrite. Fields that ForwardRow does not
  // carry, such as the lifetimes, keep the values set here.
  InitializeIpForwardEntry(&native);
  // Windows goes by the LUID when it is nonzero and by the index otherwise, so a row that names
  // only an index needs interfaceLuid 0.
  native.InterfaceLuid.Value = row.interfaceLuid;
  native.InterfaceIndex = row.interfaceIndex;
  ToSockaddr(row.destination, native.DestinationPrefix.Prefix);
  native.DestinationPrefix.PrefixLength = row.prefixLength;
  ToSockaddr(row.nextHop, native.NextHop);
  native.Metric = row.metric;
  native.Protocol = static_cast<NL_ROUTE_PROTOCOL>(row.protocol);
  native.Origin = static_cast<NL_ROUTE_ORIGIN>(row.origin);
  return native;
}

class Win32Routing final : public RoutingPort {
 public:
  std::uint32_t ListAdaptersV4(std::vector<AdapterInfo>& adapters) override {
    adapters.clear();
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 0;
    // With no buffer this call can only report the size, so ERROR_BUFFER_OVERFLOW is the expected
    // answer. Success at this point means there is nothing to list and is turned into
    // kErrorNoData.
    ULONG rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, nullptr, &size);
    if (rc != ERROR_BUFFER_OVERFLOW || size == 0) {
      return rc != ERROR_SUCCESS ? rc : kErrorNoData;
    }
    // 8-byte units keep the adapter records aligned.
    const std::size_t words = (static_cast<std::size_t>(size) + 7) / 8;
    // Rounding up keeps the buffer at least size bytes long: 100 bytes give (100 + 7) / 8 = 13
    // words, or 104 bytes.
    const std::unique_ptr<std::uint64_t[]> buffer(new std::uint64_t[words]());
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
    // If the list grew since the sizing call, ERROR_BUFFER_OVERFLOW goes back to the caller with
    // adapters still empty.
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, first, &size);
    if (rc != ERROR_SUCCESS) {
      return rc;
    }
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
      AdapterInfo info;
      if (a->FriendlyName != nullptr) {
        info.friendlyName = reinterpret_cast<const char16_t*>(a->FriendlyName);
      }
      info.ifIndex = a->IfIndex;
      adapters.push_back(std::move(info));
    }
    return ERROR_SUCCESS;
  }

  std::uint32_t GetForwardTableV4(std::vector<ForwardRow>& rows) override {
    rows.clear();
    MIB_IPFORWARD_TABLE2* raw = nullptr;
    const DWORD rc = GetIpForwardTable2(AF_INET, &raw);
    const std::unique_ptr<MIB_IPFORWARD_TABLE2, MibTableDeleter> table(raw);
    if (rc != NO_ERROR) {
      return rc;
    }
    if (!table) {
      return ERROR_NOT_FOUND;
    }
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      rows.push_back(FromNative(table->Table[i]));
    }
    return NO_ERROR;
  }

  std::uint32_t GetBestRouteV4(const Ipv4Addr& destination, ForwardRow& best) override {
    // Reset first, so a failed lookup leaves a default row and not the result of an earlier one.
    best = ForwardRow{};
    SOCKADDR_INET dest;
    ToSockaddr(destination, dest);
    MIB_IPFORWARD_ROW2 route{};
    SOCKADDR_INET source{};
    // No interface and no source address are given, so the system picks among all of them. The
    // source it chose is a required output but is not passed on.
    const DWORD rc = GetBestRoute2(nullptr, 0, nullptr, &dest, 0, &route, &source);
    if (rc != NO_ERROR) {
      return rc;
    }
    best = FromNative(route);
    return NO_ERROR;
  }

  ForwardRow InitializeForwardRow() override {
    MIB_IPFORWARD_ROW2 native;
    InitializeIpForwardEntry(&native);
    ForwardRow row = FromNative(native);
    // A freshly initialized native row has no address family yet, which FromNative reports as not
    // IPv4, so both flags are set by hand.
    row.destinationIsV4 = true;
    row.nextHopIsV4 = true;
    return row;
  }

  std::uint32_t CreateForwardEntry(const ForwardRow& row) override {
    const MIB_IPFORWARD_ROW2 native = ToNative(row);
    return CreateIpForwardEntry2(&native);
  }

  std::uint32_t SetForwardEntry(const ForwardRow& row) override {
    MIB_IPFORWARD_ROW2 native = ToNative(row);
    return SetIpForwardEntry2(&native);
  }

  std::uint32_t DeleteForwardEntry(const ForwardRow& row) override {
    // Windows finds the route by destination prefix, next hop and interface, so these must match
    // the existing entry.
    const MIB_IPFORWARD_ROW2 native = ToNative(row);
    return DeleteIpForwardEntry2(&native);
  }
};

}  // namespace

RoutingPort& NativeRouting() {
  static Win32Routing routing;
  return routing;
}

}  // namespace veltvpn::platform
