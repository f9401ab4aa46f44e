// windows.h must come first.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/random.h"

namespace veltvpn::platform {
namespace {

class Win32Random final : public RandomPort {
 public:
  std::uint32_t GenRandom(std::uint8_t* buffer, std::uint32_t count) override {
    const NTSTATUS status =
        BCryptGenRandom(nullptr, buffer, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return static_cast<std::uint32_t>(status);
  }
};

}  // namespace

RandomPort& NativeRandom() {
  static Win32Random port;
  return port;
}

}  // namespace veltvpn::platform
