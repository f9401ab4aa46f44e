#include <malloc.h>
#include <windows.h>

#include "platform/storage.h"

namespace veltvpn::platform {
namespace {

class Win32Storage final : public StoragePort {
 public:
  bool AvailableBytes(const std::u16string& path, std::uint64_t& bytes) override {
    bytes = 0;
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(reinterpret_cast<const wchar_t*>(path.c_str()), &available, nullptr,
                             nullptr)) {
      return false;
    }
    bytes = available.QuadPart;
    return true;
  }

  void ReleaseFreeHeapMemory() override {
    (void)_heapmin();
    (void)HeapCompact(GetProcessHeap(), 0);
  }
};

}  // namespace

StoragePort& NativeStorage() {
  static Win32Storage port;
  return port;
}

}  // namespace veltvpn::platform
