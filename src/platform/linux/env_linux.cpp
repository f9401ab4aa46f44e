#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/linux/linux_text.h"

namespace veltvpn::platform {
namespace {

// Variable names are ASCII; anything wider cannot name a variable here.
bool NarrowAsciiName(const std::u16string& name, std::string& out) {
  out.clear();
  for (const char16_t c : name) {
    if (c == 0 || c > 0x7F) {
      return false;
    }
    out += static_cast<char>(c);
  }
  return true;
}

class LinuxEnvironment final : public EnvironmentPort {
 public:
  EnvLookup GetVariable(const std::u16string& name, std::u16string& value) override {
    value.clear();
    std::string narrow;
    if (!NarrowAsciiName(name, narrow)) {
      return EnvLookup::kMissing;
    }
    // The service never sets variables, so concurrent readers are safe.
    const char* raw = std::getenv(narrow.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (raw == nullptr || *raw == '\0') {
      return EnvLookup::kMissing;
    }
    std::u16string wide = linux_text::FromUtf8Lenient(raw);
    if (wide.size() >= kEnvValueBufferChars) {
      return EnvLookup::kTooLong;
    }
    value = std::move(wide);
    return EnvLookup::kValue;
  }
};

}  // namespace

EnvironmentPort& NativeEnvironment() {
  static LinuxEnvironment instance;
  return instance;
}

}  // namespace veltvpn::platform
