// What makes a benchmark's figure a ratio against its anchor taken in the same run. First every
// selected benchmark runs once unrecorded (a warm-up: the first, cold run of a path is often an
// outlier). Then come rounds (5 unless --benchmark_repetitions says otherwise): in each round
// every selected benchmark runs once, each product right next to its anchor, and which of the two
// runs first alternates from round to round, so that both meet the same machine. After the
// table, each product's time per iteration (or a named counter) is divided by its anchor's of the
// same round, and the minimum, median and p99 of those ratios are printed, under a line that
// names the processor, the cores the run may use and the load average at its start and end (a
// ratio means little without the machine it was taken on).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sched.h>
#include <set>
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
// difference: the product's value less the anchor's instead of their ratio (what the product adds,
// in the counter's unit).
struct RatioPair {
  std::string product;
  std::string anchor;
  std::string counter;
  std::optional<std::string> anchorCounter = std::nullopt;
  bool difference = false;
};

// The spread of a set of figures: the smallest, the median (the mean of the two middle ones for
// an even count) and the nearest-rank 99th percentile.
struct Spread {
  double min = 0;
  double median = 0;
  double p99 = 0;
  std::size_t count = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  s.min = values.front();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99 = values[std::min(n, std::max<std::size_t>(rank, 1)) - 1];
  return s;
}

// The processor's model name as the kernel gives it.
inline std::string cpuModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "unknown processor";
}

// The 1, 5 and 15 minute load averages.
inline std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// "<model>, <n> of <m> cores (affinity)": the cores this process may run on (taskset).
inline std::string machineText() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::string cores;
  for (int c = 0, first = -1; c <= CPU_SETSIZE; ++c) {
    const bool in = c < CPU_SETSIZE && CPU_ISSET(c, &set);
    if (in && first < 0) first = c;
    if (!in && first >= 0) {
      if (!cores.empty()) cores += ',';
      cores += std::to_string(first);
      if (c - 1 > first) {
        cores += '-';
        cores += std::to_string(c - 1);
      }
      first = -1;
    }
  }
  std::string text = cpuModel();
  text += ", ";
  text += std::to_string(allowed);
  text += " cores allowed (";
  text += cores;
  text += ')';
  return text;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<RatioPair> pairs) : pairs_(std::move(pairs)), loadAtStart_(loadAverage()) {}

  // The round the next runs belong to; ratios are taken between runs of the same round.
  void setRound(int round) { round_ = round; }
  // Set before the first run: the widest name, so that rounds run one benchmark at a time still
  // line up in one table.
  void setNameWidth(std::size_t width) { nameWidth_ = width; }
  // A second reporter that gets every context, run and the end too (--benchmark_out).
  void setFileReporter(benchmark::BenchmarkReporter* file) { file_ = file; }

  // Each round runs the benchmarks one call at a time; the machine is described once.
  bool ReportContext(const Context& context) override {
    if (contextShown_) return true;
    contextShown_ = true;
    if (file_ != nullptr) file_->ReportContext(context);
    const bool go = ConsoleReporter::ReportContext(context);
    name_field_width_ = std::max(name_field_width_, nameWidth_);
    return go;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      values_[{name, ""}].push_back({round_, run.GetAdjustedRealTime()});
      for (const auto& [counter, value] : run.counters) values_[{name, counter}].push_back({round_, value.value});
    }
    ConsoleReporter::ReportRuns(runs);
    if (file_ != nullptr) file_->ReportRuns(runs);
  }

  // Called at the end of every call that runs benchmarks; the ratios wait for printRatios.
  void Finalize() override { GetOutputStream().flush(); }

  void printRatios() {
    GetOutputStream().flush();
    if (file_ != nullptr) file_->Finalize();
    std::printf("machine: %s; load average at start %s, at end %s\n", machineText().c_str(), loadAtStart_.c_str(),
                loadAverage().c_str());
    for (const RatioPair& pair : pairs_) {
      const auto& product = values_[{pair.product, pair.counter}];
      const auto& anchor = values_[{pair.anchor, pair.anchorCounter.value_or(pair.counter)}];
      std::string what = pair.counter.empty() ? "time" : pair.counter;
      if (pair.anchorCounter && *pair.anchorCounter != pair.counter)
        what += " / " + (pair.anchorCounter->empty() ? std::string("time") : *pair.anchorCounter);
      std::vector<double> ratios;
      for (const auto& [round, value] : product) {
        for (const auto& [anchorRound, anchorValue] : anchor) {
          if (anchorRound == round && (pair.difference || anchorValue > 0)) {
            ratios.push_back(pair.difference ? value - anchorValue : value / anchorValue);
            break;
          }
        }
      }
      const char* kind = pair.difference ? "difference" : "ratio";
      const char* sign = pair.difference ? "-" : "/";
      if (ratios.empty()) {
        std::printf("%s %s %s %s (%s): not measured\n", kind, pair.product.c_str(), sign, pair.anchor.c_str(),
                    what.c_str());
        continue;
      }
      const Spread s = spreadOf(ratios);
      std::printf("%s %s %s %s (%s): min %.3f median %.3f p99 %.3f over %zu paired repetitions\n", kind,
                  pair.product.c_str(), sign, pair.anchor.c_str(), what.c_str(), s.min, s.median, s.p99, s.count);
    }
    std::fflush(stdout);
  }

 private:
  std::vector<RatioPair> pairs_;
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<int, double>>> values_;
  std::string loadAtStart_;
  int round_ = 0;
  std::size_t nameWidth_ = 0;
  bool contextShown_ = false;
  benchmark::BenchmarkReporter* file_ = nullptr;
};

namespace detail {

// The warm-up's reporter: shows nothing and learns each selected benchmark's full name (for an
// exact filter) and its name as the pairs give it, in the order they ran.
class NameCollector : public benchmark::BenchmarkReporter {
 public:
  struct Name {
    std::string full;
    std::string paired;
  };
  std::vector<Name> names;
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string paired = run.run_name.function_name;
      if (!run.run_name.args.empty()) paired += "/" + run.run_name.args;
      const std::string full = run.run_name.str();
      if (std::none_of(names.begin(), names.end(), [&](const Name& n) { return n.full == full; }))
        names.push_back({full, paired});
    }
  }
};

inline std::string exactFilter(const std::string& name) {
  std::string filter = "^";
  for (const char c : name) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) filter += '\\';
    filter += c;
  }
  return filter + "$";
}

// One round's order: the benchmarks joined by pairs run as a group, the one in most pairs (the
// shared anchor, or a product with two anchors) in the group's middle so that it sits next to
// each of its partners; the others follow in the order they ran. Odd rounds run every group
// backwards.
inline std::vector<std::string> roundOrder(const std::vector<NameCollector::Name>& names,
                                           const std::vector<RatioPair>& pairs, bool backwards) {
  std::map<std::string, std::vector<std::string>> fullNames;  // a paired name can stand for several runs
  for (const auto& n : names) fullNames[n.paired].push_back(n.full);
  std::map<std::string, std::set<std::string>> partners;
  for (const RatioPair& p : pairs) {
    if (!fullNames.count(p.product) || !fullNames.count(p.anchor) || p.product == p.anchor) continue;
    partners[p.product].insert(p.anchor);
    partners[p.anchor].insert(p.product);
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  for (const auto& n : names) {
    if (placed.count(n.paired)) continue;
    // The group: everything reachable through pairs, in the order the benchmarks ran.
    std::set<std::string> reach{n.paired};
    for (bool grew = true; grew;) {
      grew = false;
      for (const std::string& member : std::set<std::string>(reach))
        for (const std::string& other : partners[member]) grew = reach.insert(other).second || grew;
    }
    std::vector<std::string> group;
    for (const auto& m : names)
      if (reach.count(m.paired) && std::find(group.begin(), group.end(), m.paired) == group.end())
        group.push_back(m.paired);
    auto hub = std::max_element(group.begin(), group.end(), [&](const std::string& a, const std::string& b) {
      return partners[a].size() < partners[b].size();
    });
    const std::string centre = *hub;
    group.erase(hub);
    group.insert(group.begin() + static_cast<std::ptrdiff_t>(group.size() / 2), centre);
    if (backwards) std::reverse(group.begin(), group.end());
    for (const std::string& member : group) {
      placed.insert(member);
      for (const std::string& full : fullNames[member]) order.push_back(full);
    }
  }
  return order;
}

}  // namespace detail

// benchmark::Initialize, the warm-up and the rounds (see above), then the ratio table. Returns
// main's exit code.
inline int runWithRatios(int argc, char** argv, std::vector<RatioPair> pairs) {
  std::vector<char*> args;
  int rounds = 5;
  bool listOnly = false;
  std::string outPath, outFormat = "json";
  for (int i = 0; i < argc; ++i) {
    const std::string_view a(argv[i]);
    const auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (a.rfind(flag, 0) == 0 && a.size() > flag.size() && a[flag.size()] == '=')
        return std::string(a.substr(flag.size() + 1));
      return std::nullopt;
    };
    if (i > 0 && value("--benchmark_repetitions")) {
      rounds = std::max(1, std::atoi(value("--benchmark_repetitions")->c_str()));
    } else if (i > 0 && value("--benchmark_enable_random_interleaving")) {
      // The rounds' own order takes its place.
    } else if (i > 0 && value("--benchmark_out")) {
      outPath = *value("--benchmark_out");
    } else if (i > 0 && value("--benchmark_out_format")) {
      outFormat = *value("--benchmark_out_format");
    } else {
      listOnly = listOnly || a == "--benchmark_list_tests" || a == "--benchmark_list_tests=true";
      args.push_back(argv[i]);
    }
  }
  static char oneRepetition[] = "--benchmark_repetitions=1";
  args.push_back(oneRepetition);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (listOnly) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  std::ofstream outFile;
  std::unique_ptr<benchmark::BenchmarkReporter> fileReporter;
  if (!outPath.empty()) {
    if (outFormat == "json") fileReporter = std::make_unique<benchmark::JSONReporter>();
    else if (outFormat == "console") fileReporter = std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
    if (!fileReporter) {
      std::fprintf(stderr, "--benchmark_out_format=%s: only json and console are written here\n", outFormat.c_str());
      return 1;
    }
    outFile.open(outPath);
    if (!outFile) {
      std::fprintf(stderr, "cannot open %s\n", outPath.c_str());
      return 1;
    }
    fileReporter->SetOutputStream(&outFile);
    fileReporter->SetErrorStream(&outFile);
  }

  detail::NameCollector warmUp;
  benchmark::RunSpecifiedBenchmarks(&warmUp);
  RatioReporter reporter(pairs);
  std::size_t width = 10;
  for (const auto& n : warmUp.names) width = std::max(width, n.full.size());
  reporter.setNameWidth(width);
  reporter.setFileReporter(fileReporter.get());
  for (int round = 0; round < rounds; ++round) {
    reporter.setRound(round);
    for (const std::string& name : detail::roundOrder(warmUp.names, pairs, round % 2 == 1))
      benchmark::RunSpecifiedBenchmarks(&reporter, detail::exactFilter(name));
  }
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
