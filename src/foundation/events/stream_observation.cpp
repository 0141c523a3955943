#include "foundation/events/stream_observation.h"

#include <algorithm>
#include <array>

#include "foundation/events/event_reader.h"
#include "foundation/text/text.h"

namespace host {

namespace {

struct Metric {
    std::string_view name;
    std::uint64_t limit;
    std::string_view source;
};

constexpr std::array<Metric, 8> kMetrics{{
    {"hostQueuePackets", 4096, "host-service"},
    {"hostQueueBytes", 16777216, "host-service"},
    {"hostQueueOldestUs", 60000000, "host-service"},
    {"hostWriteUs", 60000000, "host-service"},
    {"serviceCpuPct10", 1000, "host-service"},
    {"workerCpuPct10", 1000, "host-worker"},
    {"readbackUs", 60000000, "host-worker"},
    {"readbackMaxUs", 60000000, "host-worker"},
}};

const Metric* findMetric(std::string_view name) {
    for (const Metric& metric : kMetrics) {
        if (metric.name == name) return &metric;
    }
    return nullptr;
}

bool whole(const Json& value, double maximum, std::uint64_t& out) {
    double number = 0;
    if (!jsonWholeNumberAtMost(&value, maximum, number)) return false;
    out = static_cast<std::uint64_t>(number);
    return true;
}

}  // namespace

std::optional<std::uint64_t> observabilityMetricLimit(std::string_view metric) {
    const Metric* found = findMetric(metric);
    if (found == nullptr) return std::nullopt;
    return found->limit;
}

std::string canonicalStreamObservation(const Json& record) {
    const std::string source = jsonString(&jsonMember(&record, "source"));
    if (jsonString(&jsonMember(&record, "event")) != "streamObservation" ||
        jsonString(&jsonMember(&record, "aggregation")) != "latest-snapshot" ||
        (source != "host-service" && source != "host-worker")) {
        return {};
    }
    const std::string time = jsonString(&jsonMember(&record, "time"));
    const std::string session = jsonString(&jsonMember(&record, "sessionId"));
    if (!isEventTimeText(time) || !isUuidString(session)) return {};
    std::uint64_t windowMs = 0;
    std::uint64_t samples = 0;
    std::uint64_t dropped = 0;
    const Json& final = jsonMember(&record, "final");
    if (!whole(jsonMember(&record, "windowMs"), 4294967295.0, windowMs) ||
        !whole(jsonMember(&record, "samples"), 4096, samples) || samples < 1 ||
        !whole(jsonMember(&record, "droppedRecords"), 4294967295.0, dropped) || !final.isBool()) {
        return {};
    }
    const Json& topologyEpoch = jsonMember(&record, "topologyEpoch");
    const Json& epoch = jsonMember(&record, "epoch");
    std::string epochText;
    std::uint64_t epochValue = 0;
    if (!topologyEpoch.isNull()) {
        if (!whole(topologyEpoch, 4294967295.0, epochValue) || !epoch.isNull()) return {};
        epochText = ",\"topologyEpoch\":" + std::to_string(epochValue);
    } else {
        if (!whole(epoch, 65535, epochValue)) return {};
        epochText = ",\"epoch\":" + std::to_string(epochValue);
    }
    const Json& values = jsonMember(&record, "values");
    if (!values.isObject()) return {};
    std::string valuesText = "{";
    for (const auto& [name, value] : std::get<JsonObject>(values)) {
        const Metric* metric = findMetric(name);
        std::uint64_t number = 0;
        if (metric == nullptr || metric->source != source ||
            !whole(value, static_cast<double>(metric->limit), number)) {
            continue;
        }
        if (valuesText.size() > 1) valuesText += ',';
        valuesText += jsonQuote(name) + ":" + std::to_string(number);
    }
    if (valuesText.size() == 1) return {};
    valuesText += '}';
    return "{\"time\":" + jsonQuote(time) +
           ",\"event\":\"streamObservation\",\"aggregation\":\"latest-snapshot\",\"source\":" +
           jsonQuote(source) + ",\"sessionId\":" + jsonQuote(session) + epochText +
           ",\"windowMs\":" + std::to_string(windowMs) + ",\"samples\":" + std::to_string(samples) +
           ",\"droppedRecords\":" + std::to_string(dropped) +
           ",\"final\":" + (std::get<bool>(final) ? "true" : "false") + ",\"values\":" +
           valuesText + "}";
}

void StreamObservationLog::openWindow(StreamObservationWindow window) {
    std::lock_guard<std::mutex> lock(lock_);
    currentKey_ = window.sessionId;
    currentTracks_ = window.tracks;
    currentEpoch_ = window.epoch;
    windowKey_ = window.sessionId + (window.tracks ? ":t:" : ":s:") + std::to_string(window.epoch);
    window_ = std::move(window);
}

void StreamObservationLog::snapshot(bool final, std::uint64_t now) {
    if (!window_ || window_->samples == 0) return;
    const StreamObservationWindow& w = *window_;
    constexpr std::uint64_t kMax32 = 4294967295ULL;
    for (const char* source : {"host-service", "host-worker"}) {
        JsonObject record;
        record["event"] = Json("streamObservation");
        record["aggregation"] = Json("latest-snapshot");
        record["time"] = Json(operationalEventTime());
        record["source"] = Json(source);
        record["sessionId"] = Json(w.sessionId);
        record[w.tracks ? "topologyEpoch" : "epoch"] = Json(static_cast<double>(w.epoch));
        record["samples"] = Json(w.samples);
        record["windowMs"] = Json(static_cast<double>(now < w.startTick ? 0 : std::min(now - w.startTick, kMax32)));
        record["droppedRecords"] = Json(static_cast<double>(std::min(dropped_, kMax32)));
        record["final"] = Json(final);
        record["values"] = w.values;
        std::string line = canonicalStreamObservation(Json(std::move(record)));
        if (line.empty()) continue;
        if (pending_.size() >= kMaxPendingObservationLines) {
            pending_.pop_front();
            ++dropped_;
        }
        pending_.push_back(std::move(line));
    }
    pendingCount_ = pending_.size();
}

void StreamObservationLog::rememberKey(std::string_view sessionId) {
    for (const std::string& known : ended_) {
        if (known == sessionId) return;
    }
    if (ended_.size() >= kMaxRememberedObservationSessions) ended_.pop_front();
    ended_.emplace_back(sessionId);
}

void StreamObservationLog::endSession(std::string_view sessionId, std::uint64_t tick) {
    if (!isUuidString(sessionId)) return;
    std::lock_guard<std::mutex> lock(lock_);
    if (window_ && window_->sessionId == sessionId) {
        snapshot(true, tick);
        window_.reset();
    }
    rememberKey(sessionId);
    if (currentKey_ == sessionId) currentKey_.clear();
}

void StreamObservationLog::observe(const Json& message, std::uint64_t now) {
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const bool tracks = type == "stream.tracks.stats";
    if (!tracks && type != "stream.stats") return;
    const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
    if (!isUuidString(sessionId)) return;
    const Json& observability = jsonMember(&message, "observability");
    if (jsonString(&jsonMember(&observability, "protocol")) != "stream-observability-v1") return;
    const Json& metrics = jsonMember(&observability, "metrics");
    if (!metrics.isObject()) return;
    JsonObject values;
    for (const auto& [name, value] : std::get<JsonObject>(metrics)) {
        const Metric* metric = findMetric(name);
        std::uint64_t number = 0;
        if (metric != nullptr && whole(value, static_cast<double>(metric->limit), number))
            values[name] = Json(static_cast<double>(number));
    }
    if (values.empty()) return;
    std::uint64_t epoch = 0;
    if (!whole(jsonMember(&message, tracks ? "topologyEpoch" : "epoch"), tracks ? 4294967295.0 : 65535.0, epoch)) return;
    const std::string key = sessionId + (tracks ? ":t:" : ":s:") + std::to_string(epoch);

    std::lock_guard<std::mutex> lock(lock_);
    for (const std::string& ended : ended_) {
        if (ended == sessionId) return;
    }
    if (sessionId == currentKey_ && tracks == currentTracks_ && epoch < currentEpoch_) return;
    if (!currentKey_.empty() && currentKey_ != sessionId) rememberKey(currentKey_);
    currentKey_ = sessionId;
    currentTracks_ = tracks;
    currentEpoch_ = epoch;
    if (window_ && (windowKey_ != key || now < window_->startTick)) {
        snapshot(true, now);
        window_.reset();
    }
    if (!window_) {
        StreamObservationWindow w;
        w.sessionId = sessionId;
        w.tracks = tracks;
        w.epoch = epoch;
        w.startTick = now;
        window_ = std::move(w);
        windowKey_ = key;
    }
    window_->values = Json(std::move(values));
    window_->samples = std::min<std::uint32_t>(window_->samples + 1, 4096);
    if (now - window_->startTick >= 30000) {
        snapshot(false, now);
        window_.reset();
    }
}

bool StreamObservationLog::windowOpen() {
    std::lock_guard<std::mutex> lock(lock_);
    return window_.has_value();
}

std::string StreamObservationLog::currentSessionKey() {
    std::lock_guard<std::mutex> lock(lock_);
    return currentKey_;
}

std::vector<std::string> StreamObservationLog::endedSessions() {
    std::lock_guard<std::mutex> lock(lock_);
    return {ended_.begin(), ended_.end()};
}

void StreamObservationLog::queuePendingLine(std::string line) {
    std::lock_guard<std::mutex> lock(lock_);
    if (pending_.size() >= kMaxPendingObservationLines) {
        pending_.pop_front();
        ++dropped_;
    }
    pending_.push_back(std::move(line));
    pendingCount_ = pending_.size();
}

std::vector<std::string> StreamObservationLog::takePendingLines(std::size_t count) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<std::string> taken;
    while (taken.size() < count && !pending_.empty()) {
        taken.push_back(std::move(pending_.front()));
        pending_.pop_front();
    }
    pendingCount_ = pending_.size();
    return taken;
}

std::uint64_t StreamObservationLog::droppedRecords() {
    std::lock_guard<std::mutex> lock(lock_);
    return dropped_;
}

StreamObservationLog& streamObservationLog() {
    static StreamObservationLog log;
    return log;
}

void drainOperationalLog(StreamObservationLog& log, const OperationalLogAccess& access) noexcept {
    try {
        for (const std::string& line : log.takePendingLines(kObservationLinesPerDrain)) {
            try {
                std::lock_guard<std::mutex> lock(operationalLogLock());
                writeOperationalLogLine(access, line);
            } catch (...) {
                // This line is lost; the next one may still go.
            }
        }
    } catch (...) {
    }
}

void drainOperationalLog() noexcept {
    try {
        drainOperationalLog(streamObservationLog(), sharedOperationalLogAccess());
    } catch (...) {
    }
}

}  // namespace host
