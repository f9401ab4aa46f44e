#include "base/protected_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs_test_support.h"
#include "platform/port.h"
#include "sim/sim_access_control.h"
#include "support/host_system.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

class ProtectedFileTest : public ::testing::Test {
 protected:
  testing::TempServiceRoot root_;
  sim::SimAccessControl acl_;
  // Declared after `acl_`, so the override is destroyed first and the port never refers to a dead
  // object.
  platform::ScopedPortOverride<platform::AccessControlPort> aclOverride_{acl_};

  std::u16string Session() const { return root_.paths().sessionFile; }
};

TEST_F(ProtectedFileTest, RoundTripsWithAndWithoutDescription) {
  // The length is given because the text holds a NUL, at which a plain literal would end. With the
  // 0xFF byte it also shows that content is handled as bytes, not as valid UTF-8.
  const std::string plain("{\"access_token\":\"a\0b\xff\",\"expires_at\":1}", 38);
  ASSERT_TRUE(ProtectToFile(Session(), plain));
  ASSERT_TRUE(ProtectToFile(root_.paths().splitTunnelListFile, plain, u"VELTVPN runtime"));

  const std::string blob = testing::ReadAll(Session());
  EXPECT_EQ(blob.find("access_token"), std::string::npos) << "stored in the clear";

  std::string out;
  ASSERT_TRUE(UnprotectFromFile(Session(), out));
  EXPECT_EQ(out, plain);
  ASSERT_TRUE(UnprotectFromFile(root_.paths().splitTunnelListFile, out, u"VELTVPN runtime"));
  EXPECT_EQ(out, plain);
}

// A blob is bound to its file by its description: one protected file copied over
// another does not read there.
TEST_F(ProtectedFileTest, ABlobMadeForAnotherFileIsRefused) {
  const std::u16string list = root_.paths().splitTunnelListFile;
  ASSERT_TRUE(ProtectToFile(Session(), "session text"));
  ASSERT_TRUE(ProtectToFile(list, "list text", u"VELTVPN runtime"));
  std::string out = "stale";
  EXPECT_FALSE(UnprotectFromFile(list, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(UnprotectFromFile(Session(), out, u"VELTVPN runtime"));
  // Differs from the right description in its last letter only, so a comparison of length or
  // prefix would not be enough.
  EXPECT_FALSE(UnprotectFromFile(list, out, u"VELTVPN runtimf"));

  // Both files are made under the same root, so what differs is the description: the copied blob
  // has one and this read passes none.
  testing::WriteAll(std::filesystem::path(Session()),
                    testing::ReadAll(std::filesystem::path(list)));
  EXPECT_FALSE(UnprotectFromFile(Session(), out));
  EXPECT_EQ(out, "");
}

TEST_F(ProtectedFileTest, CreatesParentDirectoryUnderTheDataRoot) {
  ASSERT_TRUE(ProtectToFile(Session(), "x"));
  // The list must hold the data root and nothing else.
  EXPECT_EQ(acl_.RestrictedPaths(), std::vector<std::u16string>{root_.paths().dataRoot});
}

TEST_F(ProtectedFileTest, EmptyPlaintextRoundTrips) {
  ASSERT_TRUE(ProtectToFile(Session(), ""));
  std::string out = "stale";
  // Success and failure both leave `out` empty here, so only the return value tells an empty file
  // content from an error.
  EXPECT_TRUE(UnprotectFromFile(Session(), out));
  EXPECT_TRUE(out.empty());
}

// The second text is shorter, so bytes left over from the first would show.
TEST_F(ProtectedFileTest, ReplacesAnEarlierBlob) {
  ASSERT_TRUE(ProtectToFile(Session(), "first and rather long content"));
  ASSERT_TRUE(ProtectToFile(Session(), "second"));
  std::string out;
  ASSERT_TRUE(UnprotectFromFile(Session(), out));
  EXPECT_EQ(out, "second");
}

// A write that stops half-way (a crash, a full disk) must leave the earlier blob.
TEST_F(ProtectedFileTest, FailedWriteKeepsTheEarlierBlob) {
  ASSERT_TRUE(ProtectToFile(Session(), "first"));
  const std::string blob = testing::ReadAll(Session());
  files_test::FaultyFileSystem fs;
  // The port writes half of the bytes and then reports failure, but still deletes for real, so
  // ProtectToFile can clean up after itself.
  fs.failWrite = true;
  {
    platform::ScopedPortOverride<platform::FileSystemPort> override(fs);
    EXPECT_FALSE(ProtectToFile(Session(), "second, a longer value"));
  }
  EXPECT_EQ(testing::ReadAll(Session()), blob);
  // The half-written bytes went to the temp path beside the session file, and that file must be
  // gone too.
  EXPECT_FALSE(files_test::PathExists(Session() + u".tmp"));
  std::string out;
  ASSERT_TRUE(UnprotectFromFile(Session(), out));
  EXPECT_EQ(out, "first");
}

TEST_F(ProtectedFileTest, FileThatIsNotABlobFails) {
  const testing::TempDir& dir = root_.dir();
  testing::WriteAll(dir.Child(u"empty"), "");
  testing::WriteAll(dir.Child(u"clear"), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n");
  // A missing file, an empty one and one with plain text must all fail in the same way and clear
  // the old output.
  for (const std::u16string& path :
       {dir.Child(u"missing"), dir.Child(u"empty"), dir.Child(u"clear")}) {
    std::string out = "stale";
    EXPECT_FALSE(UnprotectFromFile(path, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(ProtectedFileTest, AnyTruncationFails) {
  ASSERT_TRUE(ProtectToFile(Session(), "device-id-1", u"VELTVPN runtime"));
  const std::string blob = testing::ReadAll(Session());
  const std::u16string copy = root_.dir().Child(u"copy");
  std::string out;
  for (std::size_t len = 1; len < blob.size(); ++len) {
    testing::WriteAll(copy, blob.substr(0, len));
    EXPECT_FALSE(UnprotectFromFile(copy, out)) << "truncated to " << len;
  }
}

TEST_F(ProtectedFileTest, AnyFlippedByteOrTrailingByteFails) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's CryptUnprotectData accepts many flipped bits and a trailing byte; "
                    "Windows authenticates the whole blob";
  }
  ASSERT_TRUE(ProtectToFile(Session(), "device-id-1", u"VELTVPN runtime"));
  const std::string blob = testing::ReadAll(Session());
  const std::u16string copy = root_.dir().Child(u"copy");
  std::string out;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    testing::WriteAll(copy, bad);
    EXPECT_FALSE(UnprotectFromFile(copy, out)) << "flipped byte " << i;
    EXPECT_TRUE(out.empty());
  }
  testing::WriteAll(copy, blob + "x");
  EXPECT_FALSE(UnprotectFromFile(copy, out)) << "trailing byte";
}

}  // namespace
}  // namespace veltvpn
