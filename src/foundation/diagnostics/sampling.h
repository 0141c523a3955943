// Measurement components the service and the streams report from: machine CPU, memory and
// uptime; the process's own CPU use; 3D engine time per GPU adapter and the watch that names the
// adapters doing the desktop's and the machine's 3D work; GPU scheduling priority; wired network
// adapters with their wake-on-LAN state. Platform calls sit behind function members so the logic
// runs against any binding. None of these types locks: each belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace host {

// Times as GetSystemTimes reports them, in 100 ns units (kernel includes idle).
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct MemoryStatus {
  std::uint64_t totalPhysical = 0;
  std::uint64_t availablePhysical = 0;
};

struct ResourceSample {
  double cpuPercent = 0;  // 0 .. 100
  std::uint32_t cpuCount = 0;
  std::uint64_t memoryUsedBytes = 0;
  std::uint64_t memoryTotalBytes = 0;
  std::optional<std::uint64_t> uptimeSeconds;
};

// Machine CPU load, memory and uptime for the heartbeat's "resources" member.
struct ResourceSampler {
  std::function<bool(CpuTimes&)> cpuTimes;
  std::function<bool(MemoryStatus&)> memory;
  std::uint32_t cpuCount = 0;
  std::function<std::optional<std::uint64_t>()> uptime;  // may be empty
  CpuTimes previous;
  bool hasPrevious = false;
  double lastPercent = 0;
  bool hasLast = false;

  // The sampler bound to the machine of this build.
  static ResourceSampler System();

  // Nothing on the first call, when a source fails, a count or total is 0, a counter went
  // backwards (that reading becomes the baseline), or nothing ran and there is no earlier
  // percentage. Throws std::bad_function_call when the CPU or memory source is empty.
  std::optional<ResourceSample> sample();
};

// {"cpuPercent":P,"cpuCount":N,"memoryUsedBytes":U,"memoryTotalBytes":T[,"uptimeSeconds":S]}
// with P printed with one decimal.
std::string resourceSampleJson(const ResourceSample& sample, bool includeUptime);

// Platform calls of ProcessCpuSampler.
struct ProcessCpuAccess {
  // Kernel plus user time of this process in 100 ns units; nothing on failure.
  std::function<std::optional<std::uint64_t>()> processCpuTime;
  // Monotonic now in 100 ns units.
  std::function<std::uint64_t()> now100ns;
  // Active processors of all groups.
  std::function<std::uint32_t()> activeProcessors;
};
ProcessCpuAccess platformProcessCpuAccess();

// CPU use of the running process in tenths of a percent of all active processors.
class ProcessCpuSampler {
 public:
  explicit ProcessCpuSampler(ProcessCpuAccess access = platformProcessCpuAccess());
  // 0 .. 1000; nothing on the first call, after a failed read, or when time or CPU time did not
  // move forward.
  std::optional<int> sample();

 private:
  ProcessCpuAccess access_;
  std::uint64_t lastTime_ = 0;
  std::uint64_t lastCpu_ = 0;
  bool primed_ = false;
};

// 3D engine running time of one process on one engine of one adapter.
struct GpuEngineSample {
  std::uint32_t processId = 0;
  std::uint64_t adapterLuid = 0;  // high part in the upper 32 bits
  std::uint32_t physicalIndex = 0;
  std::uint32_t engineIndex = 0;
  std::int64_t runningTime = 0;  // 100 ns units, the counter's raw first value

  bool operator==(const GpuEngineSample&) const = default;
};

// One item of the "\GPU Engine(*)\Running Time" counter array.
struct GpuCounterItem {
  std::string instanceName;  // UTF-8
  std::int64_t rawValue = 0;
};

// Reads the GPU engine counter array; nothing on any failure.
struct GpuCounterAccess {
  std::function<std::optional<std::vector<GpuCounterItem>>()> readRunningTime;
};
GpuCounterAccess platformGpuCounterAccess();

// Parses "pid_%u_luid_0x%x_0x%x_phys_%u_eng_%u_engtype_<type>"; kept only for the engine type
// "3D" (any case). Nothing for other engine types and unparsable names.
std::optional<GpuEngineSample> parseGpuEngineInstance(const std::string& name,
                                                      std::int64_t rawValue);

// The 3D engine samples of every process on every adapter, in counter order; empty on failure.
std::vector<GpuEngineSample> sampleGpuEngines(const GpuCounterAccess& access);
std::vector<GpuEngineSample> sampleGpuEngines();

struct AdapterUsage {
  std::optional<std::uint64_t> processAdapter;  // where the watched process used the most 3D time
  std::optional<std::uint64_t> busiestAdapter;  // where all processes together used the most

  bool operator==(const AdapterUsage&) const = default;
  bool operator<(const AdapterUsage& other) const {
    return std::tie(processAdapter, busiestAdapter) <
           std::tie(other.processAdapter, other.busiestAdapter);
  }
};

// Differences between two sample lists per adapter; ties go to the smaller LUID.
AdapterUsage busiestAdapters(const std::vector<GpuEngineSample>& previous,
                             const std::vector<GpuEngineSample>& current,
                             std::uint32_t processId);

// Turns consecutive GPU samples into the adapter pair of the watched process (the desktop
// compositor) and of all processes, reporting each new combination once.
class AdapterChangeWatch {
 public:
  AdapterChangeWatch(std::function<std::vector<GpuEngineSample>()> sampler,
                     std::function<std::uint32_t()> processIdSource, std::uint64_t intervalMs);

  // Samples at most once per interval; returns the pair only when it is new.
  std::optional<AdapterUsage> poll(std::uint64_t nowMs);
  // Forgets the remembered adapters and the reported pairs (a new session became active).
  void clearFindings();

  // Kept for the owner (the polling duty notices a new active session with it).
  bool sessionActive = false;

 private:
  std::function<std::vector<GpuEngineSample>()> sampler_;
  std::function<std::uint32_t()> processIdSource_;
  std::uint64_t intervalMs_;
  std::uint64_t nextDueMs_ = 0;
  std::vector<GpuEngineSample> previous_;
  std::optional<std::uint64_t> processAdapter_;
  std::optional<std::uint64_t> busiestAdapter_;
  std::set<AdapterUsage> reported_;
};

// vendorId 0: no adapter asked for; vendorId 1 with deviceId 0: the lookup failed.
struct AdapterIds {
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  bool operator==(const AdapterIds&) const = default;
};
AdapterIds adapterIdsForLuid(std::optional<std::uint64_t> luid);

// The operations through which a stream raises the process's GPU scheduling priority.
struct GpuPriorityAccess {
  std::function<std::optional<bool>(std::uint64_t luid)> hardwareScheduling;
  std::function<bool()> enablePrivilege;
  std::function<std::optional<int>()> getPriorityClass;
  std::function<bool(int)> setPriorityClass;
};
GpuPriorityAccess windowsGpuPriorityAccess();  // Windows build only
GpuPriorityAccess platformGpuPriorityAccess();

struct WakeAdapter {
  std::string mac;  // "AA:BB:CC:DD:EE:FF"
  std::optional<bool> wakeEnabled;
  std::optional<bool> magicPacket;
  bool operator==(const WakeAdapter&) const = default;
};

// What the platform reports for listWakeAdapters; the choice of adapters is portable.
struct WakeDevice {
  std::string instanceId;       // "PCI\..." or "USB\..." are kept
  std::string netCfgInstanceId; // empty when the driver key has none
  std::string name;             // friendly name, else description
  std::optional<bool> magicPacket;
};
struct NetworkAdapterEntry {
  std::string adapterName;  // the adapter's GUID name
  std::uint32_t ifType = 0; // 6 = Ethernet
  std::vector<std::uint8_t> physicalAddress;
};
struct WakeAdapterFacts {
  std::vector<WakeDevice> devices;
  std::optional<std::set<std::string>> wakeEnabledNames;  // absent: no device power data
  std::vector<NetworkAdapterEntry> adapters;
};

// Chooses at most 8 wired adapters in the system's order. Throws "Invalid UTF8 text" for an
// adapter name that is not UTF-8.
std::vector<WakeAdapter> selectWakeAdapters(const WakeAdapterFacts& facts);

// Reads the machine's facts; throws "wake_adapters_unavailable".
WakeAdapterFacts platformWakeAdapterFacts();
std::vector<WakeAdapter> listWakeAdapters();

}  // namespace host
