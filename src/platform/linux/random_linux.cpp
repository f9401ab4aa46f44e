/*
 * Fills a caller's buffer with random bytes from the kernel, repeating getrandom until the full
 * count is there.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "platform/random.h"

namespace veltvpn::platform {
namespace {

class LinuxRandom final : public RandomPort {
 public:
  std::uint32_t GenRandom(std::uint8_t* buffer, std::uint32_t count) override {
    std::size_t done = 0;
    // With flags 0 the call waits until the kernel's generator is seeded. After a failure the
    // buffer may be partly filled, so the status decides.
    while (done < count) {
      // Large requests may come back short; an interrupted call is retried.
      const ssize_t got = getrandom(buffer + done, count - done, 0);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return kStatusUnsuccessful;
      }
      done += static_cast<std::size_t>(got);
    }
    return kStatusSuccess;
  }
};

}  // namespace

RandomPort& NativeRandom() {
  static LinuxRandom port;
  return port;
}

}  // namespace veltvpn::platform
