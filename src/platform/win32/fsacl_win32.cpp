#include <windows.h>
// Separate block: aclapi.h needs the types of windows.h.
#include <aclapi.h>

#include <array>
#include <string>

#include "platform/fsacl.h"

namespace veltvpn::platform {
namespace {

class LocalAcl {
 public:
  LocalAcl() = default;
  ~LocalAcl() {
    if (acl_ != nullptr) {
      LocalFree(acl_);
    }
  }
  LocalAcl(const LocalAcl&) = delete;
  LocalAcl& operator=(const LocalAcl&) = delete;
  PACL get() const { return acl_; }
  PACL* out() { return &acl_; }

 private:
  PACL acl_ = nullptr;
};

class WellKnownSid {
 public:
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = static_cast<DWORD>(bytes_.size());
    ok_ = CreateWellKnownSid(type, nullptr, bytes_.data(), &size) != FALSE;
  }
  bool ok() const { return ok_; }
  PSID get() { return bytes_.data(); }

 private:
  std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes_{};
  bool ok_ = false;
};

EXPLICIT_ACCESS_W FullControlFor(PSID sid, TRUSTEE_TYPE type) {
  EXPLICIT_ACCESS_W ea{};
  ea.grfAccessPermissions = FILE_ALL_ACCESS;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = type;
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  return ea;
}

class Win32AccessControl final : public AccessControlPort {
 public:
  bool RestrictToAdministrators(const std::u16string& path) override {
    std::wstring name(path.begin(), path.end());
    // SetNamedSecurityInfoW would act on the target of a link planted here.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return false;
    }
    WellKnownSid system(WinLocalSystemSid);
    WellKnownSid admins(WinBuiltinAdministratorsSid);
    if (!system.ok() || !admins.ok()) {
      return false;
    }
    std::array<EXPLICIT_ACCESS_W, 2> entries = {FullControlFor(system.get(), TRUSTEE_IS_USER),
                                                FullControlFor(admins.get(), TRUSTEE_IS_GROUP)};
    LocalAcl acl;
    if (SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, acl.out()) !=
        ERROR_SUCCESS) {
      return false;
    }
    // The owner keeps the right to rewrite the access list, so whoever created the
    // object must not stay its owner.
    const SECURITY_INFORMATION withOwner = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION;
    if (SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, withOwner, admins.get(), nullptr,
                              acl.get(), nullptr) == ERROR_SUCCESS) {
      return true;
    }
    // Without the right to take ownership the access list alone still shuts others out.
    static_cast<void>(
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl.get(), nullptr));
    return false;
  }
};

}  // namespace

AccessControlPort& NativeAccessControl() {
  static Win32AccessControl instance;
  return instance;
}

}  // namespace veltvpn::platform
