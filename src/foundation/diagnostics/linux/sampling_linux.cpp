// Sampling on Linux: /proc for CPU and memory, the process CPU clock, and a scripted GPU engine
// counter at $ROOT/machine/gpu-engines.json:
//   {"items":[{"name":"pid_4_luid_0x0_0x1_phys_0_eng_0_engtype_3D","runningTime":N}, ...],
//    "adapters":[{"luid":N,"vendorId":N,"deviceId":N}, ...]}
// A missing or unreadable file reads as a failed counter query.
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/time/last_wake.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/diagnostics/sampling.h"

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

// ---- Scripted GPU and the machine's network adapters ----


namespace host {

namespace {

std::optional<Json> readGpuScript() {
  std::ifstream in(linuxMachineFile("gpu-engines.json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return parseControlJson(text);
  } catch (...) {
    return std::nullopt;
  }
}

bool readUint64(const Json& object, std::string_view name, std::uint64_t& out) {
  double value = 0;
  if (!jsonWholeNumberAtMost(&jsonMember(&object, name), 9007199254740991.0, value)) return false;
  out = static_cast<std::uint64_t>(value);
  return true;
}

}  // namespace

GpuCounterAccess platformGpuCounterAccess() {
  GpuCounterAccess access;
  access.readRunningTime = []() -> std::optional<std::vector<GpuCounterItem>> {
    const std::optional<Json> script = readGpuScript();
    if (!script) return std::nullopt;
    const Json& items = jsonMember(&*script, "items");
    if (!items.isArray()) return std::nullopt;
    std::vector<GpuCounterItem> result;
    for (const Json& item : std::get<JsonArray>(items)) {
      std::uint64_t running = 0;
      if (!jsonMember(&item, "name").isString() || !readUint64(item, "runningTime", running)) {
        return std::nullopt;
      }
      result.push_back(
          GpuCounterItem{jsonString(&jsonMember(&item, "name")), static_cast<std::int64_t>(running)});
    }
    return result;
  };
  return access;
}

AdapterIds adapterIdsForLuid(std::optional<std::uint64_t> luid) {
  if (!luid) return {0, 0};
  const std::optional<Json> script = readGpuScript();
  if (!script) return {1, 0};
  const Json& adapters = jsonMember(&*script, "adapters");
  if (!adapters.isArray()) return {1, 0};
  for (const Json& adapter : std::get<JsonArray>(adapters)) {
    std::uint64_t id = 0;
    std::uint32_t vendor = 0, device = 0;
    if (readUint64(adapter, "luid", id) && id == *luid && readJsonUint32(adapter, "vendorId", vendor) &&
        readJsonUint32(adapter, "deviceId", device)) {
      return {vendor, device};
    }
  }
  return {1, 0};
}

namespace {

std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

WakeAdapterFacts platformWakeAdapterFacts() {
  // Wired interfaces of /sys/class/net with a bus device play the SetupAPI devices; the
  // interface name is both the NetCfgInstanceId and the adapter name, and the device's wakeup
  // attribute the DevicePower answer. Magic packet support is not read here.
  namespace fs = std::filesystem;
  WakeAdapterFacts facts;
  std::error_code ec;
  fs::directory_iterator it("/sys/class/net", ec);
  if (ec) throw std::runtime_error("wake_adapters_unavailable");
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  facts.wakeEnabledNames.emplace();
  for (const std::string& name : names) {
    const fs::path base = fs::path("/sys/class/net") / name;
    if (!fs::exists(base / "device", ec) || fs::exists(base / "wireless", ec)) continue;
    const std::string subsystem = fs::read_symlink(base / "device" / "subsystem", ec).filename();
    std::string bus = subsystem == "usb" ? "USB\\" : subsystem == "pci" ? "PCI\\" : "";
    if (bus.empty()) continue;
    WakeDevice device;
    device.instanceId = bus + name;
    device.netCfgInstanceId = name;
    device.name = name;
    facts.devices.push_back(device);
    if (readSmallFile(base / "device" / "power" / "wakeup") == "enabled") {
      facts.wakeEnabledNames->insert(name);
    }
    NetworkAdapterEntry adapter;
    adapter.adapterName = name;
    adapter.ifType = readSmallFile(base / "type") == "1" ? 6 : 0;
    const std::string mac = readSmallFile(base / "address");
    unsigned b[6];
    if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) ==
        6) {
      for (unsigned v : b) adapter.physicalAddress.push_back(static_cast<std::uint8_t>(v));
    }
    facts.adapters.push_back(std::move(adapter));
  }
  return facts;
}

}  // namespace host
