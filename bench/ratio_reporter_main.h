// The main of a benchmark program whose reporter prints ratios between its cases after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace orv_bench {

// A console reporter that also keeps each benchmark's real time per iteration (ns), by name, for
// the ratios a program prints after the run.
class RealTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

 protected:
  std::map<std::string, double> ns_;
};

// Runs the selected benchmarks through `Reporter` (a console reporter with print_ratios()).
template <class Reporter>
int run_with_ratio_reporter(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orv_bench
