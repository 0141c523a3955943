#include "media/encode/encoder_usage.h"

#include <stdexcept>

#include "foundation/events/event_reader.h"
#include "foundation/text/text.h"

namespace host {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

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
        if (!jsonWholeNumberAtMost(&jsonMember(&values, "stage"), 5, stage) || stage < 1 ||
            !jsonWholeNumberAtMost(&jsonMember(&values, "fallback"), 44, fallback) ||
            !isValidGpuFallbackCode(static_cast<std::int64_t>(fallback)) ||
            !jsonWholeNumberAtMost(&jsonMember(&values, "error"), 7, error) || !jsonWholeNumberAtMost(&jsonMember(&values, "items"), 1, items))
            continue;
        const bool owned = jsonBool(&jsonMember(&values, "owned"), false);
        const std::string backend = encoderBackendName(static_cast<std::uint32_t>(stage));
        if (owned != (gpuVendorForBackend(backend) != 0)) continue;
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
