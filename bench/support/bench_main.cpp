// Runs the registered benchmarks with the console reporter, then prints each
// case next to its reference. Names are "<case>/<implementation>"; the
// implementation "openssl" is the reference of its case.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kReference = "openssl";

class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      std::string name = run.benchmark_name();
      // With repetitions, the median stands for the case: a burst of load on a
      // shared machine moves a mean, hardly a median.
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") {
          continue;
        }
        name.resize(name.size() - run.aggregate_name.size() - 1);
      }
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos) {
        continue;
      }
      const std::string implementation =
          name.substr(slash + 1, name.find('/', slash + 1) - slash - 1);
      times_[name.substr(0, slash)][implementation] = run.GetAdjustedRealTime();
      units_[name.substr(0, slash)] = benchmark::GetTimeUnitString(run.time_unit);
    }
  }

  // The comparison waits until all runs are in, so the order in which the implementations ran does
  // not matter.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %-12s %14s %14s %8s\n", "case", "impl", "time", "openssl", "ratio");
    for (const auto& [name, byImplementation] : times_) {
      const auto reference = byImplementation.find(kReference);
      for (const auto& [implementation, time] : byImplementation) {
        if (implementation == kReference) {
          continue;
        }
        // One unit is kept per case, so its implementations must report in the same unit for the
        // ratio to hold.
        const std::string& unit = units_[name];
        if (reference == byImplementation.end() || reference->second <= 0) {
          std::printf("%-28s %-12s %11.1f %-2s %14s %8s\n", name.c_str(), implementation.c_str(),
                      time, unit.c_str(), "-", "-");
          continue;
        }
        // The ratio is the time divided by the reference: 60 against 40 prints 1.50x, and values
        // above 1 mean slower than the reference.
        std::printf("%-28s %-12s %11.1f %-2s %11.1f %-2s %7.2fx\n", name.c_str(),
                    implementation.c_str(), time, unit.c_str(), reference->second, unit.c_str(),
                    time / reference->second);
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
  std::map<std::string, std::string> units_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over ends the program before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
