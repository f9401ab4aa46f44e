#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/env.h"

namespace veltvpn::platform {
namespace {

// Lenient UTF-8 to UTF-16: a byte that starts no valid sequence becomes U+FFFD.
std::u16string WidenUtf8(const std::string& in) {
  std::u16string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1Fu;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0Fu;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07u;
      min = 0x10000;
    }
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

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
    std::u16string wide = WidenUtf8(raw);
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
