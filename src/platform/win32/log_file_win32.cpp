#include <windows.h>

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

class Win32LogFile final : public LogFilePort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    if (::CreateDirectoryW(reinterpret_cast<const wchar_t*>(path.c_str()), nullptr) == 0) {
      return GetLastError();
    }
    return ERROR_SUCCESS;
  }

  std::uint32_t AppendToFile(const std::u16string& path, const std::string& bytes) override {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
      return ERROR_INVALID_PARAMETER;
    }
    // FILE_APPEND_DATA alone makes every WriteFile land at the current end of
    // file as one step, so concurrent writers never split a line.
    const FileHandle file(CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()),
                                      FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      return GetLastError();
    }
    DWORD written = 0;
    if (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ==
        0) {
      return GetLastError();
    }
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
