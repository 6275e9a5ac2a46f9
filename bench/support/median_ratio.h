#pragma once
// A console reporter that keeps the median CPU time of each benchmark (run with repetitions)
// and, once all ran, prints one line comparing two of them.

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qvbench {

class MedianRatioReporter : public benchmark::ConsoleReporter {
 public:
  // `print` gets the medians of `first` and `second`, in each benchmark's own time unit, when
  // both ran and `second`'s is positive.
  MedianRatioReporter(std::string first, std::string second,
                      std::function<void(double first, double second)> print)
      : first_(std::move(first)), second_(std::move(second)), print_(std::move(print)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
  }

  // The median CPU time of `name` once it ran, else 0.
  double Median(const std::string& name) const {
    const auto it = medians_.find(name);
    return it != medians_.end() ? it->second : 0.0;
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto a = medians_.find(first_);
    const auto b = medians_.find(second_);
    if (a != medians_.end() && b != medians_.end() && b->second > 0) print_(a->second, b->second);
  }

 private:
  std::string first_;
  std::string second_;
  std::function<void(double, double)> print_;
  std::map<std::string, double> medians_;
};

}  // namespace qvbench
