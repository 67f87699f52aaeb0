// A console reporter that keeps each case's rate by its arguments (the per_s counter, else
// iterations per second) so that a benchmark program can print ratios between cases after the
// run, from the medians of the repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orv_bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rates by case and arguments (the benchmark's args, "16/8" say): the per_s counter where the case
// sets one, else iterations per second. `classify` names the case of a benchmark function.
template <typename Case>
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::function<Case(const std::string& function_name)> classify)
      : classify_(std::move(classify)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      auto it = r.counters.find("per_s");
      const double per_s = it != r.counters.end()             ? it->second.value
                           : r.real_accumulated_time > 0 ? static_cast<double>(r.iterations) / r.real_accumulated_time
                                                             : 0;
      if (per_s > 0) rates_[{classify_(r.run_name.function_name), r.run_name.args}].push_back(per_s);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median rate of a case with these arguments (0: none measured).
  double rate(Case c, const std::string& args) const {
    auto it = rates_.find({c, args});
    return it == rates_.end() ? 0 : median(it->second);
  }
  // The median rate of a case at a task count (its only argument).
  double rate(Case c, int tasks) const { return rate(c, std::to_string(tasks)); }

 private:
  std::function<Case(const std::string&)> classify_;
  std::map<std::pair<Case, std::string>, std::vector<double>> rates_;
};

}  // namespace orv_bench
