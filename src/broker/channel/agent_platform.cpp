#include <chrono>
#include <thread>

#include "broker/channel/agent.h"
#include "foundation/time/clocks.h"
#include "foundation/events/event_log.h"
#include "foundation/events/stream_observation.h"
#include "foundation/text/text.h"
#include "foundation/diagnostics/startup_timeline.h"

namespace host {

AgentPlatform defaultAgentPlatform() {
    AgentPlatform platform;
    // The broker status tracker takes these ticks and the status pipe ages them with its own: one clock.
    platform.tickMs = [] { return machineTickMilliseconds(); };
    platform.steadyNs = [] { return steadyNanoseconds(); };
    platform.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    platform.random = [] { return randomU64(); };
    // One sender runs at a time, so one sampler per agent.
    auto sampler = std::make_shared<ResourceSampler>(ResourceSampler::System());
    platform.sampleResources = [sampler] { return sampler->sample(); };
    platform.hostAction = [](const AgentEvent& e) {
        std::vector<OperationalEventValue> values{{"action", e.action}, {"stage", e.stage}};
        if (e.error) values.push_back({"error", *e.error});
        if (e.cause) values.push_back({"cause", *e.cause});
        if (e.dropped) values.push_back({"dropped", *e.dropped});
        if (e.ok) values.push_back({"ok", *e.ok ? 1u : 0u});
        appendOperationalEvent("hostAction", values.data(), values.data() + values.size(), false);
    };
    platform.channel = platformHostChannelAccess();
    platform.observationsPending = [] {
        return operationalLogEnabled.load() && streamObservationLog().pendingCount() > 0;
    };
    platform.drainObservations = [] { drainOperationalLog(); };
    platform.startupTimeline = &startupTimeline();
    platform.startupTickMs = [] { return machineTickMilliseconds(); };
    platform.udp = defaultUdpLegPlatform();
    return platform;
}

}  // namespace host
