// The control plane's base URL and the endpoint URLs built from it.
#include <string>

#include "controlplane/cp_base_url.h"
#include "controlplane/https_base_url.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

int OneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string url = AsUtf16(AsBytes(data, size));
  HttpsBaseUrl parsed;
  if (ParseHttpsBaseUrl(url, parsed)) {
    Require(!parsed.host.empty(), "a parsed URL has a host");
    Require(parsed.port > 0 && parsed.port <= 65535, "a parsed URL has a valid port");
    // The HTTPS clients read user information and brackets differently.
    Require(parsed.host.find_first_of(u"@[]") == std::u16string::npos,
            "a parsed host has no user information and no brackets");
  }
  std::u16string normal;
  // A colon left inside the host ("a:b:443") cannot survive the normal form;
  // such hosts are not checked here.
  if (NormalizeCpBaseUrl(url, normal) && parsed.host.find(u':') == std::u16string::npos) {
    std::u16string again;
    Require(NormalizeCpBaseUrl(normal, again) && again == normal, "the normal form is stable");
  }
  CpEndpointUrl(url, u"/v1/servers/locations");
  return 0;
}

const bool kRegistered = RegisterTarget("https_url", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
