#include "stream/reports/stream_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/text/json.h"

namespace host {
namespace {

std::int64_t roundedStallMs(double ms) {
    if (!std::isfinite(ms)) return 0;
    return std::llround(std::clamp(ms, 0.0, 600000.0));
}

}  // namespace

std::string fixed2(double value) {
    if (!std::isfinite(value)) value = 0;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

std::string audioCapabilityJson(bool available, bool opus) {
    return std::string("{\"sampleRate\":48000,\"channels\":2,\"format\":") + (opus ? "\"opus\"" : "\"s16le\"") +
           ",\"available\":" + (available ? "true" : "false") + "}";
}

const char* encodeLimitName(std::uint32_t reason) {
    switch (reason) {
        case 1: return "decoder_size";
        case 2: return "decoder_rate";
        case 3: return "decoder_load";
        case 4: return "host_cpu";
        case 5: return "admin_cap";
        default: return "none";
    }
}

const char* streamEncoderName(int backendKind) {
    switch (backendKind) {
        case 1: return "x264";
        case 3: return "nvenc";
        case 4: return "amf";
        case 5: return "qsv-mft";
        default: return "mft";
    }
}

std::string streamInfoJson(const StreamInfoFields& info) {
    std::string out = "{\"type\":\"stream.info\",\"codec\":\"h264\"";
    out += ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height);
    out += ",\"sourceWidth\":" + std::to_string(info.sourceWidth) + ",\"sourceHeight\":" + std::to_string(info.sourceHeight);
    out += ",\"captureBackend\":" + jsonQuote(info.captureBackend);
    out += ",\"fpsTarget\":" + std::to_string(info.fpsTarget) + ",\"bitrate\":" + std::to_string(info.bitrate);
    if (info.adaptive) out += ",\"bitrateMode\":\"auto\",\"bitrateMax\":" + std::to_string(info.bitrateMax);
    out += ",\"audio\":" + audioCapabilityJson(info.audioAvailable, info.opus);
    if (info.encodeLimit) {
        const double scale = static_cast<double>(info.width) * 1000.0 / std::max(info.sourceWidth, 1);
        out += ",\"encodeScale\":" + std::to_string(std::llround(scale)) + ",\"encodeLimit\":\"" +
               encodeLimitName(*info.encodeLimit) + "\"";
    }
    out += info.identitySuffix;
    if (!info.resizeStages.empty()) out += ",\"resizeStages\":" + info.resizeStages;
    out += "}";
    return out;
}

void PipelineTimingWindow::add(double topologyMs, double captureMs, double convertMs, double encodeMs) {
    const std::array<double, 4> sample{topologyMs, captureMs, convertMs, encodeMs};
    double sum = 0;
    bool ok = count_ < kCapacity;
    for (const double v : sample) {
        if (!std::isfinite(v) || v < 0 || v > 60000) ok = false;
        sum += v;
    }
    if (!ok || !(sum <= 60000)) {
        invalid_ = true;
        return;
    }
    samples_[count_++] = sample;
}

void PipelineTimingWindow::clear() {
    count_ = 0;
    invalid_ = false;
}

std::string PipelineTimingWindow::fragment() const {
    if (count_ == 0 || invalid_) return {};
    std::array<double, 4> sums{};
    std::array<double, 4> maxima{};
    std::array<double, kCapacity> work{};
    for (std::size_t i = 0; i < count_; ++i) {
        double w = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            sums[k] += samples_[i][k];
            maxima[k] = std::max(maxima[k], samples_[i][k]);
            w += samples_[i][k];
        }
        work[i] = w;
    }
    std::sort(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(count_));
    const double n = static_cast<double>(count_);
    const std::size_t p95 = (count_ * 95 + 99) / 100 - 1;
    std::string out = ",\"pipeline\":{\"sampleCount\":" + std::to_string(count_);
    out += ",\"topologyAvgMs\":" + fixed2(sums[0] / n) + ",\"captureAvgMs\":" + fixed2(sums[1] / n) +
           ",\"convertAvgMs\":" + fixed2(sums[2] / n) + ",\"encodeAvgMs\":" + fixed2(sums[3] / n);
    out += ",\"workAvgMs\":" + fixed2((sums[0] + sums[1] + sums[2] + sums[3]) / n) + ",\"workP95Ms\":" + fixed2(work[p95]) +
           ",\"workMaxMs\":" + fixed2(work[count_ - 1]);
    out += ",\"topologyMaxMs\":" + fixed2(maxima[0]) + ",\"captureMaxMs\":" + fixed2(maxima[1]) +
           ",\"convertMaxMs\":" + fixed2(maxima[2]) + ",\"encodeMaxMs\":" + fixed2(maxima[3]) + "}";
    return out;
}

std::string streamStatsJson(const StreamStatsFields& s) {
    const double seconds = s.measuredMs > 0 ? s.measuredMs / 1000.0 : 1.0;
    std::string out = "{\"type\":\"stream.stats\"";
    out += ",\"capturedFps\":" + fixed2(static_cast<double>(s.capturedFrames) / seconds);
    out += ",\"encodedFps\":" + fixed2(static_cast<double>(s.encodedFrames) / seconds);
    out += ",\"bitrateKbps\":" + fixed2(static_cast<double>(s.encodedBytes) * 8.0 / seconds / 1000.0);
    out += ",\"measuredMs\":" + fixed2(s.measuredMs);
    out += s.identitySuffix;
    out += ",\"bitrateTarget\":" + std::to_string(s.bitrateTarget);
    if (s.adaptive) {
        out += ",\"bitrateMode\":\"auto\",\"bitrateMax\":" + std::to_string(s.bitrateMax);
    } else {
        out += ",\"bitrateMode\":\"fixed\"";
    }
    out += std::string(",\"encoder\":\"") + streamEncoderName(s.encoderKind) + "\"";
    if (!s.encoderInfo.empty()) out += ",\"encoderInfo\":" + s.encoderInfo;
    out += s.pipeline;
    if (!s.audioCapture.empty()) out += ",\"audioCapture\":" + s.audioCapture;
    if (!s.inputFrame.empty()) out += ",\"inputFrame\":" + s.inputFrame;
    if (const auto& l = s.lossless) {
        out += ",\"lossless\":{\"protocol\":\"tiles-v1\",\"presentTiles\":" + std::to_string(l->presentTiles) +
               ",\"packets\":" + std::to_string(l->packets) +
               ",\"kbps\":" + fixed2(static_cast<double>(l->bytes) * 8.0 / seconds / 1000.0) +
               ",\"tileMs\":" + fixed2(l->tileMs) + ",\"mismatches\":" + std::to_string(l->mismatches) + "}";
    }
    if (const auto& c = s.cursor) {
        out += ",\"cursor\":{\"protocol\":\"cursor-v1\",\"shapes\":" + std::to_string(c->shapes) +
               ",\"states\":" + std::to_string(c->states) + ",\"warps\":" + std::to_string(c->warps) +
               ",\"composed\":" + std::to_string(c->composed);
        if (c->echoes) out += ",\"echoes\":" + std::to_string(*c->echoes);
        out += "}";
    }
    if (s.encodeScale && s.encodeLimit) {
        out += ",\"encodeScale\":" + std::to_string(*s.encodeScale) + ",\"encodeLimit\":\"" +
               encodeLimitName(*s.encodeLimit) + "\"";
    }
    out += ",\"fpsTarget\":" + std::to_string(1000000 / std::max<std::int64_t>(s.frameIntervalUs, 1));
    const StreamStallFields& t = s.stall;
    out += ",\"stall\":{\"encodeGapMs\":" + std::to_string(roundedStallMs(t.encodeGapMs)) +
           ",\"captureGapMs\":" + std::to_string(roundedStallMs(t.captureGapMs)) +
           ",\"waitMs\":" + std::to_string(roundedStallMs(t.waitMs)) +
           ",\"captureMs\":" + std::to_string(roundedStallMs(t.captureMs)) +
           ",\"convertMs\":" + std::to_string(roundedStallMs(t.convertMs)) +
           ",\"encodeMs\":" + std::to_string(roundedStallMs(t.encodeMs)) +
           ",\"keyFrames\":" + std::to_string(t.keyFrames) + ",\"keyRequests\":" + std::to_string(t.keyRequests) +
           ",\"bitrateSteps\":" + std::to_string(t.bitrateSteps) +
           ",\"changeLateMs\":" + std::to_string(roundedStallMs(t.changeLateMs));
    if (t.bitrateSteps > 0 && t.targetMinKbps != 0) out += ",\"targetMinKbps\":" + std::to_string(t.targetMinKbps);
    out += "}}";
    return out;
}

bool isStreamStatsText(std::string_view text) {
    static constexpr std::string_view kStart = "{\"type\":\"stream.stats\"";
    if (text.substr(0, kStart.size()) == kStart) return true;
    if (text.find("\"stream.stats\"") == std::string_view::npos) return false;
    try {
        const Json message = parseControlJson(text);
        return jsonString(&jsonMember(&message, "type")) == "stream.stats";
    } catch (...) {
        return false;
    }
}

}  // namespace host
