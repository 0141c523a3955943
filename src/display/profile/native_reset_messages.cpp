/*
 * Turns reset steps and console answers into JSON text and back, and carries that text through a
 * caller-supplied transfer function as length-prefixed frames. Writers replace an unlisted code
 * with "failed", while the parsers refuse one. Reading has two stages: readNativeResetMessage
 * yields a JSON object, then a parse function checks its type, ranges and vocabulary before
 * handing anything to the caller. The two constant tables are the only shared data, and nothing is
 * remembered between calls.
 */
#include "display/profile/native_reset_messages.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace host {
namespace {

// Lookups compare whole strings, so the order is free. The explicit size matters: with one entry
// fewer, the last slot would become an empty string_view and the empty code would count as valid.
constexpr std::array<std::string_view, 42> kCodes = {
    "confirmed",         "confirmation_required", "console",           "remote_session",
    "not_console",       "locked",                "connected",         "service_unavailable",
    "service_busy",      "protocol",              "idle",              "stream_active",
    "rdp_active",        "rdp_session_active",    "console_operation", "display_operation",
    "recovery_running",  "worker_running",        "none",              "change_pending",
    "controller_active", "reservation_held",      "absent",            "present",
    "transport_unavailable", "identity_unavailable", "not_selected",   "console_active",
    "console_reenabled", "display_active",        "no_active_display", "owned_output_active",
    "reenable_rejected", "reenable_unverified",   "query_failed",      "ineligible",
    "moved",             "nothing_to_move",       "backup_failed",     "move_partial",
    "reinitialized",     "failed"};

// "session" and "sessions" are two separate names, and matching is exact.
constexpr std::array<std::string_view, 9> kStepNames = {"confirm", "session", "service", "sessions", "pending",
                                                         "sdk",     "console", "archive", "reinitialize"};

// "failed" must stay in kCodes, or the replacement written for a code such as "odd" would be
// refused by the parsers.
std::string writtenCode(std::string_view code) { return isNativeResetCode(code) ? std::string(code) : "failed"; }

// The codes that go with a successful console result; the console parser requires "ok" to be true
// for these and false for the others.
bool consoleCodeOk(std::string_view code) {
    return code == "console_active" || code == "console_reenabled" || code == "display_active";
}

// Numbers are held as doubles, so this must pass before a caller casts to an integer: converting
// an out-of-range or NaN double is undefined. With a maximum of 64, 64 passes while 1.5, -1 and 65
// do not.
bool wholeInRange(const Json& value, double maximum) {
    if (!value.isNumber()) return false;
    const double x = std::get<double>(value);
    return std::isfinite(x) && std::trunc(x) == x && x >= 0 && x <= maximum;
}

// Null means missing or not a boolean, which keeps that case apart from a member that is present
// and false.
const Json* boolMember(const Json& object, std::string_view key) {
    const Json& member = jsonMember(&object, key);
    return member.isBool() ? &member : nullptr;
}

bool typeIs(const Json& message, std::string_view type) {
    const Json& member = jsonMember(&message, "type");
    return member.isString() && std::get<std::string>(member) == type;
}

}  // namespace

bool isNativeResetCode(std::string_view text) {
    return std::find(kCodes.begin(), kCodes.end(), text) != kCodes.end();
}

bool isNativeResetStepName(std::string_view text) {
    return std::find(kStepNames.begin(), kStepNames.end(), text) != kStepNames.end();
}

std::string nativeResetStepsJson(const std::vector<NativeResetStep>& steps) {
    std::string out = "[";
    for (const NativeResetStep& s : steps) {
        if (!isNativeResetStepName(s.step)) continue;
        // The comma depends on the text so far, not on the step's index, so a skipped first step
        // leaves no leading comma.
        if (out.size() > 1) out += ',';
        out += "{\"step\":" + jsonQuote(s.step) + ",\"ok\":" + (s.ok ? "true" : "false") +
               ",\"code\":" + jsonQuote(writtenCode(s.code)) + "}";
    }
    return out + "]";
}

std::string nativeResetResultJson(bool ok, const std::vector<NativeResetStep>& steps, std::uint64_t moved) {
    std::string code = "none";
    if (ok) {
        code = "reinitialized";
    } else {
        // The search covers the steps as given, including any whose name nativeResetStepsJson
        // leaves out of the list.
        const auto failed = std::find_if(steps.begin(), steps.end(), [](const NativeResetStep& s) { return !s.ok; });
        if (failed != steps.end()) code = writtenCode(failed->code);
    }
    return "{\"type\":\"native.reset.result\",\"ok\":" + std::string(ok ? "true" : "false") +
           ",\"code\":" + jsonQuote(code) + ",\"moved\":" + std::to_string(std::min<std::uint64_t>(moved, kNativeResetMovedCap)) +
           ",\"steps\":" + nativeResetStepsJson(steps) + "}";
}

// The reply's own top-level "code" is not read; the returned text derives it again from the
// combined steps.
std::string parseNativeResetResult(const Json& reply, std::vector<NativeResetStep>& steps) {
    const auto protocol = [] { return std::runtime_error("protocol"); };
    const Json& list = jsonMember(&reply, "steps");
    const Json* ok = boolMember(reply, "ok");
    const Json& moved = jsonMember(&reply, "moved");
    // The array test must come before std::get, which throws a different exception on the wrong
    // type.
    if (!typeIs(reply, "native.reset.result") || !list.isArray() || std::get<JsonArray>(list).size() > kNativeResetStepsMax ||
        !ok || !wholeInRange(moved, kNativeResetMovedCap))
        throw protocol();
    // Steps collect here first, so a malformed later element leaves the caller's vector untouched.
    std::vector<NativeResetStep> read;
    for (const Json& element : std::get<JsonArray>(list)) {
        const Json* stepOk = element.isObject() ? boolMember(element, "ok") : nullptr;
        if (!stepOk) throw protocol();
        NativeResetStep step{jsonString(&jsonMember(&element, "step")), jsonString(&jsonMember(&element, "code")),
                             std::get<bool>(*stepOk)};
        // Checking after the conversion means that whatever jsonString gives for a missing or
        // non-string member must still be a listed word.
        if (!isNativeResetStepName(step.step) || !isNativeResetCode(step.code)) throw protocol();
        read.push_back(std::move(step));
    }
    steps.insert(steps.end(), read.begin(), read.end());
    // The loop runs over the combined list, so a failed step the caller added earlier also turns
    // the result into a failure. A reply with "ok" false stays a failure even if its steps all
    // passed, and its code is then "none".
    bool all = std::get<bool>(*ok);
    for (const NativeResetStep& s : steps) all = all && s.ok;
    return nativeResetResultJson(all, steps, static_cast<std::uint64_t>(std::get<double>(moved)));
}

// "ok" and "code" are written as given; the caller must pair them as consoleCodeOk expects, or the
// parser refuses the text.
std::string nativeResetConsoleResultJson(const NativeResetConsoleResult& r) {
    return "{\"type\":\"native.reset.console.result\",\"ok\":" + std::string(r.ok ? "true" : "false") +
           ",\"code\":" + jsonQuote(writtenCode(r.code)) + ",\"consoleKnown\":" + (r.consoleKnown ? "true" : "false") +
           ",\"activeDisplays\":" + std::to_string(std::min<std::uint64_t>(r.activeDisplays, 64)) +
           ",\"systemError\":" + std::to_string(r.systemError) + "}";
}

std::optional<NativeResetConsoleResult> parseNativeResetConsoleResult(const Json& message) {
    const Json* ok = boolMember(message, "ok");
    const Json* known = boolMember(message, "consoleKnown");
    const Json& code = jsonMember(&message, "code");
    const Json& active = jsonMember(&message, "activeDisplays");
    const Json& error = jsonMember(&message, "systemError");
    if (!typeIs(message, "native.reset.console.result") || !ok || !known || !code.isString() ||
        !isNativeResetCode(std::get<std::string>(code)) || !wholeInRange(active, 64) ||
        !wholeInRange(error, 4294967295.0))
        return std::nullopt;
    NativeResetConsoleResult r;
    r.ok = std::get<bool>(*ok);
    r.code = std::get<std::string>(code);
    // Checks both directions: true with "query_failed" is refused, and so is false with
    // "console_reenabled".
    if (r.ok != consoleCodeOk(r.code)) return std::nullopt;
    r.consoleKnown = std::get<bool>(*known);
    r.activeDisplays = static_cast<std::uint64_t>(std::get<double>(active));
    r.systemError = static_cast<std::uint32_t>(std::get<double>(error));
    return r;
}

std::optional<Json> readNativeResetMessage(const NativeResetTransfer& transfer, std::uint32_t timeoutMs) {
    std::uint8_t header[4] = {};
    if (!transfer(false, header, sizeof header, timeoutMs)) return std::nullopt;
    // Each byte is widened before its shift, so the top byte cannot run into the sign bit of an
    // int. Bytes 44, 1, 0, 0 give 44 + 256 = 300.
    const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                 std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    // The limit is applied before the buffer is allocated, so a header cannot ask for more than
    // kNativeResetFrameMax bytes.
    if (length == 0 || length > kNativeResetFrameMax) return std::nullopt;
    std::string text(length, '\0');
    if (!transfer(false, reinterpret_cast<std::uint8_t*>(text.data()), text.size(), timeoutMs)) return std::nullopt;
    try {
        Json value = parseControlJson(text);
        if (!value.isObject()) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeNativeResetMessage(const NativeResetTransfer& transfer, std::string_view text, std::uint32_t timeoutMs) {
    if (text.empty() || text.size() > kNativeResetFrameMax) return false;
    const auto length = static_cast<std::uint32_t>(text.size());
    std::uint8_t header[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                              static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    // The frame goes out in two transfers. If the second fails, the header has already been sent,
    // so a false result does not mean that nothing was written.
    if (!transfer(true, header, sizeof header, timeoutMs)) return false;
    // The transfer takes a mutable pointer because it serves reads too, so the read-only view is
    // copied first.
    std::string copy(text);
    return transfer(true, reinterpret_cast<std::uint8_t*>(copy.data()), copy.size(), timeoutMs);
}

}  // namespace host
