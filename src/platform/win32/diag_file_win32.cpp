/*
 * Writes a byte string to a diagnostic file, refusing links and directories in its place.
 * WriteInTrustedDirectory first opens and checks the directory, then hands the joined path to
 * WritePlainFile while the directory handle is still open; WriteMarker goes straight to
 * WritePlainFile and checks no directory. The checks look at open handles rather than names, so
 * the file that was examined is the one that gets written.
 */
#include <windows.h>
//
#include <aclapi.h>

#include <cstdint>
#include <string>

#include "platform/service_host.h"
#include "platform/win32/handle_win32.h"

namespace veltvpn::platform {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

bool IsReparseOrDirectory(HANDLE file, bool& isDirectory) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(file, &info) == FALSE) {
    // Unreadable attributes count as a reparse point, so the callers refuse the object;
    // isDirectory is left as it was.
    return true;
  }
  isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool OwnedByAdministratorsOrSystem(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                                            IsWellKnownSid(owner, WinLocalSystemSid));
  // The owner SID points into the descriptor, so it is compared before this frees both.
  LocalFree(descriptor);
  return trusted;
}

// Opens the link itself if one stands at the path, so it can be refused; the
// length is cut only once the handle is known to be a plain file.
bool WritePlainFile(const std::u16string& path, const std::string& bytes) {
  // WriteFile takes a 32-bit length; a larger string is refused before the file is opened or
  // created.
  if (bytes.size() > MAXDWORD) {
    return false;
  }
  const Handle file(CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return false;
  }
  bool isDirectory = false;
  if (IsReparseOrDirectory(file.get(), isDirectory) || isDirectory) {
    return false;
  }
  // OPEN_ALWAYS keeps the content of an existing file, so it is cut to zero here; otherwise a
  // shorter text would leave the old tail behind.
  if (SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      SetEndOfFile(file.get()) == FALSE) {
    return false;
  }
  const auto size = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  const bool wrote =
      WriteFile(file.get(), bytes.data(), size, &written, nullptr) != FALSE && written == size;
  // The flush runs even after a short write, and both must succeed for true.
  const bool flushed = FlushFileBuffers(file.get()) != FALSE;
  return wrote && flushed;
}

class Win32DiagnosticFile final : public DiagnosticFilePort {
 public:
  bool WriteInTrustedDirectory(const std::u16string& dir, const std::u16string& name,
                               const std::string& bytes) override {
    // A separator or a colon in the name could lead out of the checked directory or name an
    // alternate data stream.
    if (dir.empty() || name.find_first_of(u"\\/:") != std::u16string::npos) {
      return false;
    }
    std::u16string trimmed = dir;
    while (trimmed.size() > 3 && (trimmed.back() == u'\\' || trimmed.back() == u'/')) {
      trimmed.pop_back();
    }
    // Held without delete sharing while the file is written, so the checked
    // directory cannot be renamed away and replaced in between.
    const Handle directory(CreateFileW(W(trimmed), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    if (!directory.valid()) {
      return false;
    }
    bool isDirectory = false;
    if (IsReparseOrDirectory(directory.get(), isDirectory) || !isDirectory ||
        !OwnedByAdministratorsOrSystem(directory.get())) {
      return false;
    }
    // The full path must fit the 260-character buffer it is built in.
    const std::u16string path = trimmed + u"\\" + name;
    if (path.size() >= MAX_PATH) {
      return false;
    }
    return WritePlainFile(path, bytes);
  }

  bool WriteMarker(const std::u16string& path, const std::string& bytes) override {
    return WritePlainFile(path, bytes);
  }
};

}  // namespace

DiagnosticFilePort& NativeDiagnosticFile() {
  static Win32DiagnosticFile instance;
  return instance;
}

}  // namespace veltvpn::platform
