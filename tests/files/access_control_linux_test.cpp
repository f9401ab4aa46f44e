// The real Linux access backend, driven through the core's tree walk.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file_helpers.h"
#include "platform/fsacl.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

Owner OwnerOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A tree as an ordinary user would leave it before the service first ran.
void PlantUserTree(const fs::path& root) {
  fs::create_directories(root / "auth" / "deeper");
  testing::WriteAll(root / "auth" / "session.dat", "s");
  testing::WriteAll(root / "auth" / "deeper" / "f", "f");
  testing::WriteAll(root / "runtime.dat", "r");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 04777 : 06666), 0);
  }
  ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
}

class LinuxAccessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "changing owners needs root";
    }
  }
};

TEST_F(LinuxAccessControlTest, TreeBecomesRootOnlyAndLinksAreNotFollowed) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "data";
  PlantUserTree(root);
  const fs::path victimDir = dir.path() / "victim-dir";
  fs::create_directory(victimDir);
  testing::WriteAll(victimDir / "victim", "v");
  ASSERT_EQ(::chown(victimDir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((victimDir / "victim").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod((victimDir / "victim").c_str(), 0644), 0);
  fs::create_symlink(victimDir / "victim", root / "auth" / "file-link");
  fs::create_directory_symlink(victimDir, root / "dir-link");

  RestrictDataDirAccessTree(root.u16string());

  int checked = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) {
      continue;
    }
    const Owner o = OwnerOf(it->path());
    EXPECT_EQ(o.uid, 0U) << it->path();
    EXPECT_EQ(o.gid, 0U) << it->path();
    EXPECT_EQ(o.mode, it->is_directory() ? 0700U : 0600U) << it->path();
    ++checked;
  }
  EXPECT_EQ(checked, 5);
  const Owner rootOwner = OwnerOf(root);
  EXPECT_EQ(rootOwner.uid, 0U);
  EXPECT_EQ(rootOwner.mode, 0700U);

  const Owner victim = OwnerOf(victimDir / "victim");
  EXPECT_EQ(victim.uid, kNobody);
  EXPECT_EQ(victim.mode, 0644U);
  const Owner victimParent = OwnerOf(victimDir);
  EXPECT_EQ(victimParent.uid, kNobody);
}

TEST_F(LinuxAccessControlTest, LinkGivenDirectlyIsRefused) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "target";
  testing::WriteAll(target, "t");
  ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, dir.path() / "link");

  EXPECT_FALSE(
      platform::NativeAccessControl().RestrictToAdministrators((dir.path() / "link").u16string()));
  EXPECT_EQ(OwnerOf(target).uid, kNobody);
  EXPECT_EQ(OwnerOf(target).mode, 0644U);
}

TEST_F(LinuxAccessControlTest, OnlyRootsObjectsNobodyElseMayOpenCountAsRestricted) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    bool directory;
    mode_t mode;
    uid_t owner;
    bool restricted;
  };
  const Case cases[] = {
      {"root folder 0700", true, 0700, 0, true},  {"root folder 0750", true, 0750, 0, false},
      {"root folder 0701", true, 0701, 0, false}, {"user folder 0700", true, 0700, kNobody, false},
      {"root file 0600", false, 0600, 0, true},   {"root file 0640", false, 0640, 0, false},
  };
  platform::AccessControlPort& acl = platform::NativeAccessControl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    if (c.directory) {
      fs::create_directory(p);
    } else {
      testing::WriteAll(p, "x");
    }
    ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    EXPECT_EQ(acl.IsRestrictedToAdministrators(p.u16string()), c.restricted);
  }
  fs::create_directory_symlink(dir.path() / "root folder 0700", dir.path() / "link");
  EXPECT_FALSE(acl.IsRestrictedToAdministrators((dir.path() / "link").u16string()));
  EXPECT_FALSE(acl.IsRestrictedToAdministrators((dir.path() / "missing").u16string()));
}

TEST_F(LinuxAccessControlTest, ARestrictedDirectoryIsCreatedRootOnly) {
  testing::TempDir dir;
  platform::AccessControlPort& acl = platform::NativeAccessControl();
  const fs::path made = dir.path() / "data";
  ASSERT_EQ(acl.CreateRestrictedDirectory(made.u16string()), 0U);
  EXPECT_EQ(OwnerOf(made).mode, 0700U);
  EXPECT_TRUE(acl.IsRestrictedToAdministrators(made.u16string()));
  EXPECT_EQ(acl.CreateRestrictedDirectory(made.u16string()), 183U);
  EXPECT_EQ(acl.CreateRestrictedDirectory((dir.path() / "no" / "data").u16string()), 3U);
}

// A folder a user made where the data root goes is taken over before use.
TEST_F(LinuxAccessControlTest, AUsersDataRootIsTakenOverBeforeUse) {
  testing::TempServiceRoot service;
  const fs::path root(service.paths().dataRoot);
  fs::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  EXPECT_TRUE(EnsureDataDir(service.paths().authDir));
  EXPECT_EQ(OwnerOf(root).uid, 0U);
  EXPECT_EQ(OwnerOf(root).mode, 0700U);
}

TEST(LinuxFileSystem, DirectoriesAndFilesAreCreatedOwnerOnly) {
  testing::TempDir dir;
  const std::u16string sub = dir.Child(u"sub");
  ASSERT_TRUE(EnsureDataDir(sub));
  ASSERT_TRUE(WriteTextFileUtf8(sub + u"/f.txt", u"x"));
  EXPECT_EQ(OwnerOf(fs::path(sub)).mode, 0700U);
  EXPECT_EQ(OwnerOf(fs::path(sub) / "f.txt").mode, 0600U);
}

}  // namespace
}  // namespace veltvpn

#endif
