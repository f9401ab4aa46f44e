#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/port.h"

namespace veltvpn::platform {

// An IPv4 address as its four octets in network order (first octet first).
struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};
  auto operator<=>(const Ipv4Addr&) const = default;
};

// IPv4 name resolution (stream sockets, no service).
class ResolverPort {
 public:
  virtual ~ResolverPort() = default;
  // 0 with the addresses in the resolver's order (duplicates as the resolver gives
  // them), else the platform's lookup error; addresses is cleared first.
  virtual std::uint32_t ResolveIpv4(const std::u16string& host,
                                    std::vector<Ipv4Addr>& addresses) = 0;
};

ResolverPort& NativeResolver();
inline ResolverPort& Resolver() { return ResolvePort<ResolverPort>(&NativeResolver); }

}  // namespace veltvpn::platform
