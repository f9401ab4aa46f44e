/*
 * Looks up the IPv4 addresses of a host name through the system resolver and hands them out as
 * plain octets. The resolver object has no fields, so a lookup depends on nothing but its
 * arguments. The list is emptied first and filled only once the system call has succeeded.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "platform/resolve.h"

namespace veltvpn::platform {
namespace {

constexpr std::uint32_t kWsaHostNotFound = 11001;

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* p) const { FreeAddrInfoW(p); }
};

class Win32Resolver final : public ResolverPort {
 public:
  std::uint32_t ResolveIpv4(const std::u16string& host, std::vector<Ipv4Addr>& addresses) override {
    addresses.clear();
    // c_str() would end at an embedded NUL and look up a shorter name, so such a host fails as not
    // found.
    if (host.find(u'\0') != std::u16string::npos) {
      return kWsaHostNotFound;
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* raw = nullptr;
    const INT rc =
        GetAddrInfoW(reinterpret_cast<const wchar_t*>(host.c_str()), nullptr, &hints, &raw);
    const std::unique_ptr<ADDRINFOW, AddrInfoDeleter> result(raw);
    if (rc != 0) {
      return static_cast<std::uint32_t>(rc);
    }
    for (const ADDRINFOW* ai = result.get(); ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
          ai->ai_addrlen < sizeof(sockaddr_in)) {
        continue;
      }
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof(sin));
      Ipv4Addr address;
      std::memcpy(address.octets.data(), &sin.sin_addr, 4);
      addresses.push_back(address);
    }
    return 0;
  }
};

}  // namespace

ResolverPort& NativeResolver() {
  static Win32Resolver resolver;
  return resolver;
}

}  // namespace veltvpn::platform
