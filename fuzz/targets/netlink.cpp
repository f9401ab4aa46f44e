// Route attributes in kernel replies.
#include <vector>

#include "fuzz_target.h"
#include "platform/linux/rtnetlink_linux.h"

namespace veltvpn::fuzz {
namespace {

int OneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size lets the sanitizer see any read past it.
  const std::vector<std::uint8_t> copy(data, data + size);
  for (const auto& a : platform::rtnl::ParseAttributes(copy.data(), copy.size())) {
    Require(a.data >= copy.data() && a.data + a.size <= copy.data() + copy.size(),
            "attributes lie inside the reply");
  }
  return 0;
}

const bool kRegistered = RegisterTarget("netlink", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
