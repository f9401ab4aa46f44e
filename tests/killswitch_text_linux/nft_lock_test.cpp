// The lock that keeps processes applying the kill switch apart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/filter.h"
#include "platform/linux/filter_nftables_lock.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {
namespace {

using platform::NftFileLock;

// Contention is tried twice while first holds the file: from another open in this process and from
// a forked child. The final Acquire on second then shows that a timed-out attempt leaves the
// object usable and the file free once first lets go.
TEST(NftFileLockTest, OneHolderAtATimeAcrossDescriptorsAndProcesses) {
  const TempDir dir;
  const std::string path = (dir.path() / "nft.lock").string();
  NftFileLock first;
  ASSERT_EQ(first.Acquire(path, 0), platform::kFwpSuccess);
  EXPECT_TRUE(first.Held());
  NftFileLock second;
  EXPECT_EQ(second.Acquire(path, 20), platform::kFwpTimeout) << "another open of the same file";
  EXPECT_FALSE(second.Held());

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NftFileLock other;
    // _exit skips destructors and exit handlers, so the child does not tear down its copies of the
    // parent's objects, such as the TempDir. Its verdict travels back as the exit code.
    _exit(other.Acquire(path, 20) == platform::kFwpTimeout ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process waits too";

  first.Release();
  EXPECT_EQ(second.Acquire(path, 0), platform::kFwpSuccess);
}

TEST(NftFileLockTest, ALinkOrAFileOfAnotherOwnerIsRefused) {
  const TempDir dir;
  const std::filesystem::path target = dir.path() / "target";
  std::ofstream(target).put('x');
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_symlink(target, link);
  NftFileLock lock;
  EXPECT_EQ(lock.Acquire(link.string(), 0), 5u);
  EXPECT_FALSE(lock.Held());

  // Giving a file to another user takes root, so this half is skipped for everyone else.
  if (geteuid() == 0) {
    const std::filesystem::path foreign = dir.path() / "foreign";
    std::ofstream(foreign).put('x');
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(lock.Acquire(foreign.string(), 0), 5u) << "a lock someone else could hold";
  }
  // A missing parent directory has a status of its own; Acquire is not expected to create it.
  EXPECT_EQ(lock.Acquire((dir.path() / "missing" / "nft.lock").string(), 0),
            platform::kFwpPathNotFound);
}

}  // namespace
}  // namespace veltvpn::testing
