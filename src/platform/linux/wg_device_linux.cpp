// WireGuard's userspace implementation (wireguard-go) serves its configuration
// protocol on a unix socket named after the interface. The kernel module has
// no such socket; its interfaces are left to the tool.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/fd_io.h"
#include "platform/linux/linux_text.h"
#include "platform/wg_device.h"

namespace veltvpn::platform {
namespace {

constexpr const char* kSocketDir = "/var/run/wireguard/";
constexpr std::size_t kMaxInterfaceName = 15;  // IFNAMSIZ - 1
constexpr std::size_t kMaxReplyBytes = 1 << 20;
constexpr long kIoTimeoutMs = 1000;

// Interface names cannot hold a slash, so none can point the path elsewhere.
bool UsableName(const std::string& name) {
  return !name.empty() && name.size() <= kMaxInterfaceName && name.find('/') == std::string::npos &&
         name != "." && name != "..";
}

class LinuxWgDevice final : public WgDevicePort {
 public:
  bool Query(const std::u16string& interfaceName, WgDeviceStatus& status) override {
    status = WgDeviceStatus{};
    const std::string name = linux_text::ToUtf8KeepingSurrogates(interfaceName);
    if (!UsableName(name)) {
      return false;
    }
    const std::string path = std::string(kSocketDir) + name + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      return false;
    }
    // A stuck peer process must not hold a status call for long.
    timeval timeout{};
    timeout.tv_sec = kIoTimeoutMs / 1000;
    timeout.tv_usec = (kIoTimeoutMs % 1000) * 1000;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return false;
    }
    static constexpr char kRequest[] = "get=1\n\n";
    if (!fd_io::WriteAll(fd.get(), kRequest, sizeof(kRequest) - 1)) {
      return false;
    }
    std::string reply;
    reply.reserve(16384);  // so the key is not left behind in outgrown buffers
    char chunk[4096];
    while (reply.size() < kMaxReplyBytes) {
      const ssize_t got = ::read(fd.get(), chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      reply.append(chunk, static_cast<std::size_t>(got));
      if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0) {
        break;
      }
    }
    // The reply holds the private key: it is read for its counters and wiped.
    const bool parsed = ParseWgDeviceReply(reply, status);
    std::memset(reply.data(), 0, reply.size());
    std::memset(chunk, 0, sizeof(chunk));
    __asm__ __volatile__("" : : "r"(reply.data()), "r"(chunk) : "memory");
    return parsed;
  }
};

}  // namespace

WgDevicePort& NativeWgDevice() {
  static LinuxWgDevice port;
  return port;
}

}  // namespace veltvpn::platform
