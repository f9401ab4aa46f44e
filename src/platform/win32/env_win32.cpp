#include <windows.h>

#include <string>

#include "platform/env.h"

namespace veltvpn::platform {
namespace {

class Win32Environment final : public EnvironmentPort {
 public:
  EnvLookup GetVariable(const std::u16string& name, std::u16string& value) override {
    value.clear();
    wchar_t buffer[kEnvValueBufferChars] = {};
    // The length written, 0 when missing (or empty), or the size needed when
    // the value does not fit.
    const DWORD n = GetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(name.c_str()), buffer,
                                            static_cast<DWORD>(kEnvValueBufferChars));
    if (n == 0) {
      return EnvLookup::kMissing;
    }
    if (n >= kEnvValueBufferChars) {
      return EnvLookup::kTooLong;
    }
    value.assign(reinterpret_cast<const char16_t*>(buffer), n);
    return EnvLookup::kValue;
  }
};

}  // namespace

EnvironmentPort& NativeEnvironment() {
  static Win32Environment instance;
  return instance;
}

}  // namespace veltvpn::platform
