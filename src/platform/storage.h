#pragma once

#include <cstdint>
#include <string>

#include "platform/port.h"

namespace veltvpn::platform {

// What the volume and the heap of this process have left.
class StoragePort {
 public:
  virtual ~StoragePort() = default;
  // Bytes an unprivileged writer could still store on the volume holding `path`.
  virtual bool AvailableBytes(const std::u16string& path, std::uint64_t& bytes) = 0;
  // Gives freed heap memory back to the system; allocators that keep freed
  // memory otherwise would hold the peak of one large answer for the process's life.
  virtual void ReleaseFreeHeapMemory() = 0;
};

StoragePort& NativeStorage();
inline StoragePort& Storage() { return ResolvePort<StoragePort>(&NativeStorage); }

}  // namespace veltvpn::platform
