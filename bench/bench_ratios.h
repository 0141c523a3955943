// What makes a benchmark's figure a ratio against its anchor taken in the same run: every
// registered benchmark is repeated (5 times unless the command line says otherwise) in a random
// interleaved order, so that product and anchor meet the same machine, and after the usual table
// each product's time per iteration (or a named counter) is divided by its anchor's, repetition
// by repetition: the minimum and the median of those ratios are printed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// Names are a benchmark's function and arguments as the table shows them, without
// "/real_time" or "/iterations:N" (for example "BM_BulkIn/1048576"). counter: empty for the
// time per iteration, else a counter's name. anchorCounter: the anchor's, when it is not the
// same (empty for its time per iteration); a product's counter in the time unit can so be set
// against an anchor's time.
struct RatioPair {
  std::string product;
  std::string anchor;
  std::string counter;
  std::optional<std::string> anchorCounter = std::nullopt;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      values_[{name, ""}].push_back(run.GetAdjustedRealTime());
      for (const auto& [counter, value] : run.counters) values_[{name, counter}].push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    GetOutputStream().flush();
    for (const RatioPair& pair : pairs_) {
      const std::vector<double>& product = values_[{pair.product, pair.counter}];
      const std::vector<double>& anchor = values_[{pair.anchor, pair.anchorCounter.value_or(pair.counter)}];
      const std::size_t n = std::min(product.size(), anchor.size());
      std::string what = pair.counter.empty() ? "time" : pair.counter;
      if (pair.anchorCounter && *pair.anchorCounter != pair.counter)
        what += " / " + (pair.anchorCounter->empty() ? std::string("time") : *pair.anchorCounter);
      if (n == 0) {
        std::printf("ratio %s / %s (%s): not measured\n", pair.product.c_str(), pair.anchor.c_str(), what.c_str());
        continue;
      }
      std::vector<double> ratios;
      for (std::size_t i = 0; i < n; ++i) ratios.push_back(anchor[i] > 0 ? product[i] / anchor[i] : 0);
      std::sort(ratios.begin(), ratios.end());
      std::printf("ratio %s / %s (%s): min %.3f median %.3f over %zu repetitions\n", pair.product.c_str(),
                  pair.anchor.c_str(), what.c_str(), ratios.front(), ratios[ratios.size() / 2], n);
    }
    std::fflush(stdout);
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::pair<std::string, std::string>, std::vector<double>> values_;
};

// benchmark::Initialize with the repetition and interleaving defaults added unless given, then
// the run with the ratio table. Returns main's exit code.
inline int runWithRatios(int argc, char** argv, std::vector<RatioPair> pairs) {
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false, interleaving = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    repetitions = repetitions || a.rfind("--benchmark_repetitions", 0) == 0;
    interleaving = interleaving || a.rfind("--benchmark_enable_random_interleaving", 0) == 0;
  }
  static char repetitionFlag[] = "--benchmark_repetitions=5";
  static char interleavingFlag[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitions) args.push_back(repetitionFlag);
  if (!interleaving) args.push_back(interleavingFlag);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
