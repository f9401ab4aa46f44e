#pragma once

#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Facts about the running program.
class ProcessInfoPort {
 public:
  virtual ~ProcessInfoPort() = default;
  // The full path of the running executable; false when it is not known (or,
  // on Windows, when it does not fit in MAX_PATH characters).
  virtual bool ExecutablePath(std::u16string& path) = 0;
};

ProcessInfoPort& NativeProcessInfo();
inline ProcessInfoPort& ProcessInfo() { return ResolvePort<ProcessInfoPort>(&NativeProcessInfo); }

}  // namespace veltvpn::platform
