#pragma once

#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Access to the service's data tree: only the system account and the
// administrators (root on Linux) may reach it.
class AccessControlPort {
 public:
  virtual ~AccessControlPort() = default;
  // Gives the object a protected access list (nothing inherited from its parent)
  // granting full control to the system account and the administrators, and makes
  // the administrators its owner, so that whoever created it keeps no rights over
  // it. A link at the path itself is never followed. False when the object was
  // left (partly) unrestricted.
  virtual bool RestrictToAdministrators(const std::u16string& path) = 0;
};

AccessControlPort& NativeAccessControl();
inline AccessControlPort& AccessControl() {
  return ResolvePort<AccessControlPort>(&NativeAccessControl);
}

}  // namespace veltvpn::platform
