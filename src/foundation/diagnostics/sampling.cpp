#include "foundation/diagnostics/sampling.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <tuple>

#include "foundation/text/text.h"

namespace host {

std::optional<ResourceSample> ResourceSampler::sample() {
  if (!cpuTimes || !memory) throw std::bad_function_call();
  CpuTimes now;
  MemoryStatus mem;
  if (!cpuTimes(now) || !memory(mem) || mem.totalPhysical == 0 || cpuCount == 0) {
    return std::nullopt;
  }
  if (!hasPrevious) {
    previous = now;
    hasPrevious = true;
    return std::nullopt;
  }
  if (now.idle < previous.idle || now.kernel < previous.kernel || now.user < previous.user) {
    previous = now;
    return std::nullopt;
  }
  const std::uint64_t busy = (now.kernel - previous.kernel) + (now.user - previous.user);
  const std::uint64_t idle = std::min<std::uint64_t>(now.idle - previous.idle, busy);
  previous = now;
  double percent;
  if (busy == 0) {
    if (!hasLast) return std::nullopt;
    percent = lastPercent;
  } else {
    percent = static_cast<double>(busy - idle) * 100.0 / static_cast<double>(busy);
    percent = std::clamp(percent, 0.0, 100.0);
    lastPercent = percent;
    hasLast = true;
  }
  ResourceSample result;
  result.cpuPercent = percent;
  result.cpuCount = cpuCount;
  result.memoryUsedBytes = mem.totalPhysical - std::min(mem.availablePhysical, mem.totalPhysical);
  result.memoryTotalBytes = mem.totalPhysical;
  if (uptime) result.uptimeSeconds = uptime();
  return result;
}

std::string resourceSampleJson(const ResourceSample& sample, bool includeUptime) {
  char percent[32];
  double p = sample.cpuPercent;
  if (!(p >= 0)) p = 0;  // NaN too
  if (p > 100) p = 100;
  std::snprintf(percent, sizeof percent, "%.1f", p);
  std::string text = "{\"cpuPercent\":";
  text += percent;
  text += ",\"cpuCount\":" + std::to_string(sample.cpuCount);
  text += ",\"memoryUsedBytes\":" + std::to_string(sample.memoryUsedBytes);
  text += ",\"memoryTotalBytes\":" + std::to_string(sample.memoryTotalBytes);
  if (includeUptime && sample.uptimeSeconds) {
    text += ",\"uptimeSeconds\":" + std::to_string(*sample.uptimeSeconds);
  }
  text += "}";
  return text;
}

ProcessCpuSampler::ProcessCpuSampler(ProcessCpuAccess access) : access_(std::move(access)) {}

std::optional<int> ProcessCpuSampler::sample() {
  const std::optional<std::uint64_t> cpu = access_.processCpuTime();
  if (!cpu) {
    primed_ = false;
    return std::nullopt;
  }
  const std::uint64_t now = access_.now100ns();
  const std::uint32_t processors = access_.activeProcessors();
  const bool wasPrimed = primed_;
  const std::uint64_t lastTime = lastTime_;
  const std::uint64_t lastCpu = lastCpu_;
  lastTime_ = now;
  lastCpu_ = *cpu;
  primed_ = true;
  if (!wasPrimed || processors == 0 || now <= lastTime || *cpu < lastCpu) return std::nullopt;
  const double x = (static_cast<double>(*cpu - lastCpu) / static_cast<double>(now - lastTime)) /
                   static_cast<double>(processors);
  if (!std::isfinite(x) || x < 0) return std::nullopt;
  return static_cast<int>(std::lround(std::clamp(x * 1000.0, 0.0, 1000.0)));
}

namespace {

// Reads an unsigned decimal number as %u would (no sign, at least one digit, 32 bits).
bool readDecimal(const std::string& s, std::size_t& pos, std::uint32_t& out) {
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    value = value * 10 + static_cast<unsigned>(s[pos] - '0');
    if (value > 0xFFFFFFFFull) return false;
    ++pos;
  }
  if (pos == start) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool readHex(const std::string& s, std::size_t& pos, std::uint32_t& out) {
  std::size_t start = pos;
  std::uint64_t value = 0;
  while (pos < s.size() && std::isxdigit(static_cast<unsigned char>(s[pos]))) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[pos])));
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    if (value > 0xFFFFFFFFull) return false;
    ++pos;
  }
  if (pos == start) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool readLiteral(const std::string& s, std::size_t& pos, const char* literal) {
  const std::string lit(literal);
  if (s.compare(pos, lit.size(), lit) != 0) return false;
  pos += lit.size();
  return true;
}

}  // namespace

std::optional<GpuEngineSample> parseGpuEngineInstance(const std::string& name,
                                                      std::int64_t rawValue) {
  std::size_t pos = 0;
  std::uint32_t pid = 0, high = 0, low = 0, phys = 0, eng = 0;
  if (!readLiteral(name, pos, "pid_") || !readDecimal(name, pos, pid) ||
      !readLiteral(name, pos, "_luid_0x") || !readHex(name, pos, high) ||
      !readLiteral(name, pos, "_0x") || !readHex(name, pos, low) ||
      !readLiteral(name, pos, "_phys_") || !readDecimal(name, pos, phys) ||
      !readLiteral(name, pos, "_eng_") || !readDecimal(name, pos, eng) ||
      !readLiteral(name, pos, "_engtype_")) {
    return std::nullopt;
  }
  const std::string type = name.substr(pos);
  if (type.size() != 2 || type[0] != '3' || (type[1] != 'D' && type[1] != 'd')) {
    return std::nullopt;
  }
  GpuEngineSample sample;
  sample.processId = pid;
  sample.adapterLuid = (static_cast<std::uint64_t>(high) << 32) | low;
  sample.physicalIndex = phys;
  sample.engineIndex = eng;
  sample.runningTime = rawValue;
  return sample;
}

std::vector<GpuEngineSample> sampleGpuEngines(const GpuCounterAccess& access) {
  std::vector<GpuEngineSample> samples;
  if (!access.readRunningTime) return samples;
  std::optional<std::vector<GpuCounterItem>> items;
  try {
    items = access.readRunningTime();
  } catch (...) {
    return samples;
  }
  if (!items) return samples;
  for (const GpuCounterItem& item : *items) {
    if (auto s = parseGpuEngineInstance(item.instanceName, item.rawValue)) samples.push_back(*s);
  }
  return samples;
}

std::vector<GpuEngineSample> sampleGpuEngines() {
  return sampleGpuEngines(platformGpuCounterAccess());
}

AdapterUsage busiestAdapters(const std::vector<GpuEngineSample>& previous,
                             const std::vector<GpuEngineSample>& current,
                             std::uint32_t processId) {
  using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t>;
  std::map<Key, std::int64_t> before;
  for (const auto& s : previous) {
    before[Key(s.engineIndex, s.physicalIndex, s.adapterLuid, s.processId)] = s.runningTime;
  }
  std::map<std::uint64_t, std::uint64_t> all;
  std::map<std::uint64_t, std::uint64_t> process;
  for (const auto& s : current) {
    auto it = before.find(Key(s.engineIndex, s.physicalIndex, s.adapterLuid, s.processId));
    if (it == before.end() || s.runningTime <= it->second) continue;
    const auto delta = static_cast<std::uint64_t>(s.runningTime) -
                       static_cast<std::uint64_t>(it->second);
    all[s.adapterLuid] += delta;
    if (s.processId == processId) process[s.adapterLuid] += delta;
  }
  auto largest = [](const std::map<std::uint64_t, std::uint64_t>& totals) {
    std::optional<std::uint64_t> choice;
    std::uint64_t best = 0;
    for (const auto& [luid, total] : totals) {  // ascending LUID: ties keep the smaller
      if (total > best) {
        best = total;
        choice = luid;
      }
    }
    return choice;
  };
  return AdapterUsage{largest(process), largest(all)};
}

AdapterChangeWatch::AdapterChangeWatch(std::function<std::vector<GpuEngineSample>()> sampler,
                                       std::function<std::uint32_t()> processIdSource,
                                       std::uint64_t intervalMs)
    : sampler_(std::move(sampler)),
      processIdSource_(std::move(processIdSource)),
      intervalMs_(intervalMs) {}

std::optional<AdapterUsage> AdapterChangeWatch::poll(std::uint64_t nowMs) {
  if (nowMs < nextDueMs_) return std::nullopt;
  nextDueMs_ = nowMs + intervalMs_;
  std::vector<GpuEngineSample> current = sampler_ ? sampler_() : std::vector<GpuEngineSample>{};
  const std::uint32_t pid = processIdSource_ ? processIdSource_() : 0;
  AdapterUsage usage = busiestAdapters(previous_, current, pid);
  previous_ = std::move(current);
  if (!usage.processAdapter) usage.processAdapter = processAdapter_;
  if (!usage.busiestAdapter) usage.busiestAdapter = busiestAdapter_;
  processAdapter_ = usage.processAdapter;
  busiestAdapter_ = usage.busiestAdapter;
  if (!usage.processAdapter && !usage.busiestAdapter) return std::nullopt;
  if (!reported_.insert(usage).second) return std::nullopt;
  return usage;
}

void AdapterChangeWatch::clearFindings() {
  processAdapter_.reset();
  busiestAdapter_.reset();
  reported_.clear();
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
  const std::string p(prefix);
  return s.size() >= p.size() && lower(s.substr(0, p.size())) == lower(p);
}

}  // namespace

std::vector<WakeAdapter> selectWakeAdapters(const WakeAdapterFacts& facts) {
  struct Remembered {
    std::string name;
    std::optional<bool> magicPacket;
  };
  std::map<std::string, Remembered> byId;
  std::size_t seen = 0;
  for (const WakeDevice& d : facts.devices) {
    if (seen++ >= 1024) break;
    if (!startsWithNoCase(d.instanceId, "PCI\\") && !startsWithNoCase(d.instanceId, "USB\\")) {
      continue;
    }
    if (d.netCfgInstanceId.empty()) continue;
    byId[lower(d.netCfgInstanceId)] = Remembered{d.name, d.magicPacket};
  }
  std::vector<WakeAdapter> result;
  for (const NetworkAdapterEntry& a : facts.adapters) {
    if (result.size() >= 8) break;
    (void)toWide(a.adapterName);  // throws "Invalid UTF8 text"
    if (a.ifType != 6 || a.physicalAddress.size() != 6) continue;
    auto it = byId.find(lower(a.adapterName));
    if (it == byId.end()) continue;
    char mac[18];
    const auto& m = a.physicalAddress;
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    WakeAdapter w;
    w.mac = mac;
    if (facts.wakeEnabledNames) w.wakeEnabled = facts.wakeEnabledNames->count(it->second.name) > 0;
    w.magicPacket = it->second.magicPacket;
    result.push_back(std::move(w));
  }
  return result;
}

std::vector<WakeAdapter> listWakeAdapters() { return selectWakeAdapters(platformWakeAdapterFacts()); }

}  // namespace host
