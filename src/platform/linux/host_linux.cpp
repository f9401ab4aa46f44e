#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/host.h"

namespace veltvpn::platform {
namespace {

constexpr std::uint32_t kErrorGenFailure = 31;
// A NetBIOS name holds at most 15 characters; the Linux id keeps the same bound.
constexpr std::size_t kMaxNameLength = 15;

class LinuxHost final : public HostPort {
 public:
  std::uint32_t ComputerName(std::u16string& name) override {
    name.clear();
    std::array<char, 256> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) {
      return errno == ENAMETOOLONG ? kErrorMoreData : kErrorGenFailure;
    }
    // Host names are ASCII in practice; any other byte is widened as it stands so
    // the name stays stable from call to call.
    for (const char c : buffer) {
      if (c == '\0' || c == '.' || name.size() == kMaxNameLength) {
        break;
      }
      name.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return 0;
  }

 private:
  static constexpr std::uint32_t kErrorMoreData = 234;
};

}  // namespace

HostPort& NativeHost() {
  static LinuxHost port;
  return port;
}

}  // namespace veltvpn::platform
