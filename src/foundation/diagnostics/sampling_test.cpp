#include "foundation/diagnostics/sampling.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace host {
namespace {

// A sampler over scripted readings; an empty optional makes the source fail.
struct ScriptedSources {
  std::deque<std::optional<CpuTimes>> cpu;
  MemoryStatus memory{8000, 3000};
  bool memoryOk = true;

  ResourceSampler sampler(std::uint32_t cpuCount = 4) {
    ResourceSampler s;
    s.cpuTimes = [this](CpuTimes& out) {
      auto next = cpu.front();
      cpu.pop_front();
      if (!next) return false;
      out = *next;
      return true;
    };
    s.memory = [this](MemoryStatus& out) {
      out = memory;
      return memoryOk;
    };
    s.cpuCount = cpuCount;
    return s;
  }
};

TEST(ResourceSampler, FirstSampleOnlyPrimesThenMeasures) {
  ScriptedSources src;
  src.cpu = {CpuTimes{100, 200, 100}, CpuTimes{130, 300, 200}};
  ResourceSampler s = src.sampler();
  EXPECT_FALSE(s.sample());
  auto sample = s.sample();
  ASSERT_TRUE(sample);
  // busy = 100 + 100, idle 30: (200 - 30) * 100 / 200
  EXPECT_DOUBLE_EQ(sample->cpuPercent, 85.0);
  EXPECT_EQ(sample->cpuCount, 4u);
  EXPECT_EQ(sample->memoryUsedBytes, 5000u);
  EXPECT_EQ(sample->memoryTotalBytes, 8000u);
  EXPECT_FALSE(sample->uptimeSeconds);
}

TEST(ResourceSampler, IdenticalCountersRepeatTheLastPercentage) {
  ScriptedSources src;
  src.cpu = {CpuTimes{0, 0, 0}, CpuTimes{0, 0, 0}, CpuTimes{50, 100, 100}, CpuTimes{50, 100, 100}};
  ResourceSampler s = src.sampler();
  EXPECT_FALSE(s.sample());
  EXPECT_FALSE(s.sample()) << "no earlier percentage to repeat";
  ASSERT_TRUE(s.sample());
  auto repeated = s.sample();
  ASSERT_TRUE(repeated);
  EXPECT_DOUBLE_EQ(repeated->cpuPercent, 75.0);
}

TEST(ResourceSampler, CounterGoingBackwardsBecomesTheBaseline) {
  struct Case {
    const char* name;
    CpuTimes backwards;
  };
  const Case cases[] = {{"idle", {90, 1000, 1000}},
                        {"kernel", {100, 999, 1000}},
                        {"user", {100, 1000, 999}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSources src;
    src.cpu = {CpuTimes{100, 1000, 1000}, c.backwards,
               CpuTimes{c.backwards.idle, c.backwards.kernel + 100, c.backwards.user + 100}};
    ResourceSampler s = src.sampler();
    EXPECT_FALSE(s.sample());
    EXPECT_FALSE(s.sample());
    auto sample = s.sample();
    ASSERT_TRUE(sample);
    EXPECT_DOUBLE_EQ(sample->cpuPercent, 100.0);  // measured against the backwards reading
  }
}

TEST(ResourceSampler, FailingSourcesZeroTotalsAndEmptySources) {
  ScriptedSources src;
  src.cpu = {std::nullopt, CpuTimes{1, 2, 3}, CpuTimes{1, 2, 3}};
  ResourceSampler s = src.sampler();
  EXPECT_FALSE(s.sample());
  src.memoryOk = false;
  EXPECT_FALSE(s.sample());
  src.memoryOk = true;
  src.memory.totalPhysical = 0;
  EXPECT_FALSE(s.sample());
  EXPECT_FALSE(s.hasPrevious) << "no reading was taken while the memory source failed";

  ScriptedSources noCpus;
  noCpus.cpu = {CpuTimes{}, CpuTimes{}};
  ResourceSampler zero = noCpus.sampler(0);
  EXPECT_FALSE(zero.sample());

  ResourceSampler empty;
  EXPECT_THROW(empty.sample(), std::bad_function_call);
}

TEST(ResourceSampler, IdleIsCappedAtBusyAndMemoryAvailableAboveTotal) {
  ScriptedSources src;
  src.cpu = {CpuTimes{0, 0, 0}, CpuTimes{500, 100, 0}};
  src.memory = {1000, 5000};
  ResourceSampler s = src.sampler();
  s.uptime = [] { return std::optional<std::uint64_t>(77); };
  s.sample();
  auto sample = s.sample();
  ASSERT_TRUE(sample);
  EXPECT_DOUBLE_EQ(sample->cpuPercent, 0.0);
  EXPECT_EQ(sample->memoryUsedBytes, 0u);
  EXPECT_EQ(sample->uptimeSeconds, 77u);
}

TEST(ResourceSampleJson, WritesUptimeOnlyWhenAskedAndPresent) {
  ResourceSample s;
  s.cpuPercent = 12.345;
  s.cpuCount = 8;
  s.memoryUsedBytes = 123;
  s.memoryTotalBytes = 456;
  EXPECT_EQ(resourceSampleJson(s, true),
            R"({"cpuPercent":12.3,"cpuCount":8,"memoryUsedBytes":123,"memoryTotalBytes":456})");
  s.uptimeSeconds = 99;
  EXPECT_EQ(resourceSampleJson(s, false),
            R"({"cpuPercent":12.3,"cpuCount":8,"memoryUsedBytes":123,"memoryTotalBytes":456})");
  EXPECT_EQ(resourceSampleJson(s, true),
            R"({"cpuPercent":12.3,"cpuCount":8,"memoryUsedBytes":123,"memoryTotalBytes":456,"uptimeSeconds":99})");
  s.cpuPercent = 140;
  EXPECT_NE(resourceSampleJson(s, false).find("\"cpuPercent\":100.0,"), std::string::npos);
}

struct ScriptedProcess {
  std::deque<std::optional<std::uint64_t>> cpu;
  std::deque<std::uint64_t> now;
  std::uint32_t processors = 2;

  ProcessCpuAccess access() {
    ProcessCpuAccess a;
    a.processCpuTime = [this] {
      auto v = cpu.front();
      cpu.pop_front();
      return v;
    };
    a.now100ns = [this] {
      auto v = now.front();
      now.pop_front();
      return v;
    };
    a.activeProcessors = [this] { return processors; };
    return a;
  }
};

TEST(ProcessCpuSampler, MeasuresFromTheSecondSampleOn) {
  ScriptedProcess p;
  p.cpu = {1000, 1500, 1500, std::nullopt, 2000, 2600};
  p.now = {10000, 11000, 11000, 12000, 13000};
  ProcessCpuSampler sampler(p.access());
  EXPECT_FALSE(sampler.sample());
  EXPECT_EQ(sampler.sample(), 250);   // 500 / 1000 / 2 processors
  EXPECT_FALSE(sampler.sample()) << "time did not move";
  EXPECT_FALSE(sampler.sample()) << "failed read";
  EXPECT_FALSE(sampler.sample()) << "a failed read unprimes the sampler";
  EXPECT_EQ(sampler.sample(), 300);
}

TEST(ProcessCpuSampler, CpuGoingBackwardsOrNoProcessorsGivesNothing) {
  ScriptedProcess p;
  p.cpu = {1000, 900, 5000};
  p.now = {100, 200, 300};
  ProcessCpuSampler sampler(p.access());
  sampler.sample();
  EXPECT_FALSE(sampler.sample());
  EXPECT_EQ(sampler.sample(), 1000) << "clamped to all processors";
  ScriptedProcess none;
  none.processors = 0;
  none.cpu = {1, 2};
  none.now = {1, 2};
  ProcessCpuSampler zero(none.access());
  zero.sample();
  EXPECT_FALSE(zero.sample());
}

TEST(GpuEngineInstance, KeepsOnly3DEnginesWithTheirLuid) {
  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {"pid_1234_luid_0x00000001_0x0000ABCD_phys_0_eng_3_engtype_3D", true},
      {"pid_1234_luid_0x00000001_0x0000ABCD_phys_0_eng_3_engtype_3d", true},
      {"pid_1234_luid_0x00000001_0x0000ABCD_phys_0_eng_3_engtype_VideoDecode", false},
      {"pid_1234_luid_0x00000001_0x0000ABCD_phys_0_eng_3_engtype_3DX", false},
      {"pid_1234_luid_0x00000001_0x0000ABCD_phys_0_eng_3", false},
      {"pid_x_luid_0x1_0x2_phys_0_eng_0_engtype_3D", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseGpuEngineInstance(c.name, 42);
    ASSERT_EQ(s.has_value(), c.kept);
    if (s) {
      EXPECT_EQ(s->processId, 1234u);
      EXPECT_EQ(s->adapterLuid, 0x000000010000ABCDull);
      EXPECT_EQ(s->physicalIndex, 0u);
      EXPECT_EQ(s->engineIndex, 3u);
      EXPECT_EQ(s->runningTime, 42);
    }
  }
}

TEST(GpuEngineInstance, SamplingSkipsOtherEnginesAndFailedQueries) {
  GpuCounterAccess access;
  access.readRunningTime = [] {
    return std::optional<std::vector<GpuCounterItem>>(std::vector<GpuCounterItem>{
        {"pid_4_luid_0x0_0x1_phys_0_eng_0_engtype_VideoDecode", 5},
        {"pid_4_luid_0x0_0x1_phys_0_eng_1_engtype_3D", 6}});
  };
  auto samples = sampleGpuEngines(access);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].engineIndex, 1u);
  access.readRunningTime = [] { return std::optional<std::vector<GpuCounterItem>>(); };
  EXPECT_TRUE(sampleGpuEngines(access).empty());
}

GpuEngineSample engine(std::uint32_t pid, std::uint64_t luid, std::int64_t time,
                       std::uint32_t eng = 0) {
  return GpuEngineSample{pid, luid, 0, eng, time};
}

TEST(BusiestAdapters, CountsOnlyGrowthOfKnownEnginesAndPrefersTheSmallerLuid) {
  const std::vector<GpuEngineSample> before = {engine(10, 2, 100), engine(10, 1, 100),
                                               engine(20, 1, 100), engine(20, 3, 500)};
  const std::vector<GpuEngineSample> after = {
      engine(10, 2, 150),  // +50 on LUID 2 for the watched process
      engine(10, 1, 130),  // +30 on LUID 1 for the watched process
      engine(20, 1, 120),  // +20 on LUID 1: LUID 1 totals 50 = LUID 2
      engine(20, 3, 400),  // went backwards: nothing
      engine(30, 3, 900),  // no previous entry: nothing
  };
  AdapterUsage usage = busiestAdapters(before, after, 10);
  EXPECT_EQ(usage.processAdapter, 2u);
  EXPECT_EQ(usage.busiestAdapter, 1u) << "tie between 1 and 2 goes to the smaller LUID";
  AdapterUsage none = busiestAdapters(after, after, 10);
  EXPECT_FALSE(none.processAdapter);
  EXPECT_FALSE(none.busiestAdapter);
}

TEST(AdapterChangeWatch, ReportsEachCombinationOnceAndHonoursTheInterval) {
  std::deque<std::vector<GpuEngineSample>> script = {
      {engine(7, 1, 0), engine(8, 2, 0)},
      {engine(7, 1, 100), engine(8, 2, 50)},    // dwm on 1, busiest 1
      {engine(7, 1, 200), engine(8, 2, 50)},    // same pair again
      {engine(7, 1, 200), engine(8, 2, 500)},   // dwm idle: keeps 1; busiest becomes 2
      {engine(7, 1, 200), engine(8, 2, 500)},   // nothing moved: remembered pair, seen before
      {engine(7, 1, 300), engine(8, 2, 500)},   // after clearing: (1, 1) is new again
  };
  int samples = 0;
  AdapterChangeWatch watch(
      [&] {
        ++samples;
        auto next = script.front();
        script.pop_front();
        return next;
      },
      [] { return 7u; }, 30000);
  EXPECT_FALSE(watch.poll(0)) << "first sample has nothing to compare";
  EXPECT_FALSE(watch.poll(29999)) << "not due";
  EXPECT_EQ(samples, 1);
  auto first = watch.poll(30000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (AdapterUsage{1, 1}));
  EXPECT_FALSE(watch.poll(60000));
  auto second = watch.poll(90000);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (AdapterUsage{1, 2}));
  EXPECT_FALSE(watch.poll(120000));
  watch.clearFindings();
  auto third = watch.poll(150000);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (AdapterUsage{1, 1}));
  EXPECT_EQ(samples, 6);
}

TEST(AdapterChangeWatch, NoSamplesReportNothing) {
  AdapterChangeWatch watch([] { return std::vector<GpuEngineSample>{}; }, [] { return 0u; }, 10);
  for (std::uint64_t t = 0; t < 100; t += 10) EXPECT_FALSE(watch.poll(t));
}

WakeDevice device(std::string instance, std::string id, std::string name,
                  std::optional<bool> magic = std::nullopt) {
  return WakeDevice{std::move(instance), std::move(id), std::move(name), magic};
}

NetworkAdapterEntry adapter(std::string name, std::uint8_t last, std::uint32_t type = 6) {
  return NetworkAdapterEntry{std::move(name), type, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, last}};
}

TEST(WakeAdapters, KeepsWiredBusAdaptersInSystemOrder) {
  WakeAdapterFacts facts;
  facts.devices = {device("PCI\\VEN_8086", "{AAA}", "Intel", true),
                   device("usb\\VID_0BDA", "{BBB}", "Realtek", false),
                   device("ROOT\\NET\\0000", "{CCC}", "Virtual"),
                   device("PCI\\VEN_10EC", "", "NoId")};
  facts.wakeEnabledNames = std::set<std::string>{"Intel"};
  facts.adapters = {adapter("{bbb}", 2), adapter("{ccc}", 3), adapter("{aaa}", 1),
                    adapter("{aaa}", 4, 71), NetworkAdapterEntry{"{aaa}", 6, {1, 2, 3}}};
  auto list = selectWakeAdapters(facts);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (WakeAdapter{"00:1A:2B:3C:4D:02", false, false}));
  EXPECT_EQ(list[1], (WakeAdapter{"00:1A:2B:3C:4D:01", true, true}));
  facts.wakeEnabledNames.reset();
  EXPECT_FALSE(selectWakeAdapters(facts)[0].wakeEnabled) << "unknown without power data";
}

TEST(WakeAdapters, AtMostEightAndNamesMustBeUtf8) {
  WakeAdapterFacts facts;
  for (int i = 0; i < 12; ++i) {
    std::string id = "{";
    id += std::to_string(i);
    id += '}';
    std::string instance = "PCI\\";
    instance += id;
    facts.devices.push_back(device(instance, id, id));
    facts.adapters.push_back(adapter(id, static_cast<std::uint8_t>(i)));
  }
  auto list = selectWakeAdapters(facts);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[7].mac, "00:1A:2B:3C:4D:07");
  facts.adapters.insert(facts.adapters.begin(), adapter("\xC0\x80", 0));
  EXPECT_THROW(
      {
        try {
          selectWakeAdapters(facts);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Invalid UTF8 text");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace host
