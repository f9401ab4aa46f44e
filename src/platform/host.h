#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// The machine's short name: the NetBIOS computer name on Windows (at most 15
// characters), the first label of the host name elsewhere, cut to 15 characters.
class HostPort {
 public:
  virtual ~HostPort() = default;
  // 0 or a Win32 error code; the name is returned as the system gives it.
  virtual std::uint32_t ComputerName(std::u16string& name) = 0;
};

HostPort& NativeHost();
inline HostPort& Host() { return ResolvePort<HostPort>(&NativeHost); }

}  // namespace veltvpn::platform
