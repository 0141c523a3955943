#include "media/encode/encoder_usage.h"

#include <stdexcept>

#include "foundation/text/text.h"

namespace host {

namespace {

bool isGpuBackendName(std::string_view backend) { return gpuVendorForBackend(backend) != 0; }

}  // namespace

bool isValidTrackEncoderUsage(const TrackEncoderUsage& usage) {
    if (usage.id != "0" && usage.id != "1") return false;
    if (usage.epoch > 65535) return false;
    if (!isValidEncoderInfo(usage.info) || !usage.info.initialized) return false;
    if (isGpuBackendName(usage.info.backend) && !usage.info.hardwareVerified) return false;
    return true;
}

bool hasGpuFailureDetail(const TrackEncoderUsage& usage) {
    const EncoderInfo& info = usage.info;
    return (info.backend == "x264" || info.backend == "mft") && info.initialized && !info.hardwareVerified &&
           info.gpuFallbackCode >= 32 && info.gpuFallbackCode <= 44 && isValidGpuFailureDetail(usage.gpuFailure);
}

std::string gpuFailureDetailJson(const GpuFailureDetail& detail) {
    return "{\"site\":" + std::to_string(static_cast<std::uint32_t>(detail.site)) +
           ",\"nativeStatus\":" + std::to_string(detail.nativeStatus) +
           ",\"vendorId\":" + std::to_string(detail.vendorId) + ",\"deviceId\":" + std::to_string(detail.deviceId) +
           "}";
}

std::string workerEncoderUsageJson(const WorkerEncoderUsage& usage) {
    const TrackEncoderUsage& track = usage.track;
    if (!isCanonicalGuidText(usage.sessionId) || usage.topologyEpoch > 65535 || !isValidTrackEncoderUsage(track))
        return {};
    const bool single = usage.topologyEpoch == 0 && track.id == "0";
    const bool tracks = usage.topologyEpoch != 0 && track.epoch != 0;
    if (!single && !tracks) return {};
    std::string text = "{\"type\":\"worker.encoder.usage\",\"sessionId\":" + quoteJsonPrintable(usage.sessionId) +
                       ",\"topologyEpoch\":" + std::to_string(usage.topologyEpoch) +
                       ",\"id\":" + quoteJsonPrintable(track.id) + ",\"epoch\":" + std::to_string(track.epoch) +
                       ",\"encoderInfo\":" + encoderInfoJson(track.info);
    if (hasGpuFailureDetail(track)) text += ",\"gpuFailure\":" + gpuFailureDetailJson(track.gpuFailure);
    text += '}';
    return text;
}

std::optional<std::array<std::uint32_t, 8>> gpuFailureEventValues(const WorkerEncoderUsage& usage) {
    if (workerEncoderUsageJson(usage).empty() || !hasGpuFailureDetail(usage.track)) return std::nullopt;
    const TrackEncoderUsage& t = usage.track;
    return std::array<std::uint32_t, 8>{static_cast<std::uint32_t>(t.gpuFailure.site),
                                        t.gpuFailure.nativeStatus,
                                        t.gpuFailure.vendorId,
                                        t.gpuFailure.deviceId,
                                        t.info.gpuFallbackCode,
                                        encoderBackendIndex(t.info.backend),
                                        t.id == "0" ? 0u : 1u,
                                        t.epoch};
}

std::optional<GpuFailureDetail> parseGpuFailureDetail(const Json& value) {
    if (!value.isObject() || std::get<JsonObject>(value).size() != 4) return std::nullopt;
    double site = 0, status = 0, vendor = 0, device = 0;
    if (!jsonWholeNumberAtMost(&jsonMember(&value, "site"), 4294967295.0, site) ||
        !jsonWholeNumberAtMost(&jsonMember(&value, "nativeStatus"), 4294967295.0, status) ||
        !jsonWholeNumberAtMost(&jsonMember(&value, "vendorId"), 4294967295.0, vendor) ||
        !jsonWholeNumberAtMost(&jsonMember(&value, "deviceId"), 4294967295.0, device))
        return std::nullopt;
    const bool inRange = site <= 15 || (site >= 100 && site <= 119) || (site >= 200 && site <= 219) ||
                         (site >= 300 && site <= 319);
    if (!inRange) return std::nullopt;
    if (vendor != 4318 && vendor != 4098 && vendor != 32902) return std::nullopt;
    if ((site >= 100 && site <= 119 && vendor != 4318) || (site >= 200 && site <= 219 && vendor != 4098) ||
        (site >= 300 && site <= 319 && vendor != 32902))
        return std::nullopt;
    GpuFailureDetail detail;
    detail.site = static_cast<std::int32_t>(site);
    detail.nativeStatus = static_cast<std::uint32_t>(status);
    detail.vendorId = static_cast<std::uint32_t>(vendor);
    detail.deviceId = static_cast<std::uint32_t>(device);
    return detail;
}

std::optional<WorkerEncoderUsage> parseWorkerEncoderUsage(const Json& value) {
    if (!value.isObject()) return std::nullopt;
    const JsonObject& object = std::get<JsonObject>(value);
    const bool withFailure = object.contains("gpuFailure");
    if (object.size() != (withFailure ? 7u : 6u)) return std::nullopt;
    for (const char* member : {"type", "sessionId", "topologyEpoch", "id", "epoch", "encoderInfo"})
        if (!object.contains(member)) return std::nullopt;
    const Json& type = jsonMember(&value, "type");
    if (!type.isString() || std::get<std::string>(type) != "worker.encoder.usage") return std::nullopt;
    const std::optional<EncoderInfo> info = parseEncoderInfo(jsonMember(&value, "encoderInfo"));
    if (!info) return std::nullopt;
    double topologyEpoch = 0, epoch = 0;
    if (!jsonWholeNumberAtMost(&jsonMember(&value, "topologyEpoch"), 65535, topologyEpoch) ||
        !jsonWholeNumberAtMost(&jsonMember(&value, "epoch"), 65535, epoch))
        return std::nullopt;
    const Json& session = jsonMember(&value, "sessionId");
    const Json& id = jsonMember(&value, "id");
    if (!session.isString() || !id.isString()) return std::nullopt;
    WorkerEncoderUsage usage;
    usage.sessionId = std::get<std::string>(session);
    usage.topologyEpoch = static_cast<std::uint32_t>(topologyEpoch);
    usage.track.id = std::get<std::string>(id);
    usage.track.epoch = static_cast<std::uint32_t>(epoch);
    usage.track.info = *info;
    if (withFailure) {
        const std::optional<GpuFailureDetail> detail = parseGpuFailureDetail(jsonMember(&value, "gpuFailure"));
        if (!detail) return std::nullopt;
        usage.track.gpuFailure = *detail;
        if (!hasGpuFailureDetail(usage.track)) return std::nullopt;
    }
    if (workerEncoderUsageJson(usage).empty()) return std::nullopt;
    return usage;
}

std::string encoderDiagnosticsJson(const EncoderUsageSnapshot& usage, std::uint64_t nowMs) {
    if (!usage.activeSession || usage.entries.empty() || usage.receivedMs > nowMs ||
        nowMs - usage.receivedMs > kEncoderObservationMaxAgeMs) {
        return "{\"protocol\":\"host-encoder-diagnostics-v1\",\"observed\":false,\"observationAgeMs\":null,"
               "\"tracks\":[]}";
    }
    std::string text = "{\"protocol\":\"host-encoder-diagnostics-v1\",\"observed\":true,\"observationAgeMs\":" +
                       std::to_string(nowMs - usage.receivedMs) + ",\"tracks\":[";
    for (std::size_t i = 0; i < usage.entries.size(); ++i) {
        const TrackEncoderEntry& entry = usage.entries[i];
        if (i != 0) text += ',';
        text += "{\"id\":" + quoteJsonPrintable(entry.trackId) + ",\"epoch\":" + std::to_string(entry.epoch) +
                ",\"info\":" + encoderInfoJson(entry.info) + "}";
    }
    text += "]}";
    return text;
}

}  // namespace host
