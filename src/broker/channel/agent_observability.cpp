// The service's additions to the stream statistics on their way to the client.
#include <string_view>

#include "broker/channel/agent.h"
#include "foundation/events/event_log.h"
#include "foundation/events/stream_observation.h"
#include "stream/reports/stream_messages.h"

namespace host {

namespace {

std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

HostQueueSnapshot Agent::sendQueueSnapshot() {
    const std::int64_t now = platform_.steadyNs();
    HostQueueSnapshot snapshot;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        const QueueBacklog backlog = sendQueue_.backlog(now);
        snapshot.packets = backlog.count;
        snapshot.bytes = backlog.bytes;
        snapshot.oldestUs = static_cast<std::uint64_t>(std::max<std::int64_t>(backlog.ageUs, 0));
    }
    if (const std::optional<std::uint64_t> write = observer_.hostWriteUs()) {
        snapshot.writeUs = *write;
        snapshot.writeKnown = true;
    }
    return snapshot;
}

std::uint64_t Agent::freshDecoderReport() {
    // The tick is written before the report: a report read first is at least as old as the tick.
    const std::uint64_t report = decoderReport_.load();
    const std::uint64_t tick = decoderReportTick_.load();
    const std::uint64_t now = platform_.tickMs();
    return report != 0 && now >= tick && now - tick <= 3000 ? report : 0;
}

void Agent::appendDeliveryStats(std::vector<std::uint8_t>& payload) {
    if (!mediaRate_.engaged() || payload.empty() || payload.back() != '}' || !isStreamStatsText(textOf(payload))) return;
    const std::string members = mediaRate_.deliveryMembers();
    payload.insert(payload.end() - 1, members.begin(), members.end());
}

std::vector<std::uint8_t> Agent::annotateOutgoingStats(const std::vector<std::uint8_t>& payload) {
    if (!observer_.enabled() || payload.empty() || payload.back() != '}' || !isStreamStatsText(textOf(payload)))
        return {};
    const std::string annotated =
        annotateStreamStats(observer_, std::string(textOf(payload)), true, sendQueueSnapshot(), std::nullopt);
    if (operationalLogEnabled.load()) {
        try {
            streamObservationLog().observe(parseControlJson(annotated), platform_.tickMs());
        } catch (...) {
        }
    }
    return {annotated.begin(), annotated.end()};
}

}  // namespace host
