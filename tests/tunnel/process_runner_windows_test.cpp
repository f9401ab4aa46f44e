// The Windows process runner with real child processes (run under Windows or
// Wine); nothing to run in other builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process_info.h"
#include "tunnel/process_runner.h"

namespace veltvpn::testing {
namespace {

#ifdef _WIN32

constexpr const char16_t* kCmd = u"C:\\windows\\system32\\cmd.exe";

TEST(ProcessRunnerWindows, ExitCodeAndBothOutputs) {
  std::uint32_t code = 0;
  std::u16string out;
  std::u16string err;
  ASSERT_TRUE(RunProcessCaptured(kCmd, u"/c echo out& echo err 1>&2& exit /b 3", code, out, err));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(out, u"out\r\n");
  EXPECT_EQ(err, u"err \r\n");
}

TEST(ProcessRunnerWindows, AMissingProgramIsNotLaunched) {
  std::uint32_t code = 5;
  std::u16string out = u"x";
  std::u16string err = u"y";
  EXPECT_FALSE(RunProcessCaptured(u"C:\\nonexistent\\vv7-tool.exe", u"a", code, out, err));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(err.empty());
}

// This program plays the child: selected alone by its filter, it writes a
// mebibyte to stderr before anything reaches stdout, then ends at once.
TEST(ProcessRunnerWindowsChild, WritesStderrBeforeStdout) {
  if (GTEST_FLAG_GET(filter) != "ProcessRunnerWindowsChild.*") {
    GTEST_SKIP() << "plays the child of ALargeStderrBeforeStdoutClosesDoesNotHang only";
  }
  const std::string chunk(1024, 'e');
  for (int i = 0; i < 1024; ++i) {
    (void)std::fwrite(chunk.data(), 1, chunk.size(), stderr);
  }
  (void)std::fflush(stderr);
  (void)std::fputs("CHILD-DONE", stdout);
  (void)std::fflush(stdout);
  std::_Exit(0);
}

TEST(ProcessRunnerWindows, ALargeStderrBeforeStdoutClosesDoesNotHang) {
  std::u16string self;
  ASSERT_TRUE(platform::ProcessInfo().ExecutablePath(self));
  std::uint32_t code = 1;
  std::u16string out;
  std::u16string err;
  ASSERT_TRUE(
      RunProcessCaptured(self, u"--gtest_filter=ProcessRunnerWindowsChild.*", code, out, err));
  EXPECT_EQ(code, 0u);
  EXPECT_NE(out.find(u"CHILD-DONE"), std::u16string::npos);
  EXPECT_GE(err.size(), 1048576u);
}

#endif

}  // namespace
}  // namespace veltvpn::testing
