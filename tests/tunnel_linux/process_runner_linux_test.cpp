// The process runner with real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tunnel/process_runner.h"

namespace veltvpn {
namespace {

// Runs small programs through RunProcessCaptured and compares the launch result, exit code and
// decoded output with what the child is known to produce. Tests that need a script go through
// Shell, which returns a ChildRun; the others call the runner directly to control the program, the
// raw argument string or the initial output values.
struct ChildRun {
  bool launched = false;
  // No script here exits with 99, so a runner that never sets the code is noticed.
  std::uint32_t exitCode = 99;
  std::u16string out;
  std::u16string err;
};

// The double quotes make the script one argument of sh -c, so a script must not contain double
// quotes itself; the ones here use single quotes.
ChildRun Shell(const std::u16string& script) {
  ChildRun r;
  r.launched = RunProcessCaptured(u"/bin/sh", u"-c \"" + script + u"\"", r.exitCode, r.out, r.err);
  return r;
}

TEST(ProcessRunnerLinux, ExitCodesAndBothOutputs) {
  struct Case {
    std::u16string script;
    std::uint32_t exitCode;
    std::u16string out;
    std::u16string err;
  };
  // Output is decoded as UTF-8: octal 303 251 is C3 A9, which gives U+00E9, while a byte that is
  // not valid UTF-8 becomes U+FFFD. A child killed by a signal reports 128 plus its number, here
  // 137.
  const std::vector<Case> cases = {
      {u"printf 'a\\tb\\r\\n'", 0, u"a\tb\r\n", u""},
      {u"printf out; printf err >&2; exit 3", 3, u"out", u"err"},
      {u"exit 255", 255, u"", u""},
      {u"printf '\\303\\251\\342\\202\\254'", 0, u"\u00E9\u20AC", u""},
      {u"printf 'a\\377b'; printf '\\300' >&2", 0, u"a\uFFFDb", u"\uFFFD"},
      {u"kill -9 $$", 128 + 9, u"", u""},
  };
  for (const Case& c : cases) {
    const ChildRun r = Shell(c.script);
    SCOPED_TRACE(std::string(c.script.begin(), c.script.end()));
    EXPECT_TRUE(r.launched);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ProcessRunnerLinux, ArgumentsArriveAsTheWindowsRulesSplitThem) {
  std::uint32_t code = 1;
  std::u16string out;
  std::u16string err;
  // Three backslashes before a quote give one backslash and a literal quote. printf repeats its
  // format for each argument, so the brackets show the splits, the empty argument included.
  ASSERT_TRUE(
      RunProcessCaptured(u"/usr/bin/printf", u"\"[%s]\" \"a b\" c\\\\\\\"d \"\"", code, out, err));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out, u"[a b][c\\\"d][]");
}

TEST(ProcessRunnerLinux, AMebibyteOnStderrBeforeStdoutClosesDoesNotHang) {
  // A mebibyte is more than a pipe holds by default. Reading stdout to its end first would leave
  // the child blocked on stderr and both sides waiting.
  const ChildRun r = Shell(u"head -c 1048576 /dev/zero >&2; printf done");
  ASSERT_TRUE(r.launched);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(r.out, u"done");
  EXPECT_EQ(r.err.size(), 1048576u);
  EXPECT_TRUE(r.err == std::u16string(1048576, u'\0'));  // not printed when it differs
}

// Children run as root: nothing of this process's environment may steer them
// (a BASH_ENV that a shell sources, a locale, a search path of the caller's).
TEST(ProcessRunnerLinux, ChildrenGetTheFixedEnvironmentOnly) {
  const char* const before = getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string path = before != nullptr ? before : "/usr/bin:/bin";
  ASSERT_EQ(setenv("BASH_ENV", "/tmp/planted.sh", 1), 0);         // NOLINT(concurrency-mt-unsafe)
  ASSERT_EQ(setenv("PATH", "/tmp/planted:/usr/bin:/bin", 1), 0);  // NOLINT(concurrency-mt-unsafe)
  std::uint32_t code = 1;
  std::u16string out;
  std::u16string err;
  const bool ran = RunProcessCaptured(u"/usr/bin/env", u"", code, out, err);
  // Restored before ran is asserted, since a fatal assertion returns at once and would leave the
  // planted values to later tests.
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);  // NOLINT(concurrency-mt-unsafe)
  ASSERT_EQ(unsetenv("BASH_ENV"), 0);             // NOLINT(concurrency-mt-unsafe)
  ASSERT_TRUE(ran);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out, u"PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(ProcessRunnerLinux, AMissingProgramIsNotLaunched) {
  for (const std::u16string& program : {std::u16string(u"/nonexistent/vv7-tool"),
                                        std::u16string(u"/etc/hostname"), std::u16string(u"")}) {
    // A failed launch must reset all three outputs. The code is then 0, so only the return value
    // tells it from success.
    std::uint32_t code = 7;
    std::u16string out = u"x";
    std::u16string err = u"y";
    EXPECT_FALSE(RunProcessCaptured(program, u"arg", code, out, err));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(err.empty());
  }
}

TEST(ProcessRunnerLinux, OnlyTheStandardDescriptorsReachTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): the point
  // Below 3 it would be a standard descriptor, which the child does get.
  ASSERT_GE(fd, 3);
  std::string digits = std::to_string(fd);
  const ChildRun r =
      Shell(u"test -e /proc/self/fd/" + std::u16string(digits.begin(), digits.end()) +
            u" && printf open || printf closed");
  ::close(fd);
  EXPECT_EQ(r.out, u"closed");
}

TEST(ProcessRunnerLinux, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<ChildRun> runs(4);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&runs, i] {
      const std::u16string n(1, static_cast<char16_t>(u'0' + i));
      std::u16string script = u"sleep 0.1; printf ";
      script += n;
      script += u"; exit ";
      script += n;
      runs[i] = Shell(script);
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(runs[i].launched);
    EXPECT_EQ(runs[i].exitCode, i);
    EXPECT_EQ(runs[i].out, std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
}

}  // namespace
}  // namespace veltvpn
