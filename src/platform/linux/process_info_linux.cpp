/*
 * Finds the path of the running program by reading the /proc/self/exe link and converting it to
 * UTF-16.
 */
#include <unistd.h>

#include <array>

#include "platform/linux/linux_text.h"
#include "platform/process_info.h"

namespace veltvpn::platform {
namespace {

class LinuxProcessInfo final : public ProcessInfoPort {
 public:
  bool ExecutablePath(std::u16string& path) override {
    path.clear();
    std::array<char, 4096> buffer{};
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink adds no terminator and cuts long targets silently, so a completely filled buffer is
    // treated as a possible truncation.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
      return false;
    }
    return linux_text::FromUtf8Strict(std::string(buffer.data(), static_cast<std::size_t>(n)),
                                      path);
  }
};

}  // namespace

ProcessInfoPort& NativeProcessInfo() {
  static LinuxProcessInfo info;
  return info;
}

}  // namespace veltvpn::platform
