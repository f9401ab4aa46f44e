#pragma once

#include <cstdint>
#include <string>

namespace veltvpn::platform {

// Every process that changes the service's table takes this lock for the whole
// of its listing and batch, so no two interleave. /run is writable by root
// alone: no other user can hold or replace the file.
inline constexpr const char* kNftLockPath = "/run/veltvpn-nftables.lock";

// An flock(2) on a file, held until Release or destruction.
class NftFileLock {
 public:
  NftFileLock() = default;
  ~NftFileLock() { Release(); }
  NftFileLock(const NftFileLock&) = delete;
  NftFileLock& operator=(const NftFileLock&) = delete;

  // Waits up to waitMs for the lock; 0, kFwpTimeout, or a Win32-style code when
  // the file cannot be opened or is not root's own.
  std::uint32_t Acquire(const std::string& path, int waitMs);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace veltvpn::platform
