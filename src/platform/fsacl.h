#pragma once

#include <cstdint>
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
  // Creates the directory with that protected access list and owner from the
  // start, so it is never open to anyone else. 0, or a Win32 code (183 exists,
  // 3 parent missing).
  virtual std::uint32_t CreateRestrictedDirectory(const std::u16string& path) = 0;
  // True when the object at the path (never through a link) is owned by the
  // system account or the administrators (root) and nobody else has access:
  // on Windows a protected access list granting only those two.
  virtual bool IsRestrictedToAdministrators(const std::u16string& path) = 0;
};

AccessControlPort& NativeAccessControl();
inline AccessControlPort& AccessControl() {
  return ResolvePort<AccessControlPort>(&NativeAccessControl);
}

}  // namespace veltvpn::platform
