#include <chrono>
#include <thread>

#include "broker/agent.h"
#include "foundation/clocks.h"
#include "foundation/text.h"

namespace host {

AgentPlatform defaultAgentPlatform() {
    AgentPlatform platform;
    platform.tickMs = [] { return static_cast<std::uint64_t>(steadyMilliseconds()); };
    platform.steadyNs = [] { return steadyNanoseconds(); };
    platform.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    platform.random = [] { return randomU64(); };
    // One sender runs at a time, so one sampler per agent.
    auto sampler = std::make_shared<ResourceSampler>(ResourceSampler::System());
    platform.sampleResources = [sampler] { return sampler->sample(); };
    platform.hostAction = [](const AgentEvent&) {};
    platform.channel = platformHostChannelAccess();
    return platform;
}

}  // namespace host
