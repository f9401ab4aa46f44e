/*
 * Answers two questions about the host and holds a file open for reading, with a Windows and a
 * POSIX body for each, picked at compile time. HeldReader keeps a HANDLE or a descriptor in one
 * integer, and open() compares it with the platform's failure value. ReadAll rewinds and reads
 * through that same handle, so it can be called repeatedly while others write to the file. Close
 * puts the failure value back, which lets the destructor call it again without closing twice.
 */
#include "support/host_system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltvpn::testing {

#ifdef _WIN32

namespace {
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// Not constexpr: a reinterpret_cast is not allowed in a constant expression.
const std::intptr_t kClosed = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}  // namespace

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::u16string SystemTextForCode(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer through this argument, hence the cast, and
  // the caller frees it with LocalFree. IGNORE_INSERTS leaves marks such as %1 in the text, as
  // there are no arguments to fill them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0x400, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::u16string text;
  if (n != 0 && buffer != nullptr) {
    text.assign(reinterpret_cast<const char16_t*>(buffer), n);
  }
  if (buffer != nullptr) {
    LocalFree(buffer);
  }
  return text;
}

HeldReader::HeldReader(const std::u16string& path)
    : handle_(reinterpret_cast<std::intptr_t>(
          CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

bool HeldReader::open() const { return handle_ != kClosed; }

std::string HeldReader::ReadAll() {
  std::string out;
  // A successful rewind returns the new position, 0, so any other result yields an empty string.
  if (!open() || SetFilePointer(AsHandle(handle_), 0, nullptr, FILE_BEGIN) != 0) {
    return out;
  }
  char chunk[4096];
  DWORD got = 0;
  // End of file is a successful read of 0 bytes. A failed read also ends the loop, and the bytes
  // gathered so far are returned.
  while (ReadFile(AsHandle(handle_), chunk, sizeof chunk, &got, nullptr) != FALSE && got > 0) {
    out.append(chunk, got);
  }
  return out;
}

void HeldReader::Close() {
  if (open()) {
    CloseHandle(AsHandle(handle_));
    handle_ = kClosed;
  }
}

#else

bool RunningUnderWine() { return false; }

std::u16string SystemTextForCode(std::uint32_t code) {
  switch (code) {
    case 2:
      return u"The system cannot find the file specified.\r\n";
    case 5:
      return u"Access is denied.\r\n";
    default:
      return u"";
  }
}

// O_CLOEXEC keeps the descriptor out of programs that the test process executes.
HeldReader::HeldReader(const std::u16string& path)
    : handle_(::open(std::filesystem::path(path).c_str(), O_RDONLY | O_CLOEXEC)) {}

bool HeldReader::open() const { return handle_ >= 0; }

std::string HeldReader::ReadAll() {
  std::string out;
  const int fd = static_cast<int>(handle_);
  if (!open() || lseek(fd, 0, SEEK_SET) != 0) {
    return out;
  }
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

void HeldReader::Close() {
  if (open()) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

#endif

HeldReader::~HeldReader() { Close(); }

}  // namespace veltvpn::testing
