#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>

#include "foundation/diagnostics/sampling.h"

namespace host {
namespace {

TEST(WindowsSampling, SystemSamplerMeasuresOnTheSecondCall) {
  ResourceSampler sampler = ResourceSampler::System();
  EXPECT_GE(sampler.cpuCount, 1u);
  EXPECT_FALSE(sampler.sample());
  Sleep(50);
  volatile unsigned spin = 0;
  for (unsigned i = 0; i < 5000000; ++i) spin = spin + i;
  auto sample = sampler.sample();
  ASSERT_TRUE(sample);
  EXPECT_GT(sample->memoryTotalBytes, 0u);
  EXPECT_LE(sample->cpuPercent, 100.0);
}

TEST(WindowsSampling, PlatformCallsAnswerWithoutFailing) {
  // Values depend on the machine (and Wine has no GPU counters); the calls must answer.
  for (const auto& s : sampleGpuEngines()) EXPECT_NE(s.adapterLuid, 0u - 1);
  EXPECT_EQ(adapterIdsForLuid(std::nullopt), (AdapterIds{0, 0}));
  const AdapterIds bogus = adapterIdsForLuid(0x7FFFFFFF12345678ull);
  EXPECT_EQ(bogus, (AdapterIds{1, 0}));
  GpuPriorityAccess priority = windowsGpuPriorityAccess();
  ASSERT_TRUE(priority.hardwareScheduling);
  (void)priority.hardwareScheduling(0);
  try {
    for (const WakeAdapter& a : listWakeAdapters()) EXPECT_EQ(a.mac.size(), 17u);
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "wake_adapters_unavailable");
  }
  ProcessCpuSampler cpu;
  cpu.sample();
  Sleep(20);
  auto value = cpu.sample();
  ASSERT_TRUE(value);
  EXPECT_LE(*value, 1000);
}

}  // namespace
}  // namespace host
