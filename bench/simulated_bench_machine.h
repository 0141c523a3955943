// What the benchmarks on the simulated desktop share: a monitor showing the moving pattern, and
// a run of the registered benchmarks on a private machine root whose console session is signed
// in (the simulated desktop is shown only to it). Linux build only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "foundation/platform/linux/simulated_displays.h"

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

// after, when set, runs once the benchmarks are done (a closing table of the run's figures).
inline int runOnPrivateMachine(int argc, char** argv, const std::string& name, const std::function<void()>& after = {}) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zorvane-" + name + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(root / "machine");
  std::ofstream(root / "machine" / "sessions.json")
      << R"({"sessions":[{"id":1,"state":"active","userName":"bench","console":true}]})";
  ::setenv("ZORVANE_LINUX_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (after) after();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}

}  // namespace bench
