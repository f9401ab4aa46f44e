#include "base/file_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/paths.h"
#include "fs_test_support.h"
#include "platform/port.h"
#include "sim/sim_access_control.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

using files_test::PathExists;

struct TextCase {
  const char* name;
  std::string bytes;
  bool ok;
  std::u16string text;
};

constexpr std::size_t kLimit = 10485760;

std::vector<TextCase> TextCases() {
  return {
      {"Empty", "", false, u""},
      {"OnlyBlanks", " \t\r\n \r\n", false, u""},
      {"CrLfTrimmed", "\r\n \tdesktop-7q\t \r\n", true, u"desktop-7q"},
      {"InnerBlanksKept", "a b\tc", true, u"a b\tc"},
      {"OtherWhiteSpaceKept", "\vid\f", true, u"\vid\f"},
      {"BomKept", "\xEF\xBB\xBFid\r\n", true, u"\uFEFFid"},
      {"Utf8Decoded", "caf\xC3\xA9 \xF0\x9F\x94\x92", true, u"caf\u00E9 \U0001F512"},
      {"InvalidUtf8", "id\xC3(", false, u""},
      {"Overlong", "\xC0\xAF", false, u""},
      {"AtLimit", std::string(kLimit, 'a'), true, std::u16string(kLimit, u'a')},
      {"OverLimit", std::string(kLimit + 1, 'a'), false, u""},
  };
}

class ReadTextFileTrimmedCase : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadTextFileTrimmedCase, Reads) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"device_id.txt");
  testing::WriteAll(path, GetParam().bytes);
  std::u16string out = u"stale";
  EXPECT_EQ(ReadTextFileTrimmed(path, out), GetParam().ok);
  EXPECT_TRUE(out == GetParam().text) << "size " << out.size();
}

INSTANTIATE_TEST_SUITE_P(Contents, ReadTextFileTrimmedCase, ::testing::ValuesIn(TextCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ReadTextFileTrimmed, MissingFileFails) {
  testing::TempDir dir;
  std::u16string out = u"stale";
  EXPECT_FALSE(ReadTextFileTrimmed(dir.Child(u"absent.txt"), out));
  EXPECT_TRUE(out.empty());
}

TEST(WriteTextFileUtf8, WritesUtf8AndReplacesInPlace) {
  testing::TempDir dir;
  const std::u16string path = dir.Child(u"device_id.txt");
  ASSERT_TRUE(WriteTextFileUtf8(path, u"a much longer first value\r\n"));
  ASSERT_TRUE(WriteTextFileUtf8(path, u"caf\u00E9\r\n"));
  EXPECT_EQ(testing::ReadAll(path), "caf\xC3\xA9\r\n");
  EXPECT_FALSE(PathExists(path + u".tmp"));
  std::u16string back;
  EXPECT_TRUE(ReadTextFileTrimmed(path, back));
  EXPECT_EQ(back, u"caf\u00E9");
}

TEST(WriteTextFileUtf8, MissingDirectoryFails) {
  testing::TempDir dir;
  EXPECT_FALSE(WriteTextFileUtf8(dir.Child(u"no") + u"/x.txt", u"x"));
}

// Every test here sees a fresh service root whose data root does not exist yet,
// and records restrictions instead of applying them.
class DataDirTest : public ::testing::Test {
 protected:
  testing::TempServiceRoot root_;
  sim::SimAccessControl acl_;
  platform::ScopedPortOverride<platform::AccessControlPort> aclOverride_{acl_};

  const config::Paths& paths() const { return root_.paths(); }
  std::u16string Under(const std::u16string& dir, const std::u16string& name) const {
    return config::JoinPath(dir, name);
  }
};

TEST_F(DataDirTest, CreatesMissingDataRootAndRestrictsIt) {
  ASSERT_FALSE(PathExists(paths().dataRoot));
  EXPECT_TRUE(EnsureDataDir(paths().authDir));
  EXPECT_TRUE(std::filesystem::is_directory(paths().authDir));
  EXPECT_EQ(acl_.RestrictedPaths(), std::vector<std::u16string>{paths().dataRoot});
}

TEST_F(DataDirTest, ExistingDirectoryIsNotRestrictedAgain) {
  ASSERT_TRUE(EnsureDataDir(paths().authDir));
  acl_.Clear();
  EXPECT_TRUE(EnsureDataDir(paths().authDir));
  EXPECT_TRUE(EnsureDataDir(paths().dataRoot));
  EXPECT_TRUE(acl_.Calls().empty());
}

TEST_F(DataDirTest, NewDirectoryUnderARestrictedRootLeavesTheRootAlone) {
  ASSERT_TRUE(EnsureDataDir(paths().dataRoot));
  acl_.Clear();
  EXPECT_TRUE(EnsureDataDir(paths().wgDir));
  EXPECT_TRUE(std::filesystem::is_directory(paths().wgDir));
  EXPECT_TRUE(acl_.Calls().empty());
}

TEST_F(DataDirTest, OnlyTheDataRootIsCreatedAsMissingParent) {
  const std::u16string level1 = Under(paths().dataRoot, u"a");
  EXPECT_FALSE(EnsureDataDir(Under(level1, u"b")));
  EXPECT_FALSE(PathExists(level1));
  EXPECT_EQ(acl_.RestrictedPaths(), std::vector<std::u16string>{paths().dataRoot});
}

TEST_F(DataDirTest, DirectoryOutsideTheDataRootIsNotRestricted) {
  EXPECT_TRUE(EnsureDataDir(root_.dir().Child(u"elsewhere")));
  // A name that only starts like the root is not under it.
  EXPECT_TRUE(EnsureDataDir(paths().dataRoot + u"2"));
  EXPECT_TRUE(acl_.Calls().empty());
}

// A user may have made the folder before the service ever ran.
TEST_F(DataDirTest, APreExistingRootIsTakenOverBeforeAnythingGoesInIt) {
  std::filesystem::create_directories(std::filesystem::path(paths().dataRoot));
  EXPECT_TRUE(EnsureDataDir(paths().authDir));
  EXPECT_EQ(acl_.RestrictedPaths(), std::vector<std::u16string>{paths().dataRoot});

  // Opened again by someone and no longer ours to close: refused, nothing made.
  acl_.Unrestrict(paths().dataRoot);
  acl_.FailAll(true);
  testing::LogCapture log;
  EXPECT_FALSE(EnsureDataDir(paths().wgDir));
  EXPECT_FALSE(PathExists(paths().wgDir));
  EXPECT_TRUE(log.ContainsPrefix("EnsureDataDir: refusing the data folder " +
                                 WideToUtf8(paths().dataRoot)));
}

TEST_F(DataDirTest, ARootThatCannotBeRestrictedIsRefusedAndLogged) {
  testing::LogCapture log;
  acl_.FailAll(true);
  EXPECT_FALSE(EnsureDataDir(paths().authDir));
  EXPECT_FALSE(PathExists(paths().authDir));
  EXPECT_FALSE(PathExists(paths().dataRoot));
  // A root someone else made and the service cannot take over.
  std::filesystem::create_directories(std::filesystem::path(paths().dataRoot));
  EXPECT_FALSE(EnsureDataDir(paths().authDir));
  EXPECT_FALSE(PathExists(paths().authDir));
  EXPECT_EQ(log.CountStartingWith("RestrictDataDirAccess: could not fully restrict " +
                                  WideToUtf8(paths().dataRoot) + " (owner or access list not set)"),
            1U);
  EXPECT_EQ(log.CountStartingWith("EnsureDataDir: refusing the data folder"), 1U);
  acl_.FailAll(false);
  EXPECT_TRUE(EnsureDataDir(paths().authDir));
  EXPECT_EQ(log.CountStartingWith("RestrictDataDirAccess: "), 1U);
}

TEST_F(DataDirTest, EnsureParentDirForFile) {
  EXPECT_FALSE(EnsureParentDirForFile(u"device_id.txt"));
  EXPECT_FALSE(EnsureParentDirForFile(u"/device_id.txt"));
  EXPECT_FALSE(EnsureParentDirForFile(u"\\device_id.txt"));
  EXPECT_TRUE(acl_.Calls().empty());

  EXPECT_TRUE(EnsureParentDirForFile(paths().deviceIdFile));
  EXPECT_TRUE(std::filesystem::is_directory(paths().authDir));
  EXPECT_FALSE(PathExists(paths().deviceIdFile));
  EXPECT_EQ(acl_.RestrictedPaths(), std::vector<std::u16string>{paths().dataRoot});
}

TEST_F(DataDirTest, TreeWalkRestrictsEveryEntryTopDownAndSkipsLinks) {
  namespace fs = std::filesystem;
  const fs::path rootDir(paths().dataRoot);
  fs::create_directories(rootDir / "auth" / "deeper");
  fs::create_directories(rootDir / "wg");
  testing::WriteAll(rootDir / "runtime.dat", "x");
  testing::WriteAll(rootDir / "auth" / "session.dat", "x");
  const testing::TempDir outside;
  testing::WriteAll(outside.path() / "victim", "x");
  std::error_code ec;
  fs::create_directory_symlink(outside.path(), rootDir / "link", ec);
  const bool haveLink = !ec;

  RestrictDataDirAccessTree(paths().dataRoot);

  std::vector<std::u16string> got = acl_.RestrictedPaths();
  const auto J = [](const fs::path& p) { return p.u16string(); };
  std::vector<std::u16string> want = {J(rootDir),
                                      J(rootDir / "auth"),
                                      J(rootDir / "auth" / "deeper"),
                                      J(rootDir / "auth" / "session.dat"),
                                      J(rootDir / "runtime.dat"),
                                      J(rootDir / "wg")};
  std::vector<std::u16string> sortedGot = got;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sortedGot, want);
  if (haveLink) {
    EXPECT_EQ(std::count(got.begin(), got.end(), J(rootDir / "link")), 0);
  }
  // A directory is locked down before anything inside it.
  const auto pos = [&](const fs::path& p) {
    return std::find(got.begin(), got.end(), J(p)) - got.begin();
  };
  EXPECT_EQ(pos(rootDir), 0);
  EXPECT_LT(pos(rootDir / "auth"), pos(rootDir / "auth" / "session.dat"));
  EXPECT_LT(pos(rootDir / "auth"), pos(rootDir / "auth" / "deeper"));
}

// Which directory a scripted call or link stands for.
enum class Dir { kAuth, kRoot };

struct ScriptCase {
  const char* name;
  std::vector<std::uint32_t> results;
  std::vector<Dir> links;
  bool ok;
  std::vector<Dir> calls;
  bool rootRestricted;
};

// The root is made (and restricted) through the access-control port first; the
// file system's results below are those of the directory under it.
std::vector<ScriptCase> ScriptCases() {
  using D = Dir;
  return {
      {"Created", {0}, {}, true, {D::kAuth}, true},
      {"Exists", {183}, {}, true, {D::kAuth}, true},
      {"DeniedIsNotRetried", {5}, {}, false, {D::kAuth}, true},
      {"ParentMissingIsNotRetried", {3}, {}, false, {D::kAuth}, true},
      {"ExistingLink", {183}, {D::kAuth}, false, {D::kAuth}, true},
      {"ExistingUnderLinkedRoot", {183}, {D::kRoot}, false, {}, true},
      {"CreatedUnderLinkedRoot", {0}, {D::kRoot}, false, {}, true},
  };
}

class EnsureDataDirScript : public DataDirTest, public ::testing::WithParamInterface<ScriptCase> {
 protected:
  std::u16string PathOf(Dir d) const {
    return d == Dir::kAuth ? paths().authDir : paths().dataRoot;
  }
};

TEST_P(EnsureDataDirScript, FollowsTheCreationResults) {
  files_test::ScriptedDirFileSystem fs;
  fs.createResults = GetParam().results;
  for (const Dir d : GetParam().links) {
    fs.links.push_back(PathOf(d));
  }
  {
    platform::ScopedPortOverride<platform::FileSystemPort> override(fs);
    EXPECT_EQ(EnsureDataDir(paths().authDir), GetParam().ok);
  }
  std::vector<std::u16string> calls;
  for (const Dir d : GetParam().calls) {
    calls.push_back(PathOf(d));
  }
  EXPECT_EQ(fs.createCalls(), calls);
  EXPECT_EQ(acl_.RestrictedPaths(), GetParam().rootRestricted
                                        ? std::vector<std::u16string>{paths().dataRoot}
                                        : std::vector<std::u16string>{});
}

INSTANTIATE_TEST_SUITE_P(Results, EnsureDataDirScript, ::testing::ValuesIn(ScriptCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DataDirTest, TreeWalkNeverListsALinkedDirectory) {
  // A listing goes through a link, so the walk must not even list one: neither a
  // linked root nor a child that turned into a link after its parent was listed.
  const std::u16string child = config::JoinPath(paths().dataRoot, u"auth");
  struct Case {
    std::u16string link;
    std::vector<std::u16string> listed;
  };
  const Case cases[] = {{paths().dataRoot, {}}, {child, {paths().dataRoot}}};
  for (const Case& c : cases) {
    acl_.Clear();
    files_test::ScriptedDirFileSystem fs;
    fs.links = {c.link};
    fs.listed = paths().dataRoot;
    fs.entries = {platform::DirEntry{u"auth", true, false}};
    {
      platform::ScopedPortOverride<platform::FileSystemPort> override(fs);
      RestrictDataDirAccessTree(paths().dataRoot);
    }
    EXPECT_EQ(fs.listCalls(), c.listed);
  }
}

TEST_F(DataDirTest, TreeWalkOfMissingDirectoryOnlyTriesTheDirectory) {
  RestrictDataDirAccessTree(paths().dataRoot);
  EXPECT_EQ(acl_.RestrictedPaths(), std::vector<std::u16string>{paths().dataRoot});
}

}  // namespace
}  // namespace veltvpn
