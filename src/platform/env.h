#pragma once

#include <cstddef>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Room the lookup offers for a value, terminator included; longer values are
// reported as too long rather than truncated.
inline constexpr std::size_t kEnvValueBufferChars = 260;

enum class EnvLookup {
  kMissing,  // not set, or set to the empty text
  kValue,    // value holds the whole text, shorter than kEnvValueBufferChars
  kTooLong,  // kEnvValueBufferChars characters or more; value is left empty
};

class EnvironmentPort {
 public:
  virtual ~EnvironmentPort() = default;
  virtual EnvLookup GetVariable(const std::u16string& name, std::u16string& value) = 0;
};

EnvironmentPort& NativeEnvironment();
inline EnvironmentPort& Environment() { return ResolvePort<EnvironmentPort>(&NativeEnvironment); }

}  // namespace veltvpn::platform
