// The child runner under nft: output, exit code and the deadline, with harmless
// stand-ins for nft.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "platform/filter.h"
#include "platform/linux/filter_nftables_run.h"

namespace veltvpn::testing {
namespace {

using platform::NftRunResult;
using platform::RunProgram;

// True when this process has no child left, running or unreaped.
bool NoChildren() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(RunProgramTest, FeedsStdinAndCollectsOutputAndExitCode) {
  NftRunResult result;
  const std::string input(256 * 1024, 'x');  // more than a pipe holds
  ASSERT_EQ(RunProgram("/bin/cat", {}, input, 60000, result), 0u);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, input);
  ASSERT_EQ(RunProgram("/bin/sh", {"-c", "echo oops >&2; exit 3"}, "", 60000, result), 0u);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.err, "oops\n");
  EXPECT_TRUE(NoChildren());
}

TEST(RunProgramTest, TheChildGetsTheFixedEnvironmentOnly) {
  ASSERT_EQ(setenv("BASH_ENV", "/tmp/planted.sh", 1), 0);  // NOLINT(concurrency-mt-unsafe)
  NftRunResult result;
  const std::uint32_t rc = RunProgram("/usr/bin/env", {}, "", 60000, result);
  ASSERT_EQ(unsetenv("BASH_ENV"), 0);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

struct HangCase {
  const char* title;
  std::vector<std::string> args;
  std::size_t inputSize;
};

class RunProgramHangTest : public ::testing::TestWithParam<HangCase> {};

TEST_P(RunProgramHangTest, AChildPastTheDeadlineIsKilledAndReaped) {
  NftRunResult result;
  const std::string input(GetParam().inputSize, 'x');
  EXPECT_EQ(RunProgram("/bin/sh", GetParam().args, input, 300, result), platform::kFwpTimeout);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_TRUE(NoChildren());
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, RunProgramHangTest,
    ::testing::Values(
        // Never reads its input: a blocking write would wait for ever.
        HangCase{"IgnoresALargeInput", {"-c", "exec sleep 60"}, 1024 * 1024},
        HangCase{"KeepsItsOutputOpen", {"-c", "exec sleep 60"}, 0},
        // Closes its output but does not exit.
        HangCase{"ClosesItsOutputAndLingers", {"-c", "exec >&- 2>&- <&-; exec sleep 60"}, 0}),
    [](const ::testing::TestParamInfo<HangCase>& p) { return p.param.title; });

TEST(RunProgramTest, AMissingProgramIsASpawnFailure) {
  NftRunResult result;
  EXPECT_EQ(RunProgram("/nonexistent/vvpn-ksf-nft", {}, "", 1000, result), 2u);
}

}  // namespace
}  // namespace veltvpn::testing
