// Breadcrumbs and the service log refuse places an ordinary user could have
// prepared: a folder of someone else, a link at the folder or at the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/breadcrumbs.h"
#include "base/log.h"
#include "platform/service_host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace veltvpn::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class DiagFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to hand a folder to another user";
    }
  }
  TempDir dir_;
};

TEST_F(DiagFilesTest, BreadcrumbsGoOnlyIntoARootFolderWithoutLinks) {
  const fs::path stage = dir_.path() / "stage";
  const fs::path victim = dir_.path() / "victim.txt";
  WriteAll(victim, "keep");
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // the stage path as the service is given it
    bool written;
  };
  const Case cases[] = {
      {"root's folder",
       [&] {
         fs::create_directories(stage);
         return fs::path{stage};
       },
       true},
      {"root's folder, name with a trailing separator",
       [&] {
         fs::create_directories(stage);
         return fs::path(stage.string() + "/");
       },
       true},
      {"missing folder", [&] { return fs::path{stage}; }, false},
      {"folder of another user",
       [&] {
         fs::create_directories(stage);
         EXPECT_EQ(::chown(stage.c_str(), kNobody, kNobody), 0);
         return fs::path{stage};
       },
       false},
      {"root's folder that anyone may write to",
       [&] {
         fs::create_directories(stage);
         EXPECT_EQ(::chmod(stage.c_str(), 01777), 0);
         return fs::path{stage};
       },
       false},
      {"root's folder that its group may write to",
       [&] {
         fs::create_directories(stage);
         EXPECT_EQ(::chmod(stage.c_str(), 0770), 0);
         return fs::path{stage};
       },
       false},
      {"link to root's folder",
       [&] {
         fs::create_directories(dir_.path() / "real");
         fs::create_directory_symlink(dir_.path() / "real", stage);
         return fs::path(stage.string() + "/");
       },
       false},
      {"link at the file",
       [&] {
         fs::create_directories(stage);
         fs::create_symlink(victim, stage / "01-wmain-enter.txt");
         return fs::path{stage};
       },
       false},
  };
  platform::DiagnosticFilePort& files = platform::NativeDiagnosticFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path given = c.prepare();
    const bool wrote = files.WriteInTrustedDirectory(given.u16string(), u"01-wmain-enter.txt",
                                                     Utf16LeBytes(u"entered wmain\r\n"));
    EXPECT_EQ(wrote, c.written);
    if (c.written) {
      EXPECT_EQ(ReadAll(stage / "01-wmain-enter.txt"), Utf16LeBytes(u"entered wmain\r\n"));
    }
    EXPECT_EQ(ReadAll(victim), "keep");
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    fs::remove(stage, ignored);
    fs::remove_all(dir_.path() / "real", ignored);
  }
}

TEST_F(DiagFilesTest, MarkersReplaceTheFileButNeverFollowALink) {
  const fs::path marker = dir_.path() / "step1.txt";
  EXPECT_TRUE(WriteDebugMarkerFile(marker.u16string(), u"in try\n"));
  EXPECT_TRUE(WriteDebugMarkerFile(marker.u16string(), u"in\n"));
  EXPECT_EQ(ReadAll(marker), Utf16LeBytes(u"in\n"));
  const fs::path victim = dir_.path() / "victim.txt";
  WriteAll(victim, "keep");
  fs::remove(marker);
  fs::create_symlink(victim, marker);
  EXPECT_FALSE(WriteDebugMarkerFile(marker.u16string(), u"in try\n"));
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_FALSE(WriteDebugMarkerFile((dir_.path() / "missing" / "x.txt").u16string(), u"x"));
}

TEST_F(DiagFilesTest, LogFolderIsPrivateAndPlantedPlacesGetNoLines) {
  LogCapture log;
  Log(u"first line");
  ASSERT_TRUE(log.Contains("first line"));
  struct stat st {};
  ASSERT_EQ(::stat(log.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link planted at the file.
  const fs::path victim = dir_.path() / "victim.txt";
  WriteAll(victim, "keep");
  fs::remove(log.file());
  fs::create_symlink(victim, log.file());
  Log(u"through the link");
  EXPECT_EQ(ReadAll(victim), "keep");

  // The folder made by somebody else before the service.
  fs::remove(log.file());
  ASSERT_EQ(::chown(log.folder().c_str(), kNobody, kNobody), 0);
  Log(u"into a foreign folder");
  EXPECT_FALSE(fs::exists(log.file()));
  ASSERT_EQ(::chown(log.folder().c_str(), 0, 0), 0);
  Log(u"back in a root folder");
  EXPECT_TRUE(log.Contains("back in a root folder"));
}

}  // namespace
}  // namespace veltvpn::testing
