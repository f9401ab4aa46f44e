#include "provisioning/atomic_file.h"

#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "platform/port.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

using files_test::PathExists;

TEST(AtomicWriteFile, CreatesAndReplacesWholeFile) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"wg.conf");
  ASSERT_TRUE(AtomicWriteFile(path, "first version, longer\r\n"));
  EXPECT_EQ(testing::ReadAll(path), "first version, longer\r\n");
  ASSERT_TRUE(AtomicWriteFile(path, std::string("v2\0x", 4)));
  EXPECT_EQ(testing::ReadAll(path), std::string("v2\0x", 4));
  EXPECT_FALSE(PathExists(path + u".tmp"));
}

TEST(AtomicWriteFile, MissingDirectoryFailsWithoutLeftovers) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"missing") + u"/wg.conf";
  EXPECT_FALSE(AtomicWriteFile(path, "data"));
  EXPECT_FALSE(PathExists(path));
  EXPECT_FALSE(PathExists(path + u".tmp"));
}

struct FaultCase {
  const char* name;
  bool failWrite;
  bool failReplace;
};

class AtomicWriteFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AtomicWriteFault, OldContentStaysAndTempIsRemoved) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"wg_client_publickey.txt");
  testing::WriteAll(path, "old key\r\n");
  files_test::FaultyFileSystem fs;
  fs.failWrite = GetParam().failWrite;
  fs.failReplace = GetParam().failReplace;
  {
    platform::ScopedPortOverride<platform::FileSystemPort> override(fs);
    EXPECT_FALSE(AtomicWriteFile(path, "a new key that is longer than the old one\r\n"));
  }
  EXPECT_EQ(testing::ReadAll(path), "old key\r\n");
  EXPECT_FALSE(PathExists(path + u".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Faults, AtomicWriteFault,
                         ::testing::Values(FaultCase{"Write", true, false},
                                           FaultCase{"Rename", false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReadFileBytes, MissingEmptyAndBinary) {
  testing::TempDir dir;
  std::string out = "stale";
  EXPECT_FALSE(ReadFileBytes(dir.Child(u"nope"), out));
  EXPECT_TRUE(out.empty());

  testing::WriteAll(dir.Child(u"empty"), "");
  out = "stale";
  EXPECT_TRUE(ReadFileBytes(dir.Child(u"empty"), out));
  EXPECT_TRUE(out.empty());

  const std::string binary("\x00\xff\r\n\x80", 5);
  testing::WriteAll(dir.Child(u"bin"), binary);
  EXPECT_TRUE(ReadFileBytes(dir.Child(u"bin"), out));
  EXPECT_EQ(out, binary);
}

TEST(ReadFileBytes, DirectoryIsNotAFile) {
  testing::TempDir dir;
  std::string out;
  EXPECT_FALSE(ReadFileBytes(dir.u16(), out));
}

}  // namespace
}  // namespace veltvpn
