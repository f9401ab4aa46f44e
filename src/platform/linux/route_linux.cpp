/*
 * Reads and changes the IPv4 routing table over rtnetlink and lists network interfaces, returning
 * Win32-style codes. Each route operation builds a request, sends it through Exchange on a socket
 * of its own, and, for reads, passes the reply messages to RowsFromMessage, which turns them into
 * ForwardRow values. The writes share RouteRequest, so creation, replacement and deletion describe
 * a route in the same way. Nothing is cached between calls; what lasts is the protocol number the
 * kernel stores with a route.
 */
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/linux/linux_text.h"
#include "platform/linux/route_linux_rows.h"
#include "platform/linux/rtnetlink_linux.h"
#include "platform/route.h"

namespace veltvpn::platform {
namespace {

constexpr std::uint32_t kProtocolLocal = 2;  // MIB_IPPROTO_LOCAL
constexpr std::uint32_t kProtocolOther = 1;  // MIB_IPPROTO_OTHER
constexpr std::uint32_t kOriginWellKnown = 1;
constexpr std::uint32_t kOriginDhcp = 2;
constexpr std::uint32_t kOriginRouterAdvertisement = 3;
constexpr int kDumpAttempts = 3;
constexpr std::uint32_t kErrorTimeout = 1460;
// The route protocol of this service's routes (not in the kernel's or
// iproute2's list), so a restart finds exactly the ones it left behind.
constexpr std::uint8_t kOwnRouteProtocol = 118;

struct NameIndexDeleter {
  void operator()(struct if_nameindex* p) const { if_freenameindex(p); }
};

std::uint32_t ProtocolFromKernel(std::uint8_t protocol) {
  switch (protocol) {
    case kOwnRouteProtocol:
    case RTPROT_STATIC:
    case RTPROT_BOOT:
      return kRouteProtocolNetMgmt;
    case RTPROT_KERNEL:
      return kProtocolLocal;
    default:
      return kProtocolOther;
  }
}

std::uint32_t OriginFromKernel(std::uint8_t protocol) {
  switch (protocol) {
    case RTPROT_KERNEL:
      return kOriginWellKnown;
    case RTPROT_DHCP:
      return kOriginDhcp;
    case RTPROT_RA:
      return kOriginRouterAdvertisement;
    default:
      return kRouteOriginManual;
  }
}

std::uint8_t ProtocolToKernel(std::uint32_t protocol) {
  // Other protocols are written as RTPROT_BOOT, which ProtocolFromKernel reads back as
  // kRouteProtocolNetMgmt but without ownedByService being set.
  return protocol == kRouteProtocolNetMgmt ? kOwnRouteProtocol : std::uint8_t{RTPROT_BOOT};
}

std::uint32_t U32(const rtnl::Attribute& a) {
  // An attribute shorter than 4 bytes yields 0.
  std::uint32_t value = 0;
  if (a.size >= 4) {
    std::memcpy(&value, a.data, 4);
  }
  return value;
}

bool V4(const rtnl::Attribute& a, Ipv4Addr& out) {
  if (a.size != 4) {
    return false;
  }
  std::memcpy(out.octets.data(), a.data, 4);
  return true;
}

// A next hop given as RTA_VIA (an IPv6 gateway for an IPv4 route) is not IPv4.
void ApplyNextHopAttributes(const std::vector<rtnl::Attribute>& attributes, ForwardRow& row) {
  for (const rtnl::Attribute& a : attributes) {
    if (a.type == RTA_GATEWAY) {
      row.nextHopIsV4 = V4(a, row.nextHop);
    } else if (a.type == RTA_VIA) {
      row.nextHopIsV4 = false;
    }
  }
}

}  // namespace

// Appends one row per next hop. With lookupReply false, cloned entries and tables other than main
// are dropped; with it true both are kept, because the kernel marks lookup answers as cloned and
// policy rules may choose another table.
void RowsFromMessage(const rtnl::Message& message, bool lookupReply,
                     std::vector<ForwardRow>& rows) {
  if (message.type != RTM_NEWROUTE || message.payload.size() < sizeof(rtmsg)) {
    return;
  }
  rtmsg header{};
  std::memcpy(&header, message.payload.data(), sizeof(header));
  if (header.rtm_family != AF_INET || header.rtm_type != RTN_UNICAST ||
      (!lookupReply && (header.rtm_flags & RTM_F_CLONED) != 0)) {
    return;
  }
  // Rounds the header up to netlink's 4-byte alignment; rtmsg is 12 bytes, so this stays 12 and
  // cannot exceed the payload size checked above.
  const std::size_t fixed = (sizeof(rtmsg) + 3u) & ~std::size_t{3};
  const auto attributes =
      rtnl::ParseAttributes(message.payload.data() + fixed, message.payload.size() - fixed);
  // The header field holds 8 bits, so a larger table number arrives in RTA_TABLE, which overrides
  // it below.
  std::uint32_t table = header.rtm_table;
  ForwardRow base;
  base.prefixLength = header.rtm_dst_len;
  base.protocol = ProtocolFromKernel(header.rtm_protocol);
  base.origin = OriginFromKernel(header.rtm_protocol);
  base.ownedByService = header.rtm_protocol == kOwnRouteProtocol;
  const rtnl::Attribute* multipath = nullptr;
  for (const rtnl::Attribute& a : attributes) {
    switch (a.type) {
      case RTA_TABLE:
        table = U32(a);
        break;
      case RTA_DST:
        base.destinationIsV4 = V4(a, base.destination);
        break;
      case RTA_OIF:
        base.interfaceIndex = U32(a);
        break;
      case RTA_PRIORITY:
        base.metric = U32(a);
        break;
      case RTA_MULTIPATH:
        multipath = &a;
        break;
      default:
        break;
    }
  }
  if (!lookupReply && table != RT_TABLE_MAIN) {
    return;
  }
  ApplyNextHopAttributes(attributes, base);
  if (multipath == nullptr) {
    rows.push_back(base);
    return;
  }
  std::size_t offset = 0;
  while (multipath->size - offset >= sizeof(rtnexthop)) {
    rtnexthop hop{};
    std::memcpy(&hop, multipath->data + offset, sizeof(hop));
    // A length of 0 would stall the loop, and one past the attribute would read beyond it; rows
    // gathered so far are kept.
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > multipath->size - offset) {
      break;
    }
    // Each hop inherits destination, metric and ownership from the route. Two hops of 16 bytes
    // each, 8 of header and 8 of gateway attribute, fill 32 bytes and give two rows.
    ForwardRow row = base;
    row.interfaceIndex = static_cast<std::uint32_t>(hop.rtnh_ifindex);
    ApplyNextHopAttributes(rtnl::ParseAttributes(multipath->data + offset + sizeof(rtnexthop),
                                                 hop.rtnh_len - sizeof(rtnexthop)),
                           row);
    rows.push_back(row);
    // The last next hop may lack its padding; stepping past the attribute would wrap the size.
    offset = std::min(multipath->size,
                      offset + ((static_cast<std::size_t>(hop.rtnh_len) + 3u) & ~std::size_t{3}));
  }
}

namespace {

rtnl::Request RouteRequest(std::uint16_t type, std::uint16_t flags, const ForwardRow& row,
                           bool forDelete) {
  rtnl::Request request(type, flags);
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = row.prefixLength;
  header.rtm_table = RT_TABLE_MAIN;
  // An all-zero next hop means the destination is reached directly, so no gateway is sent and a
  // new route gets link scope.
  const bool onLink = row.nextHop == Ipv4Addr{};
  // For a delete, RT_SCOPE_NOWHERE acts as the scope wildcard.
  if (forDelete) {
    // Zero protocol and type match any; the kernel compares what is given.
    header.rtm_scope = RT_SCOPE_NOWHERE;
  } else {
    header.rtm_protocol = ProtocolToKernel(row.protocol);
    header.rtm_scope = onLink ? std::uint8_t{RT_SCOPE_LINK} : std::uint8_t{RT_SCOPE_UNIVERSE};
    header.rtm_type = RTN_UNICAST;
  }
  request.AppendFixed(&header, sizeof(header));
  request.AddU32(RTA_TABLE, RT_TABLE_MAIN);
  request.AddAttribute(RTA_DST, row.destination.octets.data(), 4);
  if (!onLink) {
    request.AddAttribute(RTA_GATEWAY, row.nextHop.octets.data(), 4);
  }
  // Index 0 names no interface, so the attribute is left out rather than sent as 0.
  if (row.interfaceIndex != 0) {
    request.AddU32(RTA_OIF, row.interfaceIndex);
  }
  request.AddU32(RTA_PRIORITY, row.metric);
  return request;
}

std::uint32_t Exchange(const rtnl::Request& request, std::vector<rtnl::Message>& replies) {
  rtnl::Socket socket;
  return socket.Transact(request, replies);
}

class LinuxRouting final : public RoutingPort {
 public:
  std::uint32_t ListAdaptersV4(std::vector<AdapterInfo>& adapters) override {
    adapters.clear();
    const std::unique_ptr<struct if_nameindex, NameIndexDeleter> list(if_nameindex());
    if (!list) {
      return rtnl::MapErrno(errno);
    }
    // The list ends with an entry whose index is 0 and whose name is null.
    for (const struct if_nameindex* p = list.get(); p->if_index != 0 || p->if_name != nullptr;
         ++p) {
      AdapterInfo info;
      // A name that fails the strict UTF-8 conversion is skipped rather than failing the whole
      // listing.
      if (p->if_name == nullptr || !linux_text::FromUtf8Strict(p->if_name, info.friendlyName)) {
        continue;
      }
      info.ifIndex = p->if_index;
      adapters.push_back(std::move(info));
    }
    return 0;
  }

  std::uint32_t GetForwardTableV4(std::vector<ForwardRow>& rows) override {
    rows.clear();
    rtnl::Request request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    rtmsg header{};
    header.rtm_family = AF_INET;
    request.AppendFixed(&header, sizeof(header));
    std::uint32_t rc = 0;
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
      std::vector<rtnl::Message> replies;
      rc = Exchange(request, replies);
      // Only a timeout is retried, and rows are added just from a completed dump, so a retry
      // cannot leave duplicates. A third timeout is returned by the check below.
      if (rc == kErrorTimeout && attempt + 1 < kDumpAttempts) {
        continue;
      }
      if (rc != 0) {
        return rc;
      }
      for (const rtnl::Message& message : replies) {
        RowsFromMessage(message, false, rows);
      }
      return 0;
    }
    return rc;
  }

  std::uint32_t GetBestRouteV4(const Ipv4Addr& destination, ForwardRow& best) override {
    best = ForwardRow{};
    rtnl::Request request(RTM_GETROUTE, NLM_F_REQUEST);
    rtmsg header{};
    header.rtm_family = AF_INET;
    // A full 32-bit prefix asks for the route to this one address. The kernel answers for the
    // address itself, so prefixLength comes back as 32, not as that of the matching table entry.
    header.rtm_dst_len = 32;
    request.AppendFixed(&header, sizeof(header));
    request.AddAttribute(RTA_DST, destination.octets.data(), 4);
    std::vector<rtnl::Message> replies;
    const std::uint32_t rc = Exchange(request, replies);
    if (rc != 0) {
      return rc;
    }
    std::vector<ForwardRow> rows;
    for (const rtnl::Message& message : replies) {
      RowsFromMessage(message, true, rows);
    }
    // RowsFromMessage drops non-unicast answers, so a local or broadcast destination ends up here.
    if (rows.empty()) {
      return kErrorNotFound;
    }
    best = rows.front();
    return 0;
  }

  ForwardRow InitializeForwardRow() override { return ForwardRow{}; }

  std::uint32_t CreateForwardEntry(const ForwardRow& row) override {
    std::vector<rtnl::Message> replies;
    // NLM_F_EXCL makes the kernel refuse a route that already exists instead of replacing it.
    return Exchange(
        RouteRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, row, false), replies);
  }

  // Replaces the route with the same destination and metric; none gives not found.
  std::uint32_t SetForwardEntry(const ForwardRow& row) override {
    std::vector<rtnl::Message> replies;
    return Exchange(RouteRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_REPLACE, row, false), replies);
  }

  std::uint32_t DeleteForwardEntry(const ForwardRow& row) override {
    std::vector<rtnl::Message> replies;
    return Exchange(RouteRequest(RTM_DELROUTE, NLM_F_REQUEST, row, true), replies);
  }
};

}  // namespace

RoutingPort& NativeRouting() {
  static LinuxRouting routing;
  return routing;
}

}  // namespace veltvpn::platform
