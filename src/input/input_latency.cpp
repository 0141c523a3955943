#include "input/input_latency.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "foundation/diagnostics/percentile.h"

namespace host {

namespace {

constexpr std::uint64_t kMaxSample = 2147483647;
constexpr std::uint64_t kMaxSafe = 9007199254740992;  // 2^53
constexpr std::uint64_t kAckWindowUs = 10'000'000;
constexpr std::uint64_t kStatsWindowUs = 30'000'000;

bool isText(const Json& message, std::string_view key, std::string_view value) {
    const Json& member = jsonMember(&message, key);
    return member.isString() && std::get<std::string>(member) == value;
}

std::string flag(bool b) { return b ? "true" : "false"; }

void appendUnsigned(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

std::string milliseconds(double ms) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", ms);
    return buffer;
}

template <typename T>
void keepNewest(std::deque<T>& list) {
    while (list.size() > InputLatencyState::kKept) list.pop_front();
}

bool recent(std::uint64_t timeUs, std::uint64_t nowUs) { return timeUs <= nowUs && nowUs - timeUs <= kStatsWindowUs; }

}  // namespace

std::optional<std::uint64_t> jsonUnsignedInRange(const Json& value, std::uint64_t minimum, std::uint64_t maximum) {
    if (!value.isNumber()) return std::nullopt;
    const double v = std::get<double>(value);
    if (!std::isfinite(v) || std::floor(v) != v || v < static_cast<double>(minimum) || v > static_cast<double>(maximum)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(v);
}

bool isLatencyCandidate(const Json& message, bool cursorProtocol, bool buttonsHeld) {
    const std::string event = jsonString(&jsonMember(&message, "event"));
    if (event == "key") {
        if (!jsonBool(&jsonMember(&message, "down"), false)) return false;
        const Json& vkMember = jsonMember(&message, "vk");
        const double vk = vkMember.isNumber() ? std::get<double>(vkMember) : -1;
        return !((vk >= 16 && vk <= 18) || vk == 91 || vk == 92 || (vk >= 160 && vk <= 165));
    }
    if (event == "move") return buttonsHeld || !cursorProtocol;
    return event == "button" || event == "wheel" || event == "moveRelative";
}

std::string inputFrameJson(const std::string& sessionId, std::uint16_t epoch, std::uint32_t sample, std::uint64_t pts) {
    return "{\"type\":\"input.frame\",\"sessionId\":" + jsonQuote(sessionId) + ",\"epoch\":" + std::to_string(epoch) +
           ",\"sample\":" + std::to_string(sample) + ",\"pts\":" + std::to_string(pts) + "}";
}

void InputLatencyState::markCaptured(std::uint64_t pts, std::uint64_t captureUs) {
    if (!pending) return;
    captured.push_back(Captured{pending->sample, pending->injectUs, captureUs, pts});
    pending.reset();
    keepNewest(captured);
}

void InputLatencyState::noteEvent(std::uint8_t kind, std::uint64_t timeUs) {
    events.push_back(Event{kind, timeUs});
    keepNewest(events);
}

std::optional<InputLatencyState::FrameSample> InputLatencyState::matchFrame(std::uint64_t pts, std::uint64_t nowUs) {
    std::optional<Captured> last;
    std::size_t popped = 0;
    while (!captured.empty() && captured.front().pts <= pts) {
        last = captured.front();
        captured.pop_front();
        ++popped;
    }
    if (!last) return std::nullopt;
    superseded += popped - 1;
    ++matched;
    FrameSample out{last->sample, pts, std::nullopt, std::nullopt};
    if (nowUs != 0 && last->captureUs >= last->injectUs && last->captureUs <= nowUs) {
        Completed done{last->captureUs - last->injectUs, nowUs - last->captureUs, nowUs};
        completed.push_back(done);
        keepNewest(completed);
        out.injectToCaptureUs = done.injectToCaptureUs;
        out.captureToEncodedUs = done.captureToEncodedUs;
    }
    return out;
}

void InputFrameTiming::negotiate(const Json& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionId_ = jsonString(&jsonMember(&m, "sessionId"));
    inputLatency_ = !sessionId_.empty() && isText(m, "type", "session.start") && !isText(m, "mode", "rdp") &&
                    isText(m, "inputLatencyProtocol", "input-latency-v1") &&
                    jsonString(&jsonMember(&m, "mediaProtocol")).empty();
    frameTiming_ = inputLatency_ && isText(m, "inputFrameTimingProtocol", "frame-timing-v1");
    latency_ = InputLatencyState{};
    lastOutputValid_ = false;
    sends_.clear();
}

bool InputFrameTiming::inputLatencyOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputLatency_;
}

bool InputFrameTiming::frameTimingOn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameTiming_;
}

bool InputFrameTiming::stampInputLatencySample(Json& message, std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputLatency_ || !message.isObject()) return false;
    if (!jsonUnsignedInRange(jsonMember(&message, "sample"), 1, kMaxSample)) return false;
    setJsonNumber(message, "latencyReceivedUs", static_cast<double>(nowUs));
    return true;
}

std::optional<std::string> InputFrameTiming::workerInputLatencyMessage(const Json& message, bool injected,
                                                                       std::uint64_t nowUs, bool candidate) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto sample = jsonUnsignedInRange(jsonMember(&message, "sample"), 1, kMaxSample);
    const auto received = jsonUnsignedInRange(jsonMember(&message, "latencyReceivedUs"), 1, kMaxSafe);
    if (!inputLatency_) return std::nullopt;
    if (injected && nowUs > latency_.latestInjectUs) latency_.latestInjectUs = nowUs;
    const std::string event = jsonString(&jsonMember(&message, "event"));
    if (!sample && injected && (event == "button" || event == "text")) {
        if (latency_.pending || !latency_.captured.empty()) ++latency_.superseded;
        latency_.pending.reset();
        latency_.captured.clear();
    }
    if (!sample || !received || *received > nowUs) return std::nullopt;
    if (injected && candidate) {
        if (latency_.pending) ++latency_.superseded;
        latency_.pending = InputLatencyState::Pending{static_cast<std::uint32_t>(*sample), nowUs};
    }
    // Sent for every sampled event: built in one string.
    std::string text;
    text.reserve(128 + sessionId_.size());
    text += "{\"type\":\"worker.input.latency\",\"sessionId\":";
    text += jsonQuote(sessionId_);
    text += ",\"sample\":";
    appendUnsigned(text, *sample);
    text += injected ? ",\"ok\":true" : ",\"ok\":false";
    text += ",\"receivedUs\":";
    appendUnsigned(text, *received);
    text += ",\"injectedUs\":";
    appendUnsigned(text, nowUs);
    text += '}';
    return text;
}

std::optional<std::string> InputFrameTiming::inputAckFromLatency(const Json& report, std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto sample = jsonUnsignedInRange(jsonMember(&report, "sample"), 1, kMaxSample);
    const auto received = jsonUnsignedInRange(jsonMember(&report, "receivedUs"), 1, kMaxSafe);
    const auto injectedAt = jsonUnsignedInRange(jsonMember(&report, "injectedUs"), 1, kMaxSafe);
    const Json& ok = jsonMember(&report, "ok");
    if (!inputLatency_ || !isText(report, "type", "worker.input.latency") || !isText(report, "sessionId", sessionId_) ||
        !sample || !received || !injectedAt || !ok.isBool()) {
        return std::nullopt;
    }
    if (*received > *injectedAt || *injectedAt > nowUs || nowUs - *received > kAckWindowUs) return std::nullopt;
    return "{\"type\":\"input.ack\",\"sessionId\":" + jsonQuote(sessionId_) + ",\"sample\":" + std::to_string(*sample) +
           ",\"ok\":" + flag(std::get<bool>(ok)) + ",\"injectUs\":" + std::to_string(*injectedAt - *received) +
           ",\"holdUs\":" + std::to_string(nowUs - *received) + "}";
}

std::optional<std::string> InputFrameTiming::inputFrameMessage(std::uint64_t pts, std::uint16_t epoch, bool withOutput,
                                                               std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputLatency_) return std::nullopt;
    const auto taken = latency_.matchFrame(pts, nowUs);
    if (!taken) return std::nullopt;
    std::string text = inputFrameJson(sessionId_, epoch, taken->sample, pts);
    if (withOutput) {
        text.pop_back();
        text += ",\"outputUs\":" + std::to_string(nowUs);
        if (taken->injectToCaptureUs && taken->captureToEncodedUs) {
            text += ",\"captureUs\":" + std::to_string(*taken->injectToCaptureUs) +
                    ",\"encodeUs\":" + std::to_string(*taken->captureToEncodedUs);
        }
        text += "}";
    }
    return text;
}

std::optional<std::string> InputFrameTiming::annotateInputFrame(const Json& message, std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto sample = jsonUnsignedInRange(jsonMember(&message, "sample"), 1, kMaxSample);
    const auto epoch = jsonUnsignedInRange(jsonMember(&message, "epoch"), 0, 65535);
    const auto pts = jsonUnsignedInRange(jsonMember(&message, "pts"), 0, kMaxSafe);
    if (!inputLatency_ || !isText(message, "type", "input.frame") || !isText(message, "sessionId", sessionId_) ||
        !sample || !epoch || !pts) {
        return std::nullopt;
    }
    std::string text = inputFrameJson(sessionId_, static_cast<std::uint16_t>(*epoch), static_cast<std::uint32_t>(*sample), *pts);
    const auto capture = jsonUnsignedInRange(jsonMember(&message, "captureUs"), 0, kAckWindowUs);
    const auto encode = jsonUnsignedInRange(jsonMember(&message, "encodeUs"), 0, kAckWindowUs);
    const auto output = jsonUnsignedInRange(jsonMember(&message, "outputUs"), 1, kMaxSafe);
    if (frameTiming_ && nowUs != 0 && capture && encode && output && *output <= nowUs && nowUs - *output <= kAckWindowUs) {
        text.pop_back();
        text += ",\"captureUs\":" + std::to_string(*capture) + ",\"encodeUs\":" + std::to_string(*encode) +
                ",\"queueUs\":" + std::to_string(nowUs - *output) + "}";
    }
    return text;
}

void InputFrameTiming::noteFrameOutput(const Json& message, std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto pts = jsonUnsignedInRange(jsonMember(&message, "pts"), 0, kMaxSafe);
    const auto output = jsonUnsignedInRange(jsonMember(&message, "outputUs"), 1, kMaxSafe);
    if (inputLatency_ && isText(message, "sessionId", sessionId_) && pts && output && *output <= nowUs &&
        nowUs - *output <= kAckWindowUs) {
        lastOutputPts_ = *pts;
        lastOutputUs_ = *output;
        lastOutputValid_ = true;
    } else {
        lastOutputValid_ = false;
    }
}

void InputFrameTiming::noteFrameSend(std::uint64_t pts, std::uint64_t startUs, std::uint64_t endUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inputLatency_ || !lastOutputValid_ || pts < lastOutputPts_) return;
    lastOutputValid_ = false;
    if (pts == lastOutputPts_ && startUs >= lastOutputUs_ && endUs >= startUs) {
        sends_.push_back(InputSendSample{startUs - lastOutputUs_, endUs - startUs, endUs});
        keepNewest(sends_);
    }
}

std::string InputFrameTiming::statsFragment(std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputLatency_ ? inputSendStatsJson(sends_, nowUs) : std::string();
}

std::string InputFrameTiming::inputLatencySummary(std::uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputLatency_ ? inputFrameStatsJson(latency_, nowUs) : std::string();
}

std::string inputFrameStatsJson(const InputLatencyState& state, std::uint64_t nowUs) {
    std::vector<double> capture, encode;
    for (const auto& c : state.completed) {
        if (!recent(c.timeUs, nowUs)) continue;
        capture.push_back(static_cast<double>(c.injectToCaptureUs) / 1000.0);
        encode.push_back(static_cast<double>(c.captureToEncodedUs) / 1000.0);
    }
    std::uint64_t expired = 0, ambient = 0;
    for (const auto& e : state.events) {
        if (!recent(e.timeUs, nowUs)) continue;
        (e.kind == 0 ? expired : ambient) += 1;
    }
    const std::string counts = ",\"expired\":" + std::to_string(expired) + ",\"ambient\":" + std::to_string(ambient) + "}";
    if (!capture.empty()) {
        return ",\"inputFrame\":{\"samples\":" + std::to_string(capture.size()) +
               ",\"injectToCaptureP50Ms\":" + milliseconds(cappedPercentile(capture, 0.5)) +
               ",\"injectToCaptureP95Ms\":" + milliseconds(cappedPercentile(capture, 0.95)) +
               ",\"captureToEncodedP50Ms\":" + milliseconds(cappedPercentile(encode, 0.5)) +
               ",\"captureToEncodedP95Ms\":" + milliseconds(cappedPercentile(encode, 0.95)) + counts;
    }
    if (expired + ambient > 0) return ",\"inputFrame\":{\"samples\":0" + counts;
    return {};
}

std::string inputSendStatsJson(const std::deque<InputSendSample>& samples, std::uint64_t nowUs) {
    std::vector<double> queue, write;
    for (const auto& s : samples) {
        if (!recent(s.timeUs, nowUs)) continue;
        queue.push_back(static_cast<double>(s.queueUs) / 1000.0);
        write.push_back(static_cast<double>(s.writeUs) / 1000.0);
    }
    if (queue.empty()) return {};
    return ",\"inputSend\":{\"samples\":" + std::to_string(queue.size()) +
           ",\"queueP50Ms\":" + milliseconds(cappedPercentile(queue, 0.5)) +
           ",\"queueP95Ms\":" + milliseconds(cappedPercentile(queue, 0.95)) +
           ",\"writeP50Ms\":" + milliseconds(cappedPercentile(write, 0.5)) +
           ",\"writeP95Ms\":" + milliseconds(cappedPercentile(write, 0.95)) + "}";
}

}  // namespace host
