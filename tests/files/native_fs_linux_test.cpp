// The Linux file backend with links, FIFOs and old modes where files are expected.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/file_helpers.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class NativeFileLinks : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  const fs::path victim_ = dir_.path() / "victim";
  const fs::path target_ = dir_.path() / "wg_client_privatekey.txt";

  void SetUp() override { testing::WriteAll(victim_, "victim\n"); }
  std::u16string Target() const { return target_.u16string(); }
};

// The secret must not reach the link's target, and the link is not renamed into
// place; the link itself is not ours to remove.
TEST_F(NativeFileLinks, LinkAtTheTempPathFailsTheWrite) {
  testing::WriteAll(target_, "old\r\n");
  fs::create_symlink(victim_, dir_.path() / "wg_client_privatekey.txt.tmp");
  EXPECT_FALSE(AtomicWriteFile(Target(), "secret\r\n"));
  EXPECT_EQ(testing::ReadAll(victim_), "victim\n");
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(testing::ReadAll(target_), "old\r\n");
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "wg_client_privatekey.txt.tmp"));
}

// The rename replaces the link itself; its target keeps its content.
TEST_F(NativeFileLinks, LinkAtTheTargetIsReplaced) {
  fs::create_symlink(victim_, target_);
  ASSERT_TRUE(AtomicWriteFile(Target(), "secret\r\n"));
  EXPECT_EQ(testing::ReadAll(victim_), "victim\n");
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(testing::ReadAll(target_), "secret\r\n");
  EXPECT_EQ(ModeOf(target_), 0600U);
}

TEST_F(NativeFileLinks, InPlaceWriteRefusesALink) {
  fs::create_symlink(victim_, target_);
  EXPECT_FALSE(WriteTextFileUtf8(Target(), u"secret\r\n"));
  EXPECT_EQ(testing::ReadAll(victim_), "victim\n");
  EXPECT_TRUE(fs::is_symlink(target_));
}

TEST_F(NativeFileLinks, ReadsDoNotFollowALink) {
  fs::create_symlink(victim_, target_);
  std::string out = "stale";
  EXPECT_FALSE(ReadFileBytes(Target(), out));
  EXPECT_TRUE(out.empty());
  std::u16string text;
  EXPECT_FALSE(ReadTextFileTrimmed(Target(), text));
}

TEST_F(NativeFileLinks, ListingDoesNotFollowALink) {
  fs::create_directory(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  std::vector<platform::DirEntry> entries;
  EXPECT_FALSE(
      platform::NativeFileSystem().ListDirectory((dir_.path() / "link").u16string(), entries));
  EXPECT_TRUE(entries.empty());
}

// Without a writer, opening a FIFO for reading would wait for one forever.
TEST_F(NativeFileLinks, FifoIsNotReadAndNotWritten) {
  ASSERT_EQ(::mkfifo(target_.c_str(), 0600), 0);
  std::string out;
  EXPECT_FALSE(ReadFileBytes(Target(), out));
  EXPECT_FALSE(WriteTextFileUtf8(Target(), u"x"));
  EXPECT_TRUE(fs::is_fifo(target_));
}

TEST_F(NativeFileLinks, ExistingFilesGetTheOwnerOnlyMode) {
  testing::WriteAll(target_, "old\r\n");
  ASSERT_EQ(::chmod(target_.c_str(), 0644), 0);
  ASSERT_TRUE(WriteTextFileUtf8(Target(), u"new\r\n"));
  EXPECT_EQ(ModeOf(target_), 0600U);
  EXPECT_EQ(testing::ReadAll(target_), "new\r\n");

  // A temp file left behind with a wider mode does not pass it on.
  const fs::path temp = dir_.path() / "wg_client_privatekey.txt.tmp";
  testing::WriteAll(temp, "left over");
  ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
  ASSERT_TRUE(AtomicWriteFile(Target(), "newer\r\n"));
  EXPECT_EQ(ModeOf(target_), 0600U);
  EXPECT_EQ(testing::ReadAll(target_), "newer\r\n");
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace veltvpn

#endif
