// Dotted-quad text from the split-tunnel list and the control plane.
#include "netenforce/ipv4_text.h"

#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

int OneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string text = AsUtf16(AsBytes(data, size));
  platform::Ipv4Addr address{};
  if (ParseIpv4Text(text, address)) {
    // The strict form has one spelling per address.
    Require(FormatIpv4Text(address) == text, "an accepted address formats back to its text");
  }
  return 0;
}

const bool kRegistered = RegisterTarget("ipv4_text", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
