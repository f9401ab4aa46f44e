#include <sys/statvfs.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/linux/linux_text.h"
#include "platform/storage.h"

namespace veltvpn::platform {
namespace {

class LinuxStorage final : public StoragePort {
 public:
  bool AvailableBytes(const std::u16string& path, std::uint64_t& bytes) override {
    bytes = 0;
    std::string native;
    struct statvfs st {};
    if (!linux_text::ToNativePath(path, native) || ::statvfs(native.c_str(), &st) != 0) {
      return false;
    }
    bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    return true;
  }

  void ReleaseFreeHeapMemory() override {
#if defined(__GLIBC__)
    // glibc keeps freed memory of its arenas; other C libraries return it on free.
    (void)::malloc_trim(0);
#endif
  }
};

}  // namespace

StoragePort& NativeStorage() {
  static LinuxStorage port;
  return port;
}

}  // namespace veltvpn::platform
