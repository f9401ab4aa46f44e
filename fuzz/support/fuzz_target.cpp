/*
 * Keeps the list of fuzz targets and gives them a controlled process to run in. Targets add
 * themselves during static initialisation, and the drivers read the list afterwards.
 * PrepareEnvironment sends log output to a port that only counts lines and notes broken ones, and
 * points the paths at a temporary folder with a fixed key. The log counters are shared process
 * state, so a target resets them before the input it wants to judge.
 */
#include "fuzz_target.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config/paths.h"
#include "platform/log_file.h"

namespace veltvpn::fuzz {
namespace {

// A function-local static exists from its first use, so targets in other source files can register
// whatever the order of static initialisation.
std::vector<Target>& Registry() {
  static std::vector<Target> targets;
  return targets;
}

class DiscardLog final : public platform::LogFilePort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& /*path*/) override { return 0; }
  std::uint32_t AppendToFile(const std::u16string& /*path*/, const std::string& bytes) override {
    LogStats& stats = Logged();
    ++stats.lines;
    // The last two bytes are the line's own ending and may hold breaks. For "a\nb\r\n" the end is
    // 3 and the first break is at 1, so the line counts as broken; for "ab\r\n" the first break is
    // at 2, which is the end.
    const std::size_t end = bytes.size() >= 2 ? bytes.size() - 2 : 0;
    if (bytes.find_first_of("\r\n") < end) {
      stats.brokenLine = true;
    }
    return 0;
  }
};

// A data root of its own with a machine key of fixed bytes, so the protected
// blobs of the seed corpus unprotect in every run. Test material only.
class Environment {
 public:
  Environment() : logScope_(log_) {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltvpn-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    root_ = pattern;
    config::Paths paths = config::PathsUnderRoot(root_.u16string());
    const std::filesystem::path keyDir = root_ / "key";
    std::filesystem::create_directory(keyDir);
    ::chmod(keyDir.c_str(), 0700);
    const std::filesystem::path keyFile = keyDir / "machine.key";
    {
      std::ofstream out(keyFile, std::ios::binary);
      // Writes the 32 bytes 0xA0 to 0xBF. Changing them would make blobs protected under this key
      // unreadable.
      for (int i = 0; i < 32; ++i) {
        out.put(static_cast<char>(0xA0 + i));
      }
    }
    ::chmod(keyFile.c_str(), 0600);
    paths.machineKeyFile = keyFile.u16string();
    pathsScope_ = std::make_unique<config::ScopedPathsForTesting>(paths);
  }
  ~Environment() {
    // The path override ends before the folder it points to is deleted.
    pathsScope_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  // Must stay ahead of logScope_, which is built from it and has to be destroyed first.
  DiscardLog log_;
  platform::ScopedPortOverride<platform::LogFilePort> logScope_;
  std::filesystem::path root_;
  std::unique_ptr<config::ScopedPathsForTesting> pathsScope_;
};

}  // namespace

bool RegisterTarget(const char* name, EntryFunction entry) {
  Registry().push_back(Target{name, entry});
  return true;
}

const std::vector<Target>& Targets() { return Registry(); }

LogStats& Logged() {
  static LogStats stats;
  return stats;
}

void Require(bool condition, const char* what) {
  if (!condition) {
    static_cast<void>(std::fprintf(stderr, "fuzz invariant broken: %s\n", what));
    std::abort();
  }
}

// The static is built on the first call only and removes its folder at normal exit. An abort skips
// that and leaves the folder behind.
void PrepareEnvironment() { static Environment environment; }

}  // namespace veltvpn::fuzz
