// The operator group's gid is reused between connections, but an edit of the
// group file counts at once: each case runs in a child with a mount namespace
// of its own, a file of the test bound over /etc/group.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/operator_group.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {
namespace {

constexpr const char* kGroup = "vvtestops";

void WriteGroupFile(const std::filesystem::path& path, const std::string& extraLine) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "root:x:0:\n" << extraLine;
}

bool BindOverGroupFile(const std::filesystem::path& file) {
  return ::mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

// Exit codes of the child: 0 as expected, 2 no namespace, 3..5 the step that failed.
int RunInOwnMountNamespace(const std::filesystem::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return 2;
  }
  const std::filesystem::path without = dir / "without";
  const std::filesystem::path with = dir / "with";
  WriteGroupFile(without, "");
  WriteGroupFile(with, std::string(kGroup) + ":x:4321:\n");
  gid_t gid = 0;
  if (!BindOverGroupFile(without) || platform::OperatorGroupId(kGroup, gid)) {
    return 3;
  }
  // Made while the service runs: seen by the very next lookup.
  if (!BindOverGroupFile(with) || !platform::OperatorGroupId(kGroup, gid) || gid != 4321) {
    return 4;
  }
  // Removed again.
  if (::umount("/etc/group") != 0 || !BindOverGroupFile(without) ||
      platform::OperatorGroupId(kGroup, gid)) {
    return 5;
  }
  return 0;
}

TEST(OperatorGroupTest, AGroupMadeOrRemovedCountsAtTheNextLookup) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace";
  }
  const TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(RunInOwnMountNamespace(dir.path()));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " saw a stale answer";
}

}  // namespace
}  // namespace veltvpn::testing
