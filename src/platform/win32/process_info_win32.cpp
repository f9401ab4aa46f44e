#include <windows.h>

#include "platform/process_info.h"

namespace veltvpn::platform {
namespace {

class Win32ProcessInfo final : public ProcessInfoPort {
 public:
  bool ExecutablePath(std::u16string& path) override {
    path.clear();
    wchar_t buffer[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    // MAX_PATH or more means the name was cut: an unusable path.
    if (n == 0 || n >= MAX_PATH) {
      return false;
    }
    path.assign(reinterpret_cast<const char16_t*>(buffer), n);
    return true;
  }
};

}  // namespace

ProcessInfoPort& NativeProcessInfo() {
  static Win32ProcessInfo info;
  return info;
}

}  // namespace veltvpn::platform
