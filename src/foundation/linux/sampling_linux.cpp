// Sampling on Linux: /proc for CPU and memory, the process CPU clock, and a scripted GPU engine
// counter at $ROOT/machine/gpu-engines.json:
//   {"items":[{"name":"pid_4_luid_0x0_0x1_phys_0_eng_0_engtype_3D","runningTime":N}, ...],
//    "adapters":[{"luid":N,"vendorId":N,"deviceId":N}, ...]}
// A missing or unreadable file reads as a failed counter query.
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "accounts/last_wake.h"
#include "foundation/sampling.h"

namespace host {

namespace {

std::uint32_t onlineProcessors() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

bool readProcStat(CpuTimes& out) {
  std::ifstream in("/proc/stat");
  std::string label;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                steal = 0;
  if (!(in >> label >> user >> nice >> system >> idle >> iowait >> irq >> softirq) ||
      label != "cpu") {
    return false;
  }
  in >> steal;  // absent on old kernels
  const long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  const std::uint64_t to100ns = 10000000ULL / static_cast<std::uint64_t>(ticks);
  const std::uint64_t idleAll = idle + iowait;
  out.idle = idleAll * to100ns;
  out.kernel = (system + irq + softirq + steal + idleAll) * to100ns;
  out.user = (user + nice) * to100ns;
  return true;
}

bool readMemInfo(MemoryStatus& out) {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t value = 0;
  bool total = false, available = false;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") {
      out.totalPhysical = value * 1024;
      total = true;
    } else if (key == "MemAvailable:") {
      out.availablePhysical = value * 1024;
      available = true;
    }
  }
  return total && available;
}

std::uint64_t clock100ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

}  // namespace

ResourceSampler ResourceSampler::System() {
  ResourceSampler sampler;
  sampler.cpuTimes = readProcStat;
  sampler.memory = readMemInfo;
  const std::uint32_t n = onlineProcessors();
  sampler.cpuCount = n > 0 ? n : 1;
  sampler.uptime = secondsSinceLastWake;
  return sampler;
}

ProcessCpuAccess platformProcessCpuAccess() {
  ProcessCpuAccess access;
  access.processCpuTime = []() -> std::optional<std::uint64_t> {
    timespec ts{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec) / 100;
  };
  access.now100ns = [] { return clock100ns(CLOCK_MONOTONIC); };
  access.activeProcessors = onlineProcessors;
  return access;
}

GpuPriorityAccess platformGpuPriorityAccess() {
  // No GPU scheduling classes here: every query answers "unknown", every change fails.
  GpuPriorityAccess access;
  access.hardwareScheduling = [](std::uint64_t) -> std::optional<bool> { return std::nullopt; };
  access.enablePrivilege = [] { return false; };
  access.getPriorityClass = []() -> std::optional<int> { return std::nullopt; };
  access.setPriorityClass = [](int) { return false; };
  return access;
}

}  // namespace host
