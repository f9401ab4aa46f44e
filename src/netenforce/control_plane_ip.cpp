/*
 * Turns the host of a base URL into one IPv4 text kept in a global, which is emptied first, so
 * after a failed call it holds no earlier address.
 */
#include "netenforce/control_plane_ip.h"

#include <cstdint>
#include <vector>

#include "controlplane/https_base_url.h"
#include "netenforce/resolve_host.h"
#include "platform/clock.h"

namespace veltvpn {

std::u16string ControlPlaneIpV4;

bool ResolveControlPlaneIpV4(const std::u16string& baseUrl) {
  ControlPlaneIpV4.clear();
  HttpsBaseUrl url;
  if (!ParseHttpsBaseUrl(baseUrl, url)) {
    return false;
  }
  constexpr std::uint32_t kAttempts = 5;
  constexpr std::uint32_t kPauseStepMs = 250;
  for (std::uint32_t attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::vector<std::u16string> addresses = ResolveHostIPv4(url.host);
    if (!addresses.empty()) {
      ControlPlaneIpV4 = addresses.front();
      return true;
    }
    // The pauses are 250, 500, 750, 1000 and 1250 ms, 3.75 s in all when each lookup fails.
    platform::Clock().SleepMs(attempt * kPauseStepMs);
  }
  return false;
}

}  // namespace veltvpn
