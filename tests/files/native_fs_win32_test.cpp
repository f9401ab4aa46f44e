// The Windows file backend with symbolic links where files and folders are expected.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/file_helpers.h"
#include "platform/fs.h"
#include "platform/fsacl.h"
#include "support/host_system.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;

// Each test puts a link or a file at `target_` and checks that `victim_` keeps its known content.
// `dir_` must stay declared first, since the two paths are built from it.
class NativeFileReparsePoints : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const fs::path victim_ = dir_.path() / "victim";
  const fs::path target_ = dir_.path() / "wg_client_privatekey.txt";

  void SetUp() override { testing::WriteAll(victim_, "victim\n"); }
  std::u16string Target() const { return target_.u16string(); }

  // Creating links needs a right that not every account holds.
  bool Link(const fs::path& to, const fs::path& at, bool directory) {
    std::error_code ec;
    // Windows keeps file links and directory links apart, so the flag has to match what the link
    // points to.
    if (directory) {
      fs::create_directory_symlink(to, at, ec);
    } else {
      fs::create_symlink(to, at, ec);
    }
    return !ec;
  }
};

TEST_F(NativeFileReparsePoints, FilesBehindALinkAreNeitherReadNorWritten) {
  if (!Link(victim_, target_, false)) {
    GTEST_SKIP() << "no right to create symbolic links";
  }
  std::string out = "stale";
  // The limit is far above the victim's 7 bytes, so size cannot be the reason for the failure.
  EXPECT_FALSE(platform::NativeFileSystem().ReadWholeFile(Target(), 1024, out));
  EXPECT_TRUE(out.empty());
  std::u16string text;
  EXPECT_FALSE(ReadTextFileTrimmed(Target(), text));
  EXPECT_FALSE(WriteTextFileUtf8(Target(), u"secret\r\n"));
  EXPECT_EQ(testing::ReadAll(victim_), "victim\n");
  EXPECT_TRUE(fs::is_symlink(target_));
}

TEST_F(NativeFileReparsePoints, ListingDoesNotFollowALink) {
  fs::create_directory(dir_.path() / "real");
  // Gives the real directory an entry, so a listing that followed the link would not come back
  // empty.
  testing::WriteAll(dir_.path() / "real" / "inside", "x");
  if (!Link(dir_.path() / "real", dir_.path() / "link", true)) {
    GTEST_SKIP() << "no right to create symbolic links";
  }
  std::vector<platform::DirEntry> entries;
  EXPECT_FALSE(
      platform::NativeFileSystem().ListDirectory((dir_.path() / "link").u16string(), entries));
  EXPECT_TRUE(entries.empty());
  // The same call succeeds on the real path, so the link alone made it fail above. The single
  // entry also shows that "." and ".." are left out.
  EXPECT_TRUE(
      platform::NativeFileSystem().ListDirectory((dir_.path() / "real").u16string(), entries));
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(NativeFileReparsePoints, PlainFilesStillReadAndRewrite) {
  // The old content has 27 bytes and the new one 5, so a rewrite that did not truncate would leave
  // a tail.
  testing::WriteAll(target_, "a much longer old content\r\n");
  ASSERT_TRUE(WriteTextFileUtf8(Target(), u"new\r\n"));
  EXPECT_EQ(testing::ReadAll(target_), "new\r\n");
  std::u16string text;
  EXPECT_TRUE(ReadTextFileTrimmed(Target(), text));
  EXPECT_EQ(text, u"new");
}

// The data root is made with its protected access list from the start, and a
// folder with an inherited one does not count as restricted until it is taken over.
TEST(NativeAccessControl, RestrictedDirectoriesAndTheirCheck) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine keeps no owner or access list on files";
  }
  const testing::TempDir dir;
  platform::AccessControlPort& acl = platform::NativeAccessControl();
  const std::u16string made = dir.Child(u"made");
  ASSERT_EQ(acl.CreateRestrictedDirectory(made), 0U);
  EXPECT_TRUE(acl.IsRestrictedToAdministrators(made));
  EXPECT_EQ(acl.CreateRestrictedDirectory(made), platform::kErrorAlreadyExists);

  const std::u16string plain = dir.Child(u"plain");
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(plain)));
  EXPECT_FALSE(acl.IsRestrictedToAdministrators(plain));
  EXPECT_TRUE(acl.RestrictToAdministrators(plain));
  EXPECT_TRUE(acl.IsRestrictedToAdministrators(plain));
  EXPECT_FALSE(acl.IsRestrictedToAdministrators(dir.Child(u"missing")));
}

}  // namespace
}  // namespace veltvpn

#endif
