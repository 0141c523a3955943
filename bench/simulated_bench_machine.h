// What the benchmarks on the simulated desktop share: a monitor showing the moving pattern, and
// a run of the registered benchmarks on a private machine root whose console session is signed
// in (the simulated desktop is shown only to it), plain or with ratios against anchors
// (bench_ratios.h). Linux build only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_ratios.h"

#include "foundation/platform/linux/machine/simulated_displays.h"

namespace bench {

inline host::SimulatedMonitor patternMonitor(std::int32_t width, std::int32_t height) {
  host::SimulatedMonitor m;
  m.name = "\\\\.\\DISPLAY1";
  m.width = width;
  m.height = height;
  m.primary = true;
  m.picture.kind = host::SimulatedPictureKind::Pattern;
  return m;
}

// A machine root of its own for the run's lifetime, set as ZORVANE_LINUX_ROOT.
class PrivateMachine {
 public:
  explicit PrivateMachine(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / ("zorvane-" + name + "-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(root_ / "machine");
    std::ofstream(root_ / "machine" / "sessions.json")
        << R"({"sessions":[{"id":1,"state":"active","userName":"bench","console":true}]})";
    ::setenv("ZORVANE_LINUX_ROOT", root_.c_str(), 1);
  }
  ~PrivateMachine() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  PrivateMachine(const PrivateMachine&) = delete;
  PrivateMachine& operator=(const PrivateMachine&) = delete;

 private:
  std::filesystem::path root_;
};

// after, when set, runs once the benchmarks are done (a closing table of the run's figures).
inline int runOnPrivateMachine(int argc, char** argv, const std::string& name, const std::function<void()>& after = {}) {
  const PrivateMachine machine(name);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (after) after();
  benchmark::Shutdown();
  return 0;
}

// The same with the ratios of `pairs` printed after the table.
inline int runRatiosOnPrivateMachine(int argc, char** argv, const std::string& name, std::vector<RatioPair> pairs) {
  const PrivateMachine machine(name);
  return runWithRatios(argc, argv, std::move(pairs));
}

}  // namespace bench
