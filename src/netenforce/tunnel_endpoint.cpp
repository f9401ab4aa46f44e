#include "netenforce/tunnel_endpoint.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "netenforce/ipv4_text.h"
#include "netenforce/resolve_host.h"

namespace veltvpn {

namespace {

std::mutex gEndpointMutex;
TunnelEndpointV4 gEndpoint;

std::uint32_t HostOrder(const platform::Ipv4Addr& address) {
  return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
         (std::uint32_t{address.octets[2]} << 8) | std::uint32_t{address.octets[3]};
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) {
    return false;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

TunnelEndpointV4 Parse(const std::string& endpoint) {
  TunnelEndpointV4 out;
  const std::size_t colon = endpoint.rfind(':');
  // "[v6]:port" and bare IPv6 texts carry more colons; the permit is IPv4 only.
  if (colon == std::string::npos || endpoint.find(':') != colon || colon == 0 ||
      !ParsePort(endpoint.substr(colon + 1), out.port)) {
    return TunnelEndpointV4{};
  }
  const std::u16string host = Utf8ToWide(endpoint.substr(0, colon));
  platform::Ipv4Addr literal;
  if (ParseIpv4Text(host, literal)) {
    out.addresses.push_back(HostOrder(literal));
    return out;
  }
  for (const std::u16string& text : ResolveHostIPv4(host)) {
    platform::Ipv4Addr address;
    if (ParseIpv4Text(text, address) && std::find(out.addresses.begin(), out.addresses.end(),
                                                  HostOrder(address)) == out.addresses.end()) {
      out.addresses.push_back(HostOrder(address));
    }
  }
  return out;
}

}  // namespace

void SetTunnelEndpoint(const std::string& endpoint) {
  TunnelEndpointV4 parsed = Parse(endpoint);
  const std::lock_guard<std::mutex> lock(gEndpointMutex);
  gEndpoint = std::move(parsed);
}

void ClearTunnelEndpoint() {
  const std::lock_guard<std::mutex> lock(gEndpointMutex);
  gEndpoint = TunnelEndpointV4{};
}

TunnelEndpointV4 CurrentTunnelEndpointV4() {
  const std::lock_guard<std::mutex> lock(gEndpointMutex);
  return gEndpoint;
}

}  // namespace veltvpn
