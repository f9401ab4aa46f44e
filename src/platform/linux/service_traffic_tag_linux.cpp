#include <sys/fsuid.h>

#include "platform/linux/service_traffic_tag.h"

namespace veltvpn::platform {

// setfsgid is per thread (glibc does not spread it over the process like setgid).
ScopedServiceTrafficTag::ScopedServiceTrafficTag()
    : previous_(static_cast<gid_t>(::setfsgid(kServiceTrafficGid))) {}

ScopedServiceTrafficTag::~ScopedServiceTrafficTag() { (void)::setfsgid(previous_); }

}  // namespace veltvpn::platform
