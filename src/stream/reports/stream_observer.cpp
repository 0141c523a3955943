#include "stream/reports/stream_observer.h"

#include <cmath>
#include <map>

#include "foundation/events/stream_observation.h"

namespace host {

namespace {

constexpr const char* kProtocol = "stream-observability-v1";

bool wholeWithin(const Json& value, std::uint64_t bound, std::uint64_t& out) {
    double number = 0;
    if (!jsonWholeNumberAtMost(&value, static_cast<double>(bound), number) || number < 0) return false;
    out = static_cast<std::uint64_t>(number);
    return true;
}

// Compact JSON with "type" as the first member: the service inserts its own members by bytes
// and its prefix tests look for the type at the start.
std::string writeTypeFirst(JsonObject object) {
    const auto type = object.find("type");
    if (type == object.end()) {
        const Json value(std::move(object));
        return serializeJsonExact(&value);
    }
    const std::string typeText = serializeJsonExact(&type->second);
    object.erase(type);
    const Json rest(std::move(object));
    const std::string body = serializeJsonExact(&rest);
    std::string out = "{\"type\":";
    out += typeText;
    if (body.size() > 2) {
        out += ',';
        out.append(body, 1, std::string::npos);
    } else {
        out += '}';
    }
    return out;
}

}  // namespace

void configureStreamObserver(StreamObserver& o, const Json& m) {
    std::lock_guard lock(o.mutex_);
    o.sessionId_ = jsonString(&jsonMember(&m, "sessionId"));
    o.enabled_ = !o.sessionId_.empty() && jsonString(&jsonMember(&m, "type")) == "session.start" &&
                 jsonString(&jsonMember(&m, "mode")) != "rdp" &&
                 jsonString(&jsonMember(&m, "observabilityProtocol")) == kProtocol;
    o.tracks_ = jsonString(&jsonMember(&m, "mediaProtocol")) == "tracks-v1";
    std::uint64_t epoch = 0;
    o.epoch_ = wholeWithin(jsonMember(&m, "epoch"), 65535, epoch) ? static_cast<std::uint16_t>(epoch) : 0;
    o.cpu_.sample();  // the next sample covers the new stream only
}

void resetStreamObserver(StreamObserver& o) {
    std::lock_guard lock(o.mutex_);
    o.enabled_ = false;
    o.hostWriteKnown_ = false;
    o.sessionId_.clear();
    o.cpu_.sample();
}

std::string annotateStreamStats(StreamObserver& o, const std::string& text, bool serviceSide,
                                const std::optional<HostQueueSnapshot>& hostQueue,
                                const std::optional<ReadbackSample>& readback) {
    try {
        std::lock_guard lock(o.mutex_);
        if (!o.enabled_.load()) return text;
        Json message = parseControlJson(text);
        if (!message.isObject()) return text;
        if (jsonString(&jsonMember(&message, "type")) != (o.tracks_ ? "stream.tracks.stats" : "stream.stats")) return text;
        const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
        if (serviceSide ? sessionId != o.sessionId_ : !(sessionId.empty() || sessionId == o.sessionId_)) return text;
        const Json& epoch = jsonMember(&message, "epoch");
        if (!o.tracks_) {
            if (serviceSide) {
                std::uint64_t value = 0;
                if (!wholeWithin(epoch, 65535, value)) return text;
            } else if (epoch.isNumber() && std::get<double>(epoch) != o.epoch_) {
                return text;
            }
        }

        std::map<std::string, std::uint64_t> metrics;
        const Json& incoming = jsonMember(&message, "observability");
        const Json& incomingMetrics = jsonMember(&incoming, "metrics");
        if (jsonString(&jsonMember(&incoming, "protocol")) == kProtocol && incomingMetrics.isObject()) {
            for (const auto& [name, value] : std::get<JsonObject>(incomingMetrics)) {
                if (serviceSide && name != "workerCpuPct10" && name != "readbackUs" && name != "readbackMaxUs") continue;
                const std::optional<std::uint64_t> bound = observabilityMetricLimit(name);
                std::uint64_t number = 0;
                if (bound && wholeWithin(value, *bound, number)) metrics[name] = number;
            }
        }
        if (const std::optional<int> cpu = o.cpu_.sample(); cpu && *cpu >= 0)
            metrics[serviceSide ? "serviceCpuPct10" : "workerCpuPct10"] = static_cast<std::uint64_t>(*cpu);
        if (readback) {
            metrics["readbackUs"] = readback->avgUs;
            metrics["readbackMaxUs"] = readback->maxUs;
        }
        if (hostQueue) {
            metrics["hostQueuePackets"] = hostQueue->packets;
            metrics["hostQueueBytes"] = hostQueue->bytes;
            metrics["hostQueueOldestUs"] = hostQueue->oldestUs;
            if (hostQueue->writeKnown) metrics["hostWriteUs"] = hostQueue->writeUs;
        }
        JsonObject kept;
        for (const auto& [name, value] : metrics) {
            const std::optional<std::uint64_t> bound = observabilityMetricLimit(name);
            if (bound && value <= *bound) kept[name] = Json(static_cast<double>(value));
        }
        JsonObject observability;
        observability["protocol"] = Json(kProtocol);
        observability["metrics"] = Json(std::move(kept));
        JsonObject& object = std::get<JsonObject>(message);
        object["observability"] = Json(std::move(observability));
        object["sessionId"] = Json(o.sessionId_);
        if (!o.tracks_ && !epoch.isNumber()) object["epoch"] = Json(static_cast<double>(o.epoch_));
        return writeTypeFirst(std::move(object));
    } catch (...) {
        return text;
    }
}

void ReadbackWindow::add(double ms) {
    if (!std::isfinite(ms) || ms < 0 || ms > 60000 || count_ >= 1024) return;
    sum_ += ms;
    max_ = count_ == 0 ? ms : std::max(max_, ms);
    ++count_;
}

std::optional<ReadbackSample> ReadbackWindow::take() {
    std::optional<ReadbackSample> sample;
    if (count_ > 0) {
        sample = ReadbackSample{static_cast<std::uint64_t>(std::llround(sum_ * 1000 / count_)),
                                static_cast<std::uint64_t>(std::llround(max_ * 1000))};
    }
    *this = ReadbackWindow{};
    return sample;
}

}  // namespace host
