#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/log.h"
#include "config/build_constants.h"
#include "log_fakes.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/port.h"
#include "support/temp_dir.h"

namespace veltvpn {
namespace {

namespace fs = std::filesystem;
using testing::kStamp;

std::string Narrow(const std::u16string& ascii) {
  std::string out;
  for (const char16_t c : ascii) {
    out += static_cast<char>(c);
  }
  return out;
}

// Sets (or removes) the real log root variable for one test and restores it.
class ScopedLogRootVar {
 public:
  explicit ScopedLogRootVar(const std::optional<std::string>& value)
      : name_(Narrow(config::kLogRootEnvVar)) {
    // The old value is copied before Set runs, because changing the environment can invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv(name_.c_str())) {  // NOLINT(concurrency-mt-unsafe)
      previous_ = old;
    }
    Set(value);
  }
  // An empty previous_ means the variable was not set before, and Set then removes it again.
  ~ScopedLogRootVar() { Set(previous_); }
  ScopedLogRootVar(const ScopedLogRootVar&) = delete;
  ScopedLogRootVar& operator=(const ScopedLogRootVar&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    _putenv_s(name_.c_str(), value.has_value() ? value->c_str() : "");
#else
    if (value.has_value()) {
      setenv(name_.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
#endif
  }

  std::string name_;
  std::optional<std::string> previous_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    // The error_code overload keeps a failed restore from throwing out of the destructor.
    std::error_code ec;
    fs::current_path(previous_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path previous_;
};

// A directory under base whose full path is exactly length characters long.
fs::path MakeDirOfLength(const fs::path& base, std::size_t length) {
  fs::path dir = base;
  while (dir.native().size() < length) {
    // From 50 characters to 260: room is 209, so 100 are added (151 with the separator); then room
    // is 108 and 100 more give 252; then the last 7 fit exactly. With room 101 the part is 99,
    // which leaves space for one separator and one character.
    const std::size_t room = length - dir.native().size() - 1;  // one for the separator
    // Never leave a remainder of one character, which no component could fill.
    const std::size_t part = room <= 100 ? room : (room - 100 >= 2 ? 100 : room - 2);
    dir /= std::string(part, 'd');
  }
  fs::create_directories(dir);
  return dir;
}

class LogPathTest : public ::testing::Test {
 protected:
  testing::TempDir cwd_;
  testing::TempDir roots_;
  testing::FixedClock clock_;
  platform::ScopedPortOverride<platform::ClockPort> clockScope_{clock_};
};

TEST_F(LogPathTest, RootedUnderTheVariableAndFolderCreatedWhenMissing) {
  const ScopedLogRootVar var(roots_.path().string());
  const fs::path logDir = roots_.path() / "orchid5-vpn";
  ASSERT_FALSE(fs::exists(logDir));

  const std::u16string sep(1, config::kPathSeparator);
  EXPECT_EQ(GetServiceLogPath(), roots_.u16() + sep + u"orchid5-vpn" + sep + u"vpnservice.log");
  // Asking for the path is enough to create the folder; nothing has been logged yet.
  EXPECT_TRUE(fs::is_directory(logDir));

  Log(u"one");
  WfpLog(u"two");
  EXPECT_EQ(testing::ReadAll(logDir / "vpnservice.log"),
            std::string(kStamp) + "one\r\n" + kStamp + "two\r\n");
}

TEST_F(LogPathTest, FolderRemovedWhileRunningIsMadeAgain) {
  const ScopedLogRootVar var(roots_.path().string());
  Log(u"before");
  fs::remove_all(roots_.path() / "orchid5-vpn");
  Log(u"after");
  EXPECT_EQ(testing::ReadAll(roots_.path() / "orchid5-vpn" / "vpnservice.log"),
            std::string(kStamp) + "after\r\n");
}

TEST_F(LogPathTest, MissingRootIsNotCreatedAndTheLineIsLost) {
  const fs::path missing = roots_.path() / "no-such-root";
  const ScopedLogRootVar var(missing.string());
  // The current directory is an empty one, so a line that fell back to it would show up below.
  const ScopedCwd cwd(cwd_.path());
  Log(u"lost");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(cwd_.path()));
}

TEST_F(LogPathTest, FallsBackToTheCurrentDirectory) {
  struct Case {
    const char* name = nullptr;
    std::optional<std::string> value;
  };
  // This directory really exists, so its length is the reason it is not used.
  const fs::path tooLong = MakeDirOfLength(roots_.path(), 260);
  ASSERT_EQ(tooLong.native().size(), 260u);
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", std::string()},
      {"260 characters", tooLong.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before cwd: destruction runs in reverse, so the process leaves the directory before
    // its TempDir is destroyed.
    const testing::TempDir cwdDir;
    const ScopedCwd cwd(cwdDir.path());
    const ScopedLogRootVar var(c.value);
    EXPECT_EQ(GetServiceLogPath(), u"vpnservice.log");
    Log(u"here");
    EXPECT_EQ(testing::ReadAll(cwdDir.path() / "vpnservice.log"), std::string(kStamp) + "here\r\n");
    EXPECT_FALSE(fs::exists(cwdDir.path() / "orchid5-vpn"));
    EXPECT_FALSE(fs::exists(tooLong / "orchid5-vpn"));
  }
}

TEST_F(LogPathTest, ValueOf259CharactersIsStillUsed) {
  const fs::path root = MakeDirOfLength(roots_.path(), 259);
  ASSERT_EQ(root.native().size(), 259u);
  const ScopedLogRootVar var(root.string());
  const ScopedCwd cwd(cwd_.path());
  Log(u"deep");
  // The limit applies to the variable's value, not to the result: folder and file name take the
  // full path well past 259 characters.
  EXPECT_EQ(testing::ReadAll(root / "orchid5-vpn" / "vpnservice.log"),
            std::string(kStamp) + "deep\r\n");
  EXPECT_TRUE(fs::is_empty(cwd_.path()));
}

TEST(EnvironmentBackend, ReportsMissingValueAndTooLong) {
  platform::EnvironmentPort& env = platform::NativeEnvironment();
  // Starts non-empty so that the checks below show the output being cleared when there is no value
  // to return.
  std::u16string value = u"stale";
  {
    const ScopedLogRootVar var(std::nullopt);
    EXPECT_EQ(env.GetVariable(config::kLogRootEnvVar, value), platform::EnvLookup::kMissing);
    EXPECT_TRUE(value.empty());
  }
  {
    const ScopedLogRootVar var(std::string(259, 'v'));
    EXPECT_EQ(env.GetVariable(config::kLogRootEnvVar, value), platform::EnvLookup::kValue);
    EXPECT_EQ(value, std::u16string(259, u'v'));
  }
  {
    const ScopedLogRootVar var(std::string(260, 'v'));
    EXPECT_EQ(env.GetVariable(config::kLogRootEnvVar, value), platform::EnvLookup::kTooLong);
    EXPECT_TRUE(value.empty());
  }
#ifndef _WIN32
  {
    // UTF-8 in, UTF-16 out; the limit counts UTF-16 units (258 here), not bytes (261).
    const ScopedLogRootVar var("/srv/caf\xC3\xA9/\xF0\x9F\x98\x80" + std::string(246, 'v'));
    EXPECT_EQ(env.GetVariable(config::kLogRootEnvVar, value), platform::EnvLookup::kValue);
    EXPECT_EQ(value, u"/srv/caf\u00e9/\U0001F600" + std::u16string(246, u'v'));
    // Split into two literals because \xFFb would be read as one longer hex escape. The lone byte
    // 0xFF is not valid UTF-8 and comes back as U+FFFD.
    const ScopedLogRootVar bad(
        "a\xFF"
        "b");
    EXPECT_EQ(env.GetVariable(config::kLogRootEnvVar, value), platform::EnvLookup::kValue);
    EXPECT_EQ(value, u"a\uFFFDb");
  }
#endif
}

}  // namespace
}  // namespace veltvpn
