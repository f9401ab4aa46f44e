#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/port.h"
#include "platform/resolve.h"

namespace veltvpn::platform {

// Win32 codes of the routing calls; the linux backend maps errno to them.
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorNetworkUnreachable = 1231;

inline constexpr std::uint32_t kRouteProtocolNetMgmt = 3;  // MIB_IPPROTO_NETMGMT: static
inline constexpr std::uint32_t kRouteOriginManual = 0;     // NlroManual
inline constexpr std::uint32_t kRouteMetricUnusable = 4294967295u;

struct AdapterInfo {
  std::u16string friendlyName;
  std::uint32_t ifIndex = 0;
};

// One IPv4 forwarding row. A next hop of 0.0.0.0 means on-link.
struct ForwardRow {
  std::uint32_t interfaceIndex = 0;
  // Windows: the row's interface LUID, kept so that a row read and written back
  // addresses the same interface. 0 lets the index decide.
  std::uint64_t interfaceLuid = 0;
  bool destinationIsV4 = true;
  Ipv4Addr destination;
  std::uint8_t prefixLength = 0;
  bool nextHopIsV4 = true;
  Ipv4Addr nextHop;
  std::uint32_t metric = 0;  // the route's own metric, without the interface metric
  std::uint32_t protocol = kRouteProtocolNetMgmt;
  std::uint32_t origin = kRouteOriginManual;
  // The row was installed by this service (Linux marks its routes with a route
  // protocol of their own; Windows rows never say so).
  bool ownedByService = false;
  // Opaque identity of a row as read (used by the sim model only).
  std::uint64_t rowId = 0;
};

// The IP Helper needs of the split-tunnel routes. Every handle and buffer lives
// within one call; results are plain values and 0 or a Win32 code.
class RoutingPort {
 public:
  virtual ~RoutingPort() = default;
  // Adapters with IPv4, in the platform's order.
  virtual std::uint32_t ListAdaptersV4(std::vector<AdapterInfo>& adapters) = 0;
  // The IPv4 forwarding table (the main table on Linux), in table order.
  virtual std::uint32_t GetForwardTableV4(std::vector<ForwardRow>& rows) = 0;
  // The route the platform would use for destination (no interface, no source).
  virtual std::uint32_t GetBestRouteV4(const Ipv4Addr& destination, ForwardRow& best) = 0;
  // A row with the platform's defaults (InitializeIpForwardEntry), to be filled in.
  virtual ForwardRow InitializeForwardRow() = 0;
  // kErrorObjectAlreadyExists when the route exists already.
  virtual std::uint32_t CreateForwardEntry(const ForwardRow& row) = 0;
  // Writes an existing row; kErrorNotFound when the platform finds no row to change.
  virtual std::uint32_t SetForwardEntry(const ForwardRow& row) = 0;
  // kErrorNotFound when the route is gone.
  virtual std::uint32_t DeleteForwardEntry(const ForwardRow& row) = 0;
};

RoutingPort& NativeRouting();
inline RoutingPort& Routing() { return ResolvePort<RoutingPort>(&NativeRouting); }

}  // namespace veltvpn::platform
