// The main of a benchmark program whose reporter prints ratios between its cases after the run.
#pragma once

#include <benchmark/benchmark.h>

namespace orv_bench {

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
