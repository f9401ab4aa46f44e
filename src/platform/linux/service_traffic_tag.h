#pragma once

#include <sys/types.h>

namespace veltvpn::platform {

// The group the service's own name resolution and HTTPS carry as the
// file-system gid of their sockets: the kill switch lets port 53 outside the
// tunnel through for this group alone (nftables "meta skgid"). No account has
// it as a group, and only a privileged process can take it.
inline constexpr gid_t kServiceTrafficGid = 0x56560035;

// Sets the tag on the calling thread for the scope; threads it starts meanwhile
// (curl's resolver) inherit it, and a program it runs drops it at exec. Only the
// file-system gid changes: no capability, no other thread.
class ScopedServiceTrafficTag {
 public:
  ScopedServiceTrafficTag();
  ~ScopedServiceTrafficTag();
  ScopedServiceTrafficTag(const ScopedServiceTrafficTag&) = delete;
  ScopedServiceTrafficTag& operator=(const ScopedServiceTrafficTag&) = delete;

 private:
  gid_t previous_;
};

}  // namespace veltvpn::platform
