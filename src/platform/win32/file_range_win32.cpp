/*
 * Gives the size of a file, or a slice of its bytes, by path. Both methods open their own scoped
 * handle and close it on return, so no state is kept between calls and the file may change from
 * one call to the next. The handle shares reading, writing and deletion, so other processes can go
 * on appending to or replacing the file.
 */
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/file_range.h"

namespace veltvpn::platform {
namespace {

class ReadHandle {
 public:
  explicit ReadHandle(const std::u16string& path)
      : h_(CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~ReadHandle() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
  }
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

class Win32FileRange final : public FileRangePort {
 public:
  bool FileSize(const std::u16string& path, std::uint64_t& size) override {
    const ReadHandle file(path);
    LARGE_INTEGER value{};
    if (!file.valid() || GetFileSizeEx(file.get(), &value) == 0) {
      return false;
    }
    size = static_cast<std::uint64_t>(value.QuadPart);
    return true;
  }

  bool ReadRange(const std::u16string& path, std::uint64_t offset, std::uint32_t length,
                 std::string& out) override {
    out.clear();
    const ReadHandle file(path);
    if (!file.valid()) {
      return false;
    }
    out.resize(length);
    std::uint32_t got = 0;
    while (got < length) {
      // The position travels with each read, so no seek is needed. It is split into halves:
      // 0x100000005 gives Offset 5 and OffsetHigh 1.
      OVERLAPPED at{};
      const std::uint64_t position = offset + got;
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFU);
      at.OffsetHigh = static_cast<DWORD>(position >> 32U);
      DWORD read = 0;
      if (ReadFile(file.get(), out.data() + got, length - got, &read, &at) == 0) {
        if (GetLastError() == ERROR_HANDLE_EOF) {
          break;
        }
        out.clear();
        return false;
      }
      if (read == 0) {
        break;
      }
      got += read;
    }
    // Reaching the end is a success with fewer bytes: a length of 100 with 30 bytes left yields
    // 30.
    out.resize(got);
    return true;
  }
};

}  // namespace

FileRangePort& NativeFileRange() {
  static Win32FileRange port;
  return port;
}

}  // namespace veltvpn::platform
