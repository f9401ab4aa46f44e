#pragma once

#include <sys/types.h>

namespace veltvpn::platform {

// The gid of the operator group `name`. A lookup goes through every group
// database the machine names (files, systemd's userdb, a directory service),
// which costs more than the request it decides on; its answer is reused while
// /etc/group is the same file and for at most a second, so a group made,
// removed or edited counts from the next connection after that.
bool OperatorGroupId(const char* name, gid_t& gid);

}  // namespace veltvpn::platform
