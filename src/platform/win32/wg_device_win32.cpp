// The WireGuard tunnel service serves its configuration protocol on a named
// pipe under the protected prefix, which only administrators can create.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/wg_device.h"
#include "platform/win32/handle_win32.h"

namespace veltvpn::platform {
namespace {

constexpr DWORD kIoTimeoutMs = 1000;
constexpr std::size_t kMaxReplyBytes = 1 << 20;
constexpr std::size_t kMaxInterfaceName = 32;

// One overlapped transfer with a bound on the wait; a late one is cancelled.
bool Transfer(HANDLE pipe, HANDLE event, bool write, void* data, DWORD size, DWORD& done) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  done = 0;
  const BOOL ok = write ? WriteFile(pipe, data, size, nullptr, &overlapped)
                        : ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!ok && GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  if (WaitForSingleObject(event, kIoTimeoutMs) != WAIT_OBJECT_0) {
    CancelIo(pipe);
    (void)GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != 0;
}

bool UsableName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxInterfaceName) {
    return false;
  }
  for (const char16_t c : name) {
    if (c == u'\\' || c == u'/' || c < 0x20) {
      return false;
    }
  }
  return true;
}

class Win32WgDevice final : public WgDevicePort {
 public:
  bool Query(const std::u16string& interfaceName, WgDeviceStatus& status) override {
    status = WgDeviceStatus{};
    if (!UsableName(interfaceName)) {
      return false;
    }
    const std::u16string path =
        u"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\" + interfaceName;
    Handle pipe(CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()),
                            GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe.valid()) {
      return false;
    }
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid()) {
      return false;
    }
    char request[] = "get=1\n\n";
    DWORD done = 0;
    if (!Transfer(pipe.get(), event.get(), true, request, sizeof(request) - 1, done) ||
        done != sizeof(request) - 1) {
      return false;
    }
    std::string reply;
    reply.reserve(16384);  // so the key is not left behind in outgrown buffers
    char chunk[4096];
    while (reply.size() < kMaxReplyBytes) {
      if (!Transfer(pipe.get(), event.get(), false, chunk, sizeof(chunk), done) || done == 0) {
        break;
      }
      reply.append(chunk, done);
      if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0) {
        break;
      }
    }
    // The reply holds the private key: it is read for its counters and wiped.
    const bool parsed = ParseWgDeviceReply(reply, status);
    SecureZeroMemory(reply.data(), reply.size());
    SecureZeroMemory(chunk, sizeof(chunk));
    return parsed;
  }
};

}  // namespace

WgDevicePort& NativeWgDevice() {
  static Win32WgDevice port;
  return port;
}

}  // namespace veltvpn::platform
