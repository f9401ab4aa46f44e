// BuildRecentLogsJson on logs of 1 MiB and 1 GiB: the cost must follow the
// lines asked for, not the size of the file. The big log is sparse: only its
// last MiB holds lines, the rest reads as zeros and is never touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ipc/log_tail.h"

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20U;

// A log of `size` bytes whose last MiB is log lines, in a temp folder named
// by the log root variable.
class BenchLog {
 public:
  explicit BenchLog(std::uint64_t size) {
    char pattern[] = "/tmp/vv9-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "orchid5-vpn");
    const std::string file = (root_ / "orchid5-vpn" / "vpnservice.log").string();
    std::string lines;
    while (lines.size() < kMiB) {
      lines += "[2024-01-02 03:04:05] Bootstrap: a line of the service log, line " +
               std::to_string(lines.size()) + "\r\n";
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto at = static_cast<off_t>(size > lines.size() ? size - lines.size() : 0);
    if (fd < 0 ||
        ::pwrite(fd, lines.data(), lines.size(), at) != static_cast<ssize_t>(lines.size())) {
      std::abort();
    }
    ::close(fd);
    // Set before any benchmark thread runs.
    ::setenv("VELTVPN_LOG_ROOT", root_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  ~BenchLog() { std::filesystem::remove_all(root_); }
  BenchLog(const BenchLog&) = delete;
  BenchLog& operator=(const BenchLog&) = delete;

 private:
  std::filesystem::path root_;
};

void BM_RecentLogs(benchmark::State& state) {
  const BenchLog log(static_cast<std::uint64_t>(state.range(0)) * kMiB);
  const auto limit = static_cast<std::int32_t>(state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(veltvpn::BuildRecentLogsJson(limit));
  }
}
BENCHMARK(BM_RecentLogs)
    ->ArgNames({"log_MiB", "limit"})
    ->Args({1, 200})
    ->Args({1024, 200})
    ->Args({1, 2000})
    ->Args({1024, 2000});

}  // namespace

BENCHMARK_MAIN();
