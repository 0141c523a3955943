#include "media/encode/encoder_usage.h"

#include <cmath>
#include <stdexcept>

#include "foundation/event_reader.h"
#include "foundation/text.h"

namespace host {

namespace {

bool isGpuBackendName(std::string_view backend) { return gpuVendorForBackend(backend) != 0; }

bool isWhole(const Json& value, double minimum, double maximum, double& out) {
    if (!value.isNumber()) return false;
    const double x = std::get<double>(value);
    if (!std::isfinite(x) || x != std::floor(x) || x < minimum || x > maximum) return false;
    out = x;
    return true;
}

const char* flag(bool value) { return value ? "true" : "false"; }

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
    if (!isLowercaseUuidText(usage.sessionId) || usage.topologyEpoch > 65535 || !isValidTrackEncoderUsage(track))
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
    if (!isWhole(jsonMember(&value, "site"), 0, 4294967295.0, site) ||
        !isWhole(jsonMember(&value, "nativeStatus"), 0, 4294967295.0, status) ||
        !isWhole(jsonMember(&value, "vendorId"), 0, 4294967295.0, vendor) ||
        !isWhole(jsonMember(&value, "deviceId"), 0, 4294967295.0, device))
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
    if (!isWhole(jsonMember(&value, "topologyEpoch"), 0, 65535, topologyEpoch) ||
        !isWhole(jsonMember(&value, "epoch"), 0, 65535, epoch))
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

std::string recentEncoderUsageJson(const std::string& eventsText) {
    Json events;
    try {
        events = parseControlJson(eventsText);
    } catch (...) {
        return "null";
    }
    if (!events.isArray()) return "null";
    const Json* last = nullptr;
    for (const Json& record : std::get<JsonArray>(events)) {
        const Json& values = jsonMember(&record, "values");
        if (jsonString(&jsonMember(&record, "event")) != "hostAction" || !values.isObject()) continue;
        const Json& action = jsonMember(&values, "action");
        const Json& active = jsonMember(&values, "active");
        const Json& ok = jsonMember(&values, "ok");
        if (!action.isNumber() || std::get<double>(action) != 254) continue;
        if (!active.isBool() || !std::get<bool>(active) || !ok.isBool() || !std::get<bool>(ok)) continue;
        double stage = 0, fallback = 0, error = 0, items = 0;
        if (!isWhole(jsonMember(&values, "stage"), 1, 5, stage) ||
            !isWhole(jsonMember(&values, "fallback"), 0, 44, fallback) ||
            !isValidGpuFallbackCode(static_cast<std::int64_t>(fallback)) ||
            !isWhole(jsonMember(&values, "error"), 0, 7, error) || !isWhole(jsonMember(&values, "items"), 0, 1, items))
            continue;
        const bool owned = jsonBool(&jsonMember(&values, "owned"), false);
        const std::string backend = encoderBackendName(static_cast<std::uint32_t>(stage));
        if (owned != isGpuBackendName(backend)) continue;
        const Json& time = jsonMember(&record, "time");
        if (!time.isString() || !isEventTimeText(std::get<std::string>(time))) continue;
        last = &record;
    }
    if (last == nullptr) return "null";
    const Json& values = jsonMember(last, "values");
    const std::string backend = encoderBackendName(static_cast<std::uint32_t>(jsonNumber(&jsonMember(&values, "stage"), 0)));
    return "{\"protocol\":\"host-encoder-usage-v1\",\"trackId\":" +
           std::string(jsonNumber(&jsonMember(&values, "items"), 0) == 0 ? "\"0\"" : "\"1\"") +
           ",\"time\":" + jsonQuote(jsonString(&jsonMember(last, "time"))) + ",\"backend\":" + jsonQuote(backend) +
           ",\"hardwareVerified\":" + flag(jsonBool(&jsonMember(&values, "owned"), false)) +
           ",\"gpuFallbackCode\":" +
           std::to_string(static_cast<std::uint32_t>(jsonNumber(&jsonMember(&values, "fallback"), 0))) +
           ",\"softwareFallbackCode\":" +
           std::to_string(static_cast<std::uint32_t>(jsonNumber(&jsonMember(&values, "error"), 0))) + "}";
}

std::string encoderSettingsViewJson(const EncoderSettingsState& state, const std::vector<gpu::Adapter>& adapters,
                                    const EncoderSettingsViewInput& input) {
    std::string list;
    std::size_t listed = 0;
    for (const gpu::Adapter& adapter : adapters) {
        if (adapter.luid == 0) continue;
        if (++listed > kMaxEncoderViewAdapters) throw std::runtime_error("encoder_inventory_unavailable");
        if (!list.empty()) list += ',';
        const bool candidate = adapter.vendorId == gpu::kVendorNvidia || adapter.vendorId == gpu::kVendorAmd ||
                               adapter.vendorId == gpu::kVendorIntel;
        list += "{\"id\":" + jsonQuote(formatLuid(adapter.luid)) + ",\"vendorId\":" + std::to_string(adapter.vendorId) +
                ",\"deviceId\":" + std::to_string(adapter.deviceId) + ",\"name\":" +
                (isValidDisplayText(adapter.name) ? jsonQuote(adapter.name) : std::string("null")) +
                ",\"candidate\":" + flag(candidate) + "}";
    }
    std::string text = "{\"schema\":1,\"supported\":true,\"autoSupported\":true,\"administrator\":";
    text += flag(input.administrator);
    text += ",\"revision\":" + jsonQuote(state.revision);
    text += ",\"backend\":" + jsonQuote(state.backend);
    text += ",\"adapterId\":" + (state.adapter ? jsonQuote(formatLuid(*state.adapter)) : std::string("null"));
    text += ",\"operationId\":" + (state.operationId.empty() ? std::string("null") : jsonQuote(state.operationId));
    text += std::string(",\"inventoryKnown\":") + flag(input.inventoryKnown);
    text += ",\"inventoryIsEncoderSupport\":false,\"adapters\":[" + list + "]";
    text += ",\"recentUsage\":" + (input.eventsReadable ? recentEncoderUsageJson(input.eventsText) : std::string("null"));
    text += '}';
    return text;
}

}  // namespace host
