/*
 * Answers a group name with its gid and keeps the last answer in a single slot shared by all
 * callers. OperatorGroupId stamps /etc/group, reuses the slot while name, stamp and age all still
 * match, and otherwise asks LookUp and overwrites it. The mutex guards the slot but is released
 * during the lookup, so a slow group database does not hold up callers that can reuse the answer.
 */
#include "platform/linux/operator_group.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace veltvpn::platform {
namespace {

constexpr auto kReuseFor = std::chrono::seconds(1);

struct GroupFileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const GroupFileStamp& o) const {
    return present == o.present && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

GroupFileStamp StampOfGroupFile() {
  GroupFileStamp stamp;
  struct stat st {};
  if (::stat("/etc/group", &st) == 0) {
    stamp.present = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
  }
  return stamp;
}

bool LookUp(const char* name, gid_t& gid) {
  std::vector<char> buffer(16384);
  for (int attempt = 0; attempt < 4; ++attempt) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer grows fourfold: the attempts use 16384,
    // 65536, 262144 and 1048576 bytes, then the lookup gives up.
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 || found == nullptr) {
      return false;
    }
    gid = found->gr_gid;
    return true;
  }
  return false;
}

struct CachedAnswer {
  bool valid = false;
  std::string name;
  GroupFileStamp stamp;
  std::chrono::steady_clock::time_point at;
  bool found = false;
  gid_t gid = 0;
};

}  // namespace

bool OperatorGroupId(const char* name, gid_t& gid) {
  static std::mutex mutex;
  static CachedAnswer cached;
  const GroupFileStamp stamp = StampOfGroupFile();
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (cached.valid && cached.name == name && cached.stamp == stamp &&
        now - cached.at < kReuseFor) {
      gid = cached.gid;
      return cached.found;
    }
  }
  gid_t looked = 0;
  const bool found = LookUp(name, looked);
  const std::lock_guard<std::mutex> lock(mutex);
  // Stamp and time date from before the lookup, so an edit made to /etc/group meanwhile fails the
  // next comparison.
  cached = CachedAnswer{true, name, stamp, now, found, looked};
  gid = looked;
  return found;
}

}  // namespace veltvpn::platform
