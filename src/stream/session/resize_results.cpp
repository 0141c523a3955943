/*
 * Writes the result messages of a resize as JSON text and reads a worker result back into a
 * checked outcome. The writers join the identity fields, the numbers and the display state in a
 * fixed member order. parseNativeResizeOutcome goes the other way and yields nothing unless all
 * the members it reads are well formed and agree with each other. Stage timings are clamped by
 * resizeStageMs when the caller builds the array; resizeStagesJson prints whatever the array
 * holds.
 */
#include "stream/session/resize_results.h"

#include <cmath>

#include "display/virtual/display_state_json.h"

namespace host {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Range and wholeness are tested on the double before the cast, because converting a double
// outside the target's range is undefined. A double holds 4294967295 exactly, so even the largest
// maximum has a sharp edge: 4294967296 gives nullopt, as do 0.5 and -1.
std::optional<std::uint32_t> readOptionalUnsigned(const Json& message, std::string_view key, std::uint32_t maximum) {
    const Json& value = jsonMember(&message, key);
    if (!value.isNumber()) return std::nullopt;
    const double number = std::get<double>(value);
    if (!std::isfinite(number) || std::floor(number) != number || number < 0 || number > maximum) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::optional<NativeResizeOutcome> parseNativeResizeOutcome(const Json& message) {
    if (!message.isObject()) return std::nullopt;
    NativeResizeOutcome outcome;
    // An absent reason keeps the default 0, but a present one that cannot be read rejects the
    // whole message instead of passing as 0. The console flag below is treated the same way.
    if (jsonHasMember(message, "nativeReason")) {
        const std::optional<std::uint32_t> reason = readOptionalUnsigned(message, "nativeReason", 255);
        // Accepted reasons are 0 to 38 and 255; 39 and 254 pass the read above and are refused
        // here.
        if (!reason || (*reason > 38 && *reason != 255)) return std::nullopt;
        outcome.nativeReason = *reason;
    }
    if (jsonHasMember(message, "consoleReturned")) {
        const Json& returned = jsonMember(&message, "consoleReturned");
        if (!returned.isBool()) return std::nullopt;
        outcome.consoleReturned = std::get<bool>(returned);
    }
    const Json& ok = jsonMember(&message, "ok");
    if (!ok.isBool()) return std::nullopt;
    const auto stage = readOptionalUnsigned(message, "nativeStage", 9);
    const auto error = readOptionalUnsigned(message, "nativeError", 4294967295u);
    const auto profile = readOptionalUnsigned(message, "profileStage", 7);
    // Unlike the two optional members, these three have to be present, on success too.
    if (!stage || !error || !profile) return std::nullopt;
    outcome.nativeStage = *stage;
    outcome.nativeError = *error;
    outcome.profileStage = *profile;
    // Success must come with all four numbers zero, so {"ok":true,"nativeStage":3,...} is a
    // contradiction and gives no outcome.
    if (std::get<bool>(ok) &&
        (outcome.nativeStage != 0 || outcome.nativeError != 0 || outcome.profileStage != 0 || outcome.nativeReason != 0))
        return std::nullopt;
    return outcome;
}

std::string resizeStagesJson(const ResizeStages& stages) {
    // The keys pair with the stage values by index. A change to the order or length of
    // ResizeStages has to be made here as well, or values get the wrong names or the loop reads
    // past the keys.
    static constexpr const char* kKeys[9] = {"suspendMs", "displayMs", "sdkMs",     "settleMs", "confirmMs",
                                             "startMs",   "captureMs", "encoderMs", "audioMs"};
    std::string out = "{";
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (i) out += ",";
        out += std::string("\"") + kKeys[i] + "\":" + std::to_string(stages[i]);
    }
    return out + "}";
}

std::uint32_t resizeStageMs(std::int64_t ms) {
    if (ms < 0) return 0;
    return ms > kResizeStageCapMs ? kResizeStageCapMs : static_cast<std::uint32_t>(ms);
}

Json withResizeStages(Json message, const ResizeStages& stages) {
    if (!message.isObject()) return message;
    // Going through resizeStagesJson keeps the member names in one place. The isObject test above
    // has to come first, since std::get throws on any other kind of value.
    std::get<JsonObject>(message)["resizeStages"] = parseControlJson(resizeStagesJson(stages));
    return message;
}

// The numbers are written as given, without the consistency test of parseNativeResizeOutcome: a
// result with ok true and nativeReason 3 is still written, and the reader then refuses it.
std::string nativeResizeResultJson(const StreamResize& resize, const WorkerViewportResult& result,
                                   std::uint32_t profileStage, bool desktopAvailable) {
    return "{\"type\":\"worker.resize.result\"," + resizeIdentityFields(resize) + ",\"ok\":" + flag(result.ok) +
           ",\"nativeStage\":" + std::to_string(result.nativeStage) + ",\"nativeError\":" +
           std::to_string(result.nativeError) + ",\"nativeReason\":" + std::to_string(result.nativeReason) +
           ",\"consoleReturned\":" + flag(result.consoleReturned) + ",\"profileStage\":" + std::to_string(profileStage) +
           ",\"desktopAvailable\":" + flag(desktopAvailable) + ",\"display\":" + displayStateJson(result.display) + "}";
}

std::string nativeResizeFailedJson(const StreamResize& resize, const WorkerViewportResult& result) {
    return "{\"type\":\"stream.resize.failed\"," + resizeIdentityFields(resize) + ",\"reason\":" +
           jsonQuote(result.reason) + ",\"rollbackAttempted\":" +
           flag(jsonBool(&jsonMember(&result.details, "rollbackAttempted"), false)) + ",\"rollbackSucceeded\":" +
           flag(jsonBool(&jsonMember(&result.details, "rollbackSucceeded"), false)) + "}";
}

std::string initialViewportResultJson(const StreamResize& resize, const WorkerViewportResult& result,
                                      bool desktopAvailable) {
    const bool failed = !result.ok;
    // Stage and error are copied even on success, whereas a reason left in an ok result is written
    // as 0 and its two flags as false.
    return "{\"type\":\"worker.initial.result\"," + resizeIdentityFields(resize) + ",\"ok\":" + flag(result.ok) +
           ",\"nativeStage\":" + std::to_string(result.nativeStage) + ",\"nativeError\":" +
           std::to_string(result.nativeError) + ",\"nativeReason\":" + std::to_string(failed ? result.nativeReason : 0) +
           ",\"unchanged\":" + flag(failed && result.unchanged) + ",\"restored\":" + flag(failed && result.restored) +
           ",\"desktopAvailable\":" + flag(desktopAvailable) + ",\"display\":" + displayStateJson(result.display) +
           ",\"command\":" + serializeJson(&result.stream) + "}";
}

}  // namespace host
