/*
 * Turns the saved update state, the launch clock and the setup program's result into JSON and
 * back, and derives the status to report from them. Each parser checks the member count, the
 * schema number and the form of the values, and gives either a whole record or nullopt. The
 * writers build their text by hand, so a field added to one has to be added to its parser and that
 * parser's count too. deriveHostUpdateStatus combines a parsed state with a result, or with a
 * timeout when no result came.
 */
#include "update/update_state.h"

#include <cmath>

#include "foundation/files/data_dir.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "update/release_signature.h"

namespace host {
namespace {

// The position is the number hostUpdateStageNumber gives out, plus one: "accepted" is 1,
// "installing" 4, "rejected" 8. Reordering changes those numbers.
constexpr std::string_view kStates[] = {"accepted", "downloading", "verifying", "installing",
                                        "completed", "failed",      "deferred",  "rejected"};

constexpr std::string_view kCompletedCodes[] = {"", "display_attention"};
// Only codes a result text may carry. install_result_missing is absent because
// deriveHostUpdateStatus sets it itself when no result came.
constexpr std::string_view kFailedCodes[] = {"install_failed",     "existing_install_required",
                                             "certificate_trust_required", "driver_install_required",
                                             "not_newer",          "stage_failed",
                                             "launch_failed"};

// Lower case is refused, so isBracedGuidText accepts a single spelling of each GUID.
bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Goes through UTF-16 so that the text does not depend on the system's narrow code page, as
// path::string() can on Windows.
std::string pathText(const std::filesystem::path& path) { return toUtf8(path.u16string()); }

template <std::size_t N>
bool among(std::string_view value, const std::string_view (&list)[N]) {
    for (const std::string_view item : list) {
        if (item == value) return true;
    }
    return false;
}

}  // namespace

bool isHostUpdateCode(std::string_view code) { return among(code, kHostUpdateCodes); }

// An unknown code gives 0, the same as the first entry; isHostUpdateCode tells the two apart.
std::uint32_t hostUpdateCodeIndex(std::string_view code) {
    for (std::uint32_t i = 0; i < std::size(kHostUpdateCodes); ++i) {
        if (kHostUpdateCodes[i] == code) return i;
    }
    return 0;
}

// Numbers start at 1, which leaves 0 free to mean an unknown state.
std::uint32_t hostUpdateStageNumber(std::string_view state) {
    for (std::uint32_t i = 0; i < std::size(kStates); ++i) {
        if (kStates[i] == state) return i + 1;
    }
    return 0;
}

bool isBracedGuidText(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        // The opening brace shifts the 8-4-4-4-12 groups by one: digits at 1 to 8, a dash at 9,
        // and so on, up to the last twelve digits at 25 to 36.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !isUpperHexDigit(text[i])) return false;
    }
    return true;
}

bool isStagingDirectory(const std::filesystem::path& path, const std::filesystem::path& stagingRoot) {
    // A bare name has an empty parent path, which would otherwise match an empty root.
    if (stagingRoot.empty()) return false;
    // The parent must be the root itself, so a GUID folder one level deeper, or one reached
    // through "..", is refused.
    if (!pathsEqualIgnoringCase(path.parent_path().u16string(), stagingRoot.u16string())) return false;
    return isBracedGuidText(pathText(path.filename()));
}

std::string hostUpdateStateJson(const HostUpdateState& state) {
    return "{\"schema\":1,\"requestId\":" + jsonQuote(state.requestId) + ",\"fromVersion\":" +
           jsonQuote(state.fromVersion) + ",\"targetVersion\":" + jsonQuote(state.targetVersion) +
           ",\"stage\":" + jsonQuote(pathText(state.stage)) + ",\"startedAt\":" + std::to_string(state.startedAt) +
           "}";
}

std::optional<HostUpdateState> parseHostUpdateState(std::string_view text, const std::filesystem::path& stagingRoot) {
    try {
        const Json value = parseControlJson(text);
        // An extra member changes the count, so such a text is refused and not partly read.
        if (!value.isObject() || std::get<JsonObject>(value).size() != 6) return std::nullopt;
        const Json& schema = jsonMember(&value, "schema");
        if (!schema.isNumber() || jsonNumber(&schema, 0) != 1) return std::nullopt;
        HostUpdateState state;
        state.requestId = jsonString(&jsonMember(&value, "requestId"));
        state.fromVersion = jsonString(&jsonMember(&value, "fromVersion"));
        state.targetVersion = jsonString(&jsonMember(&value, "targetVersion"));
        state.stage = std::filesystem::path(toWide(jsonString(&jsonMember(&value, "stage"))));
        const Json& started = jsonMember(&value, "startedAt");
        if (!started.isNumber()) return std::nullopt;
        const double at = jsonNumber(&started, -1);
        // Up to 9e15, which is below 2^53, a double holds every whole number exactly, so the cast
        // below loses nothing. NaN, -1 and 1.5 are all refused.
        if (!std::isfinite(at) || at < 0 || at > 9e15 || at != std::floor(at)) return std::nullopt;
        state.startedAt = static_cast<std::int64_t>(at);
        // The stage is checked against the root here, so a state that names a folder elsewhere
        // does not get through.
        if (!isUpdateRequestId(state.requestId) || !isVersionText(state.fromVersion) ||
            !isVersionText(state.targetVersion) || !isStagingDirectory(state.stage, stagingRoot)) {
            return std::nullopt;
        }
        return state;
    } catch (...) {
        // parseControlJson throws on malformed text; the caller sees the same nullopt as for a
        // wrong field.
        return std::nullopt;
    }
}

std::filesystem::path hostUpdateLaunchClockPath(const std::filesystem::path& statePath) {
    std::filesystem::path path = statePath;
    // Works on a copy because replace_extension changes the path in place: host-update.json
    // becomes host-update.launch.json.
    return path.replace_extension(".launch.json");
}

std::string hostUpdateLaunchClockJson(const HostUpdateLaunchClock& clock) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string identity(16, '0');
    // Writes the highest four bits first: the shift runs from 60 down to 0, so 0x1a becomes
    // fourteen zeros and "1a". It is text because a JSON number read as a double could not hold
    // all 64 bits.
    for (int i = 0; i < 16; ++i) identity[static_cast<std::size_t>(i)] = kHex[(clock.bootIdentity >> (60 - 4 * i)) & 15];
    return "{\"schema\":1,\"requestId\":" + jsonQuote(clock.requestId) + ",\"startedAt\":" +
           std::to_string(clock.startedAt) + ",\"tickMs\":" + std::to_string(clock.tickMs) + ",\"bootIdentity\":\"" +
           identity + "\"}";
}

std::optional<HostUpdateLaunchClock> parseHostUpdateLaunchClock(std::string_view text) {
    try {
        const Json value = parseControlJson(text);
        if (!value.isObject() || std::get<JsonObject>(value).size() != 5) return std::nullopt;
        const Json& schema = jsonMember(&value, "schema");
        if (!schema.isNumber() || jsonNumber(&schema, 0) != 1) return std::nullopt;
        // Accepts whole numbers from 0 to 9e15, the same range as startedAt in the saved state, so
        // both casts below are exact.
        auto whole = [&](const char* key, double& out) {
            const Json& member = jsonMember(&value, key);
            if (!member.isNumber()) return false;
            out = jsonNumber(&member, -1);
            return std::isfinite(out) && out >= 0 && out <= 9e15 && out == std::floor(out);
        };
        double started = 0;
        double tick = 0;
        if (!whole("startedAt", started) || !whole("tickMs", tick)) return std::nullopt;
        HostUpdateLaunchClock clock;
        clock.requestId = jsonString(&jsonMember(&value, "requestId"));
        clock.startedAt = static_cast<std::int64_t>(started);
        clock.tickMs = static_cast<std::uint64_t>(tick);
        const std::string identity = jsonString(&jsonMember(&value, "bootIdentity"));
        // Exactly sixteen digits: at four bits each they fill the 64-bit value with nothing
        // shifted out.
        if (identity.size() != 16 || !isUpdateRequestId(clock.requestId)) return std::nullopt;
        for (const char c : identity) {
            // Upper-case digits give -1 and are refused, matching what the writer produces; 'b'
            // gives 11.
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return std::nullopt;
            clock.bootIdentity = clock.bootIdentity << 4 | static_cast<std::uint64_t>(digit);
        }
        // The writer does not check for zero, so a clock written with a zero identity does not
        // read back.
        if (clock.bootIdentity == 0) return std::nullopt;
        return clock;
    } catch (...) {
        return std::nullopt;
    }
}

std::string hostUpdateStatusJson(const HostUpdateStatus& status) {
    // Members without the surrounding braces; the caller has to place them inside an object.
    return "\"requestId\":" + jsonQuote(status.requestId) + ",\"state\":" + jsonQuote(status.state) +
           ",\"code\":" + jsonQuote(status.code) + ",\"version\":" + jsonQuote(status.version) +
           ",\"rebootRequired\":" + (status.rebootRequired ? "true" : "false");
}

HostUpdateStatus deriveHostUpdateStatus(const HostUpdateState& state, const std::optional<InstallResult>& result,
                                        bool timedOut, std::string_view own) {
    HostUpdateStatus status;
    status.requestId = state.requestId;
    status.version = std::string(own);
    if (result) {
        // The setup program's word is not enough: its version and the running one must both be the
        // target. With target 1.3.0 and 1.2.0 still running, a completed result becomes "failed".
        const bool completed =
            result->outcomeCompleted && result->version == state.targetVersion && own == state.targetVersion;
        status.state = completed ? "completed" : "failed";
        // A result that claimed success but did not hold up carries a code meant for success, so
        // install_failed replaces it. A result that itself says failed keeps its own code.
        status.code = completed || !result->outcomeCompleted ? result->code : "install_failed";
        status.rebootRequired = result->rebootRequired;
    } else if (timedOut) {
        // Without a result, only the running version can show whether the update arrived.
        const bool arrived = own == state.targetVersion;
        status.state = arrived ? "completed" : "failed";
        status.code = arrived ? "result_unreported" : "install_result_missing";
    } else {
        status.state = "installing";
    }
    return status;
}

std::string installResultJson(const InstallResult& result, std::int32_t completedSteps) {
    // Clamps to the range parseInstallResult accepts: 9 is written as 6 and -1 as 0.
    const std::int32_t steps = completedSteps < 0 ? 0 : (completedSteps > 6 ? 6 : completedSteps);
    return "{\"schema\":1,\"product\":\"host\",\"version\":" + jsonQuote(result.version) + ",\"outcome\":\"" +
           (result.outcomeCompleted ? "completed" : "failed") + "\",\"completed\":" + std::to_string(steps) +
           ",\"rebootRequired\":" + (result.rebootRequired ? "true" : "false") +
           ",\"attention\":" + (result.attention ? "true" : "false") + ",\"code\":" + jsonQuote(result.code) + "}";
}

std::optional<InstallResult> parseInstallResult(std::string_view text) {
    try {
        const Json value = parseControlJson(text);
        if (!value.isObject() || std::get<JsonObject>(value).size() != 8) return std::nullopt;
        const Json& schema = jsonMember(&value, "schema");
        const Json& product = jsonMember(&value, "product");
        if (!schema.isNumber() || jsonNumber(&schema, 0) != 1) return std::nullopt;
        if (!product.isString() || jsonString(&product) != "host") return std::nullopt;
        const Json& outcome = jsonMember(&value, "outcome");
        const std::string outcomeText = jsonString(&outcome);
        if (!outcome.isString() || (outcomeText != "completed" && outcomeText != "failed")) return std::nullopt;
        const Json& completed = jsonMember(&value, "completed");
        // Checked but not kept in the result, which is why installResultJson takes the step count
        // as a separate argument.
        const double steps = jsonNumber(&completed, -1);
        if (!completed.isNumber() || !std::isfinite(steps) || steps != std::floor(steps) || steps < 0 || steps > 6)
            return std::nullopt;
        const Json& reboot = jsonMember(&value, "rebootRequired");
        const Json& attention = jsonMember(&value, "attention");
        const Json& code = jsonMember(&value, "code");
        const Json& version = jsonMember(&value, "version");
        // Types are checked before the values are read, so the false fallbacks below cannot stand
        // in for a member of the wrong type.
        if (!reboot.isBool() || !attention.isBool() || !code.isString() || !version.isString()) return std::nullopt;
        InstallResult result;
        result.outcomeCompleted = outcomeText == "completed";
        result.version = jsonString(&version);
        result.code = jsonString(&code);
        if (!isVersionText(result.version)) return std::nullopt;
        // The code has to suit the outcome: "not_newer" with a completed outcome is refused, as is
        // "display_attention" with a failed one.
        if (result.outcomeCompleted ? !among(result.code, kCompletedCodes) : !among(result.code, kFailedCodes))
            return std::nullopt;
        result.rebootRequired = jsonBool(&reboot, false);
        result.attention = jsonBool(&attention, false);
        return result;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
