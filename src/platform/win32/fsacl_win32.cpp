/*
 * Creates, checks and sets access lists that give full control to the system account and the
 * administrators alone. CreateRestrictedDirectory applies the list as part of the creation,
 * RestrictToAdministrators puts it on an existing object, and IsRestrictedToAdministrators reads
 * owner and list back without changing them. The last two open the object itself, refuse a link
 * and work through that one handle. Small owner classes free lists, descriptors and handles on
 * every return path, while the SIDs live in stack buffers that the structures built from them
 * merely point to.
 */
#include <windows.h>
// Separate block: aclapi.h needs the types of windows.h.
#include <aclapi.h>

#include <array>
#include <cstdint>
#include <string>

#include "platform/fsacl.h"

namespace veltvpn::platform {
namespace {

// Owns a list that SetEntriesInAclW allocates with LocalAlloc. out() hands over the raw slot
// without freeing a list already held, so an object is filled only once.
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

// Keeps the SID in its own buffer, large enough for any SID, so get() is valid only while the
// object lives. ok() has to be checked first; after a failure the bytes are no usable SID.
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
  // With TRUSTEE_IS_SID this field carries the SID pointer despite its string type, so the SID
  // must outlive the use of the entry.
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  return ea;
}

class ObjectHandle {
 public:
  explicit ObjectHandle(HANDLE h) : h_(h) {}
  ~ObjectHandle() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
  }
  ObjectHandle(const ObjectHandle&) = delete;
  ObjectHandle& operator=(const ObjectHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// The object at the path itself, a file or a directory, never what a link there
// points to.
HANDLE OpenObject(const std::wstring& name, DWORD access) {
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; the wide sharing lets the
  // open succeed while other programs have the object in use.
  return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Full control for the system account and the administrators, inherited by
// everything below; nothing else.
bool MakeAdministratorsAcl(WellKnownSid& system, WellKnownSid& admins, LocalAcl& acl) {
  if (!system.ok() || !admins.ok()) {
    return false;
  }
  std::array<EXPLICIT_ACCESS_W, 2> entries = {FullControlFor(system.get(), TRUSTEE_IS_USER),
                                              FullControlFor(admins.get(), TRUSTEE_IS_GROUP)};
  // With no old list to merge, the new one holds just these two entries.
  return SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, acl.out()) ==
         ERROR_SUCCESS;
}

class LocalSecurityDescriptor {
 public:
  ~LocalSecurityDescriptor() {
    if (sd_ != nullptr) {
      LocalFree(sd_);
    }
  }
  PSECURITY_DESCRIPTOR* out() { return &sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

class Win32AccessControl final : public AccessControlPort {
 public:
  // The directory comes into being with its final list, so there is no moment at which others
  // could open it under inherited rights. An existing directory is left unchanged and yields
  // ERROR_ALREADY_EXISTS.
  std::uint32_t CreateRestrictedDirectory(const std::u16string& path) override {
    WellKnownSid system(WinLocalSystemSid);
    WellKnownSid admins(WinBuiltinAdministratorsSid);
    LocalAcl acl;
    if (!MakeAdministratorsAcl(system, admins, acl)) {
      return ERROR_INVALID_ACL;
    }
    SECURITY_DESCRIPTOR sd{};
    // The descriptor is in absolute form: it stores the pointers to admins and acl, so both must
    // live until CreateDirectoryW returns. The protected flag keeps inheritable entries of the
    // parent directory out.
    if (InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) == FALSE ||
        SetSecurityDescriptorOwner(&sd, admins.get(), FALSE) == FALSE ||
        SetSecurityDescriptorDacl(&sd, TRUE, acl.get(), FALSE) == FALSE ||
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) == FALSE) {
      return GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), &sd, FALSE};
    const std::wstring name(path.begin(), path.end());
    return CreateDirectoryW(name.c_str(), &attributes) != FALSE ? ERROR_SUCCESS : GetLastError();
  }

  bool IsRestrictedToAdministrators(const std::u16string& path) override {
    const std::wstring name(path.begin(), path.end());
    const ObjectHandle object(OpenObject(name, READ_CONTROL));
    if (!object.valid()) {
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(object.get(), &info) == FALSE ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return false;
    }
    WellKnownSid system(WinLocalSystemSid);
    WellKnownSid admins(WinBuiltinAdministratorsSid);
    // Both will point into sd, which therefore has to live until the last comparison.
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalSecurityDescriptor sd;
    if (!system.ok() || !admins.ok() ||
        GetSecurityInfo(object.get(), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, sd.out()) != ERROR_SUCCESS) {
      return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A missing list grants everyone full access, unlike an empty one, and without the protected
    // flag the parent directory could pass on further grants.
    if (owner == nullptr || dacl == nullptr ||
        (EqualSid(owner, system.get()) == FALSE && EqualSid(owner, admins.get()) == FALSE) ||
        GetSecurityDescriptorControl(*sd.out(), &control, &revision) == FALSE ||
        (control & SE_DACL_PROTECTED) == 0) {
      return false;
    }
    // Every grant is to one of the two; a deny entry takes nothing away from them.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (GetAce(dacl, i, &entry) == FALSE) {
        return false;
      }
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
        continue;
      }
      // Object, callback and other entry kinds are not interpreted; one of them is enough for
      // false.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        return false;
      }
      PSID trustee = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
      if (EqualSid(trustee, system.get()) == FALSE && EqualSid(trustee, admins.get()) == FALSE) {
        return false;
      }
    }
    // An empty list also ends here, since it grants nothing to anybody.
    return true;
  }

  bool RestrictToAdministrators(const std::u16string& path) override {
    const std::wstring name(path.begin(), path.end());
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
    // Checked and changed through one handle: the name is never looked up again, so
    // a link swapped in after the check cannot receive the change.
    HANDLE opened = OpenObject(name, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    const bool mayTakeOwnership = opened != INVALID_HANDLE_VALUE;
    // WRITE_OWNER can be refused where WRITE_DAC is granted, so a second open without it still
    // allows the list to be replaced.
    if (!mayTakeOwnership) {
      opened = OpenObject(name, READ_CONTROL | WRITE_DAC);
    }
    const ObjectHandle object(opened);
    if (!object.valid()) {
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(object.get(), &info) == FALSE ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return false;
    }
    // The owner keeps the right to rewrite the access list, so whoever created the
    // object must not stay its owner.
    const SECURITY_INFORMATION withOwner = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION;
    if (mayTakeOwnership && SetSecurityInfo(object.get(), SE_FILE_OBJECT, withOwner, admins.get(),
                                            nullptr, acl.get(), nullptr) == ERROR_SUCCESS) {
      return true;
    }
    // Without the right to take ownership the access list alone still shuts others out.
    static_cast<void>(
        SetSecurityInfo(object.get(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, acl.get(), nullptr));
    // False even when the list was set: true is reported only if the owner was changed as well, so
    // false does not mean that the object is unchanged.
    return false;
  }
};

}  // namespace

AccessControlPort& NativeAccessControl() {
  static Win32AccessControl instance;
  return instance;
}

}  // namespace veltvpn::platform
