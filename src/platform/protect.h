#pragma once

#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// Protection bound to this machine: DPAPI with machine scope on Windows,
// AES-256-GCM under a root-only machine key elsewhere. A blob made on one
// machine does not unprotect on another; a changed byte fails to unprotect.
class ProtectionPort {
 public:
  virtual ~ProtectionPort() = default;
  virtual bool Protect(const std::string& plain, const std::u16string& description,
                       std::string& blob) = 0;
  virtual bool Unprotect(const std::string& blob, std::string& plain) = 0;
  // The description a blob was made with, where the backend can read it back; false
  // when it cannot. Trust it only for a blob that unprotects (which authenticates it).
  virtual bool BlobDescription(const std::string& blob, std::u16string& description) {
    static_cast<void>(blob);
    description.clear();
    return false;
  }
};

ProtectionPort& NativeProtection();
inline ProtectionPort& Protection() { return ResolvePort<ProtectionPort>(&NativeProtection); }

}  // namespace veltvpn::platform
