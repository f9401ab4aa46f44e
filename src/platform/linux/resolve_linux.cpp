/*
 * Looks up the IPv4 addresses of a host through getaddrinfo and reports failures as Winsock codes.
 * ResolveIpv4 holds the traffic tag only for the duration of the lookup, then copies the addresses
 * out of the result list, which is freed on every return path.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "platform/linux/linux_text.h"
#include "platform/linux/service_traffic_tag.h"
#include "platform/resolve.h"

namespace veltvpn::platform {
namespace {

// Winsock codes for the getaddrinfo failures, so the core sees one vocabulary.
constexpr std::uint32_t kWsaHostNotFound = 11001;
constexpr std::uint32_t kWsaTryAgain = 11002;
constexpr std::uint32_t kWsaNoRecovery = 11003;
constexpr std::uint32_t kWsaNoData = 11004;
constexpr std::uint32_t kWsaNotEnoughMemory = 8;

std::uint32_t MapGaiError(int rc) {
  switch (rc) {
    case EAI_NONAME:
      return kWsaHostNotFound;
    case EAI_AGAIN:
      return kWsaTryAgain;
    case EAI_NODATA:
      return kWsaNoData;
    case EAI_MEMORY:
      return kWsaNotEnoughMemory;
    default:
      return kWsaNoRecovery;
  }
}

// unique_ptr skips its deleter for a null pointer, so freeaddrinfo is not called when a failed
// lookup leaves no list.
struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

class LinuxResolver final : public ResolverPort {
 public:
  std::uint32_t ResolveIpv4(const std::u16string& host, std::vector<Ipv4Addr>& addresses) override {
    addresses.clear();
    const std::string name = linux_text::ToUtf8Lenient(host);
    if (name.find('\0') != std::string::npos) {
      return kWsaHostNotFound;  // an embedded NUL would silently shorten the name
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    int rc = 0;
    {
      const ScopedServiceTrafficTag tag;
      rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    }
    const std::unique_ptr<addrinfo, AddrInfoDeleter> result(raw);
    if (rc != 0) {
      return MapGaiError(rc);
    }
    for (const addrinfo* ai = result.get(); ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addr == nullptr ||
          ai->ai_addrlen < sizeof(sockaddr_in)) {
        continue;
      }
      sockaddr_in sin{};
      std::memcpy(&sin, ai->ai_addr, sizeof(sin));
      Ipv4Addr address;
      // s_addr is in network byte order, so a plain copy puts the first number of the dotted form
      // in the first octet on any host.
      std::memcpy(address.octets.data(), &sin.sin_addr.s_addr, 4);
      addresses.push_back(address);
    }
    return 0;
  }
};

}  // namespace

ResolverPort& NativeResolver() {
  static LinuxResolver resolver;
  return resolver;
}

}  // namespace veltvpn::platform
