#include <gtest/gtest.h>

#include <thread>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/diagnostics/sampling.h"

namespace host {
namespace {

TEST(LinuxSampling, ProcReadingsGiveASampleOnTheSecondCall) {
  ResourceSampler sampler = ResourceSampler::System();
  EXPECT_FALSE(sampler.sample());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto sample = sampler.sample();
  ASSERT_TRUE(sample);
  EXPECT_GE(sample->cpuPercent, 0.0);
  EXPECT_LE(sample->cpuPercent, 100.0);
  EXPECT_GT(sample->memoryTotalBytes, 0u);
  EXPECT_LE(sample->memoryUsedBytes, sample->memoryTotalBytes);
  EXPECT_TRUE(sample->uptimeSeconds);
}

TEST_F(LinuxRootTest, ScriptedGpuEnginesDriveTheAdapterWatch) {
  EXPECT_TRUE(sampleGpuEngines().empty()) << "no script: a failed counter query";
  EXPECT_EQ(adapterIdsForLuid(std::nullopt), (AdapterIds{0, 0}));
  EXPECT_EQ(adapterIdsForLuid(5), (AdapterIds{1, 0}));

  auto script = [&](int dwm, int other) {
    root.writeFile("machine/gpu-engines.json",
                   R"({"items":[{"name":"pid_7_luid_0x0_0x5_phys_0_eng_0_engtype_3D","runningTime":)" +
                       std::to_string(dwm) +
                       R"(},{"name":"pid_9_luid_0x1_0x0_phys_0_eng_2_engtype_3D","runningTime":)" +
                       std::to_string(other) +
                       R"(},{"name":"pid_9_luid_0x1_0x0_phys_0_eng_1_engtype_Copy","runningTime":1}],)"
                       R"("adapters":[{"luid":5,"vendorId":4318,"deviceId":7938}]})");
  };
  AdapterChangeWatch watch([] { return sampleGpuEngines(); }, [] { return 7u; }, 30000);
  script(100, 100);
  EXPECT_FALSE(watch.poll(0));
  script(300, 1000);
  auto usage = watch.poll(30000);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->processAdapter, 5u);
  EXPECT_EQ(usage->busiestAdapter, 0x100000000ull);
  EXPECT_EQ(adapterIdsForLuid(usage->processAdapter), (AdapterIds{4318, 7938}));
  EXPECT_EQ(adapterIdsForLuid(usage->busiestAdapter), (AdapterIds{1, 0}));
  root.writeFile("machine/gpu-engines.json", "{not json");
  EXPECT_TRUE(sampleGpuEngines().empty());
}

TEST(LinuxSampling, ProcessCpuAdvancesWithWork) {
  ProcessCpuSampler sampler;
  EXPECT_FALSE(sampler.sample());
  volatile unsigned long spin = 0;
  for (int i = 0; i < 20000000; ++i) spin = spin + static_cast<unsigned long>(i);
  auto value = sampler.sample();
  ASSERT_TRUE(value);
  EXPECT_GE(*value, 0);
  EXPECT_LE(*value, 1000);
}

}  // namespace
}  // namespace host
