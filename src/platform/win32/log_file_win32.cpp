/*
 * Creates the log directory with a fixed access list, checks what kind of object a directory path
 * leads to and who owns it, and appends bytes to a log file. The three operations share no state:
 * each opens what it needs by path and closes it before returning. Directory creation and
 * appending report a Windows error code, with 0 for success, while the directory check folds every
 * failure into false.
 */
#include <windows.h>
//
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/log_file.h"

namespace veltvpn::platform {
namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The data directory's access list: protected, full control for the system
// account and the administrators, who also own it.
constexpr wchar_t kLogDirSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

bool IsOwnSid(PSID sid) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return false;
  }
  // TokenUser yields a TOKEN_USER followed by the SID it points to. A SID takes at most 68 bytes,
  // so 256 are enough without first asking for the size, and the alignment allows the cast.
  alignas(TOKEN_USER) unsigned char buffer[256] = {};
  DWORD size = 0;
  // The SID pointer leads into the local buffer, so the comparison has to happen here and the
  // pointer must not be passed on.
  const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) != 0 &&
                  EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid) != 0;
  CloseHandle(token);
  return ok;
}

class Win32LogFile final : public LogFilePort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogDirSddl, SDDL_REVISION_1,
                                                             &descriptor, nullptr) == 0) {
      return GetLastError();
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    // The leading :: reaches the Windows function even where the CreateDirectory macro of
    // windows.h gives this method the same name. An existing directory yields ERROR_ALREADY_EXISTS
    // and keeps the access list it has.
    const BOOL created =
        ::CreateDirectoryW(reinterpret_cast<const wchar_t*>(path.c_str()), &attributes);
    // Read before LocalFree, which may change the thread's last error.
    const DWORD error = created == 0 ? GetLastError() : ERROR_SUCCESS;
    LocalFree(descriptor);
    return error;
  }

  bool IsTrustedDirectory(const std::u16string& path) override {
    // Backup semantics are required to open a directory at all, and the reparse flag opens a link
    // itself and not its target. Attributes and owner are then read through this one handle, so
    // both describe the same object even if the path is renamed in between.
    const FileHandle dir(CreateFileW(
        reinterpret_cast<const wchar_t*>(path.c_str()), FILE_READ_ATTRIBUTES | READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (dir.get() == INVALID_HANDLE_VALUE) {
      return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(dir.get(), &info) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(dir.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      return false;
    }
    // owner points into descriptor, so the comparisons must be done before the descriptor is
    // freed.
    const bool trusted =
        owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                             IsWellKnownSid(owner, WinLocalSystemSid) || IsOwnSid(owner));
    LocalFree(descriptor);
    return trusted;
  }

  std::uint32_t AppendToFile(const std::u16string& path, const std::string& bytes) override {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
      return ERROR_INVALID_PARAMETER;
    }
    // FILE_APPEND_DATA alone makes every WriteFile land at the current end of
    // file as one step, so concurrent writers never split a line.
    const FileHandle file(
        CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // OPEN_ALWAYS sets ERROR_ALREADY_EXISTS even when it succeeds in opening an existing file, so
    // the last error is consulted only once the handle is known to be invalid.
    if (file.get() == INVALID_HANDLE_VALUE) {
      return GetLastError();
    }
    // Opened as the link itself if one was planted: write nothing through it.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file.get(), &info) == 0) {
      return GetLastError();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    DWORD written = 0;
    if (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
        0) {
      return GetLastError();
    }
    // A short write is reported as an error, though the bytes that did arrive stay in the file;
    // repeating the call would append them a second time.
    if (written != bytes.size()) {
      return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
  }
};

}  // namespace

LogFilePort& NativeLogFile() {
  static Win32LogFile instance;
  return instance;
}

}  // namespace veltvpn::platform
