/*
 * Returns the computer's NetBIOS name, or the system error code with an empty name.
 */
#include <windows.h>

#include <array>

#include "platform/host.h"

namespace veltvpn::platform {
namespace {

class Win32Host final : public HostPort {
 public:
  std::uint32_t ComputerName(std::u16string& name) override {
    name.clear();
    // MAX_COMPUTERNAME_LENGTH + 1: the NetBIOS name and its terminating zero.
    std::array<char16_t, 16> buffer{};
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameW(reinterpret_cast<wchar_t*>(buffer.data()), &size)) {
      return GetLastError();
    }
    // On success size excludes the terminating zero, so a five-letter name gives 5; the clamp
    // keeps the copy inside the buffer.
    name.assign(buffer.data(), size < buffer.size() ? size : buffer.size());
    return 0;
  }
};

}  // namespace

HostPort& NativeHost() {
  static Win32Host port;
  return port;
}

}  // namespace veltvpn::platform
