#pragma once

#include <sys/types.h>

#include <string>

namespace veltvpn::testing {

// Unused ids for the test's own users and group; nothing needs to name them.
inline constexpr uid_t kOwnerUid = 61801;
inline constexpr uid_t kOtherUid = 61802;
inline constexpr uid_t kHolderUid = 61820;  // and the four after it
inline constexpr gid_t kOperatorGid = 61810;
inline constexpr uid_t kOperatorUid = 61804;

// A child process of another user that opens `count` connections to a unix
// socket, sends nothing, and holds them until the object goes. Needs root.
class ConnectionsHeldAs {
 public:
  ConnectionsHeldAs(const std::string& socketPath, uid_t uid, int count);
  ~ConnectionsHeldAs();
  ConnectionsHeldAs(const ConnectionsHeldAs&) = delete;
  ConnectionsHeldAs& operator=(const ConnectionsHeldAs&) = delete;

  // How many connects succeeded; -1 when the child could not start.
  int connected() const { return connected_; }

 private:
  pid_t pid_ = -1;
  int connected_ = -1;
};

}  // namespace veltvpn::testing
