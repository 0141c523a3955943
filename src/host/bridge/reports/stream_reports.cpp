// The service's bookkeeping of the worker's stream reports: the epoch a stream description
// announces, the encoder entries of accepted statistics that the diagnostics report shows, and
// the encoder events (actions 254 and 255) of each changed encoder usage.
#include <string>
#include <vector>

#include "host/bridge/service_bridge.h"
#include "host/bridge/session/worker_messages.h"

namespace host {

namespace {

std::string textOf(const Json& message, std::string_view key) { return jsonString(&jsonMember(&message, key)); }

bool wholeIn(const Json& value, double minimum, double maximum, double& out) {
    if (!value.isNumber()) return false;
    const double x = std::get<double>(value);
    if (!isWholeNumberInRange(x, minimum, maximum)) return false;
    out = x;
    return true;
}

}  // namespace

bool updateEncoderStatusText(std::string (&texts)[2], std::uint64_t token, const TrackEncoderUsage& usage) {
    if (token == 0 || !isValidEncoderInfo(usage.info) || !usage.info.initialized) return false;
    if (gpuVendorForBackend(usage.info.backend) != 0 && !usage.info.hardwareVerified) return false;
    if (usage.id != "0" && usage.id != "1") return false;
    std::string text = std::to_string(token);
    text += ':';
    text += std::to_string(usage.epoch);
    text += ':';
    text += encoderInfoJson(usage.info);
    if (hasGpuFailureDetail(usage)) {
        text += ':';
        text += gpuFailureDetailJson(usage.gpuFailure);
    }
    std::string& kept = texts[usage.id == "0" ? 0 : 1];
    if (kept == text) return false;
    kept = std::move(text);
    return true;
}

void ServiceBridge::recordStreamReport(const Json& message, std::uint64_t token) {
    const std::string type = textOf(message, "type");
    const bool description = type == "stream.info" || type == "stream.tracks.info";
    const bool statistics = type == "stream.stats" || type == "stream.tracks.stats";
    if (!description && !statistics) return;

    std::lock_guard lock(displayStateMutex_);
    const bool sessionMatches = !session_.id.empty() && textOf(message, "sessionId") == session_.id;
    const bool current = activeSession_.matches(token) && !stopping_.load() && !sessionEnded_.load();
    if (description) {
        double epoch = 0;
        if (current && sessionMatches && type == "stream.info" && wholeIn(jsonMember(&message, "epoch"), 0, 65535, epoch)) {
            sessionDisplay_.streamEpoch = static_cast<std::uint32_t>(epoch);
            sessionDisplay_.streamEpochKnown = true;
        }
        // A new description starts a new encoder report.
        activeSession_.clearEncoderEntries(token);
        return;
    }
    if (!current || !sessionMatches || sessionDisplay_.resizePending) {
        activeSession_.clearEncoderEntries(token);
        return;
    }
    std::vector<TrackEncoderEntry> entries;
    if (type == "stream.stats") {
        if (sessionDisplay_.tracksMode) return;
        double epoch = 0;
        const bool epochMatches =
            !sessionDisplay_.resizeProtocolEpoch ||
            (sessionDisplay_.streamEpochKnown && wholeIn(jsonMember(&message, "epoch"), 0, 65535, epoch) &&
             epoch == sessionDisplay_.streamEpoch);
        if (!epochMatches) return;
        if (const std::optional<EncoderInfo> info = parseEncoderInfo(jsonMember(&message, "encoderInfo")))
            entries.push_back({"0", sessionDisplay_.streamEpoch, *info});
    } else {
        double topologyEpoch = 0;
        if (!sessionDisplay_.tracksMode || !sessionDisplay_.currentTracks ||
            !wholeIn(jsonMember(&message, "topologyEpoch"), 0, 4294967295.0, topologyEpoch) ||
            topologyEpoch != sessionDisplay_.currentTracks->topologyEpoch)
            return;
        const Json& tracks = jsonMember(&message, "tracks");
        if (tracks.isArray() && std::get<JsonArray>(tracks).size() == sessionDisplay_.currentTracks->tracks.size()) {
            const JsonArray& list = std::get<JsonArray>(tracks);
            for (std::size_t i = 0; i < list.size(); ++i) {
                const NativeTrack& expected = sessionDisplay_.currentTracks->tracks[i];
                const std::optional<EncoderInfo> info = parseEncoderInfo(jsonMember(&list[i], "encoderInfo"));
                double epoch = 0;
                if (!list[i].isObject() || !info || textOf(list[i], "id") != expected.id ||
                    !wholeIn(jsonMember(&list[i], "epoch"), 0, 4294967295.0, epoch) || epoch != expected.epoch) {
                    entries.clear();
                    break;
                }
                entries.push_back({expected.id, expected.epoch, *info});
            }
        }
    }
    if (entries.empty() ||
        !activeSession_.storeEncoderEntries(token, std::move(entries),
                                            static_cast<std::uint64_t>(platform_.steadyNs() / 1000000)))
        activeSession_.clearEncoderEntries(token);
}

void ServiceBridge::handleWorkerEncoderUsage(const Json& message, std::uint64_t token) {
    const std::optional<WorkerEncoderUsage> usage = parseWorkerEncoderUsage(message);
    if (!usage) return;
    bool changed = false;
    {
        std::lock_guard lock(displayStateMutex_);
        // The forwarding loop runs only once the worker's stream command went out, so the
        // stream is running whenever a report reaches this point.
        if (!activeSession_.matches(token) || stopping_.load() || sessionEnded_.load() || sessionDisplay_.resizePending)
            return;
        struct Expected {
            std::string id;
            std::uint32_t epoch;
        };
        std::vector<Expected> expected;
        std::uint32_t topologyEpoch = 0;
        if (sessionDisplay_.tracksMode) {
            if (!sessionDisplay_.currentTracks) return;
            for (const NativeTrack& track : sessionDisplay_.currentTracks->tracks)
                expected.push_back({track.id, track.epoch});
            topologyEpoch = sessionDisplay_.currentTracks->topologyEpoch;
        } else {
            expected.push_back({"0", sessionDisplay_.resizeProtocolEpoch ? sessionDisplay_.streamEpoch : 0});
        }
        if (!isValidTrackEncoderUsage(usage->track) || usage->sessionId != session_.id ||
            usage->topologyEpoch != topologyEpoch || expected.empty() || expected.size() > 2)
            return;
        bool matching = false;
        for (const Expected& e : expected) matching = matching || (e.id == usage->track.id && e.epoch == usage->track.epoch);
        if (!matching) return;
        changed = updateEncoderStatusText(encoderStatusTexts_, token, usage->track);
    }
    if (!changed) return;
    const TrackEncoderUsage& t = usage->track;
    const std::int64_t track = t.id == "0" ? 0 : 1;
    if (activeSession_.matches(token)) {
        logAction({{"action", 254},
                   {"stage", encoderBackendIndex(t.info.backend)},
                   {"format", t.info.vendorId},
                   {"fallback", t.info.gpuFallbackCode},
                   {"error", t.info.softwareFallbackCode},
                   {"items", track},
                   {"expected", t.epoch},
                   {"ok", 1},
                   {"owned", t.info.hardwareVerified ? 1 : 0},
                   {"active", 1}});
    }
    const std::optional<std::array<std::uint32_t, 8>> failure = gpuFailureEventValues(*usage);
    if (failure && activeSession_.matches(token)) {
        const auto& v = *failure;
        logAction({{"action", 255},
                   {"stage", v[0]},
                   {"win32", v[1]},
                   {"format", v[2]},
                   {"cause", v[3]},
                   {"error", v[4]},
                   {"fallback", v[5]},
                   {"items", v[6]},
                   {"expected", v[7]},
                   {"ok", 0},
                   {"active", 1}});
    }
}

}  // namespace host
