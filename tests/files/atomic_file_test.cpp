#include "base/atomic_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fs_test_support.h"
#include "platform/port.h"
#include "support/host_system.h"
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
  bool failCreate;
  bool failWrite;
  bool failReplace;
};

class AtomicWriteFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AtomicWriteFault, OldContentStaysAndTempIsRemoved) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"wg_client_publickey.txt");
  testing::WriteAll(path, "old key\r\n");
  files_test::FaultyFileSystem fs;
  fs.failCreate = GetParam().failCreate;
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
                         ::testing::Values(FaultCase{"Create", true, false, false},
                                           FaultCase{"Write", false, true, false},
                                           FaultCase{"Rename", false, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Login's key rotation and the worker's bootstrap may replace the same file at
// once: neither may empty or remove the other's temp file.
TEST(AtomicWriteFile, ConcurrentWritersOfOnePathStayWhole) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine has no POSIX-semantics rename: a reader that keeps the file open "
                    "blocks every replace, and this reader reads without pause";
  }
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"wg_client_publickey.txt");
  const std::string contents[] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
  ASSERT_TRUE(AtomicWriteFile(path, contents[0]));
  constexpr int kRounds = 300;
  std::atomic<int> writersLeft{2};
  std::atomic<int> failedWrites{0};
  std::vector<std::thread> writers;
  for (const std::string& content : contents) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < kRounds; ++i) {
        if (!AtomicWriteFile(path, content)) {
          failedWrites.fetch_add(1);
        }
      }
      writersLeft.fetch_sub(1);
    });
  }
  int badReads = 0;
  std::string out;
  for (int i = 0; i < 100000 && writersLeft.load() > 0; ++i) {
    if (!ReadFileBytes(path, out) || (out != contents[0] && out != contents[1])) {
      ++badReads;
    }
  }
  for (std::thread& t : writers) {
    t.join();
  }
  EXPECT_EQ(failedWrites.load(), 0);
  EXPECT_EQ(badReads, 0);
  ASSERT_TRUE(ReadFileBytes(path, out));
  EXPECT_TRUE(out == contents[0] || out == contents[1]);
  EXPECT_FALSE(PathExists(path + u".tmp"));
}

// The GUI polls files the service replaces. A reader holding the target open
// must not make the write fail, and sees the old or the new content whole.
TEST(AtomicWriteFile, ReplacesWhileAReaderHoldsTheTarget) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"session.dat");
  const std::string oldContent(8 * 1024, 'o');
  const std::string newContent(12 * 1024, 'n');
  ASSERT_TRUE(AtomicWriteFile(path, oldContent));

  // Where the system can replace a file that is open, the reader keeps it open
  // throughout; elsewhere (Wine) it lets go shortly, as a poll does, and the
  // write's retry has to outlast it.
  testing::HeldReader reader(path);
  ASSERT_TRUE(reader.open());
  std::string seen;
  std::thread pollEnds([&] {
    if (testing::RunningUnderWine()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = reader.ReadAll();
      reader.Close();
    }
  });
  EXPECT_TRUE(AtomicWriteFile(path, newContent));
  pollEnds.join();
  if (reader.open()) {
    seen = reader.ReadAll();
  }
  EXPECT_TRUE(seen == oldContent || seen == newContent) << "reader saw " << seen.size() << " bytes";
  reader.Close();
  EXPECT_EQ(testing::ReadAll(path), newContent);
  EXPECT_FALSE(PathExists(path + u".tmp"));
}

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
