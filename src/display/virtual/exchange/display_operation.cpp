#include "display/virtual/exchange/display_operation.h"

#include <stdexcept>

namespace host {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isOperationId(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

bool isNonce(const std::string& text) {
    if (text.size() != 43) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

const std::string* stringMember(const Json& message, std::string_view key) {
    const Json& value = jsonMember(&message, key);
    return value.isString() ? &std::get<std::string>(value) : nullptr;
}

}  // namespace

bool DisplayOperationCorrelation::matches(const Json& message) const {
    const std::string* id = stringMember(message, "operationId");
    const std::string* n = stringMember(message, "nonce");
    return id && n && *id == operationId && *n == nonce;
}

DisplayOperationCorrelation readDisplayOperationCorrelation(const Json& message) {
    const std::string* id = stringMember(message, "operationId");
    const std::string* nonce = stringMember(message, "nonce");
    if (!id || !nonce || !isOperationId(*id) || !isNonce(*nonce))
        throw std::runtime_error("Invalid display operation correlation");
    return {*id, *nonce};
}

std::string displayOperationCorrelationJson(const DisplayOperationCorrelation& correlation) {
    return "\"operationId\":" + jsonQuote(correlation.operationId) + ",\"nonce\":" + jsonQuote(correlation.nonce);
}

std::int32_t readOwnedMonitorCount(const Json& message) {
    const Json& count = jsonMember(&message, "count");
    if (count.isNumber()) {
        const double value = std::get<double>(count);
        if (value == 1) return 1;
        if (value == 2) return 2;
    }
    throw std::runtime_error("Invalid owned monitor count");
}

std::string nativeCountRequestText(const NativeCountRequest& request) {
    return displayOperationCorrelationJson({request.operationId, request.nonce}) +
           ",\"count\":" + std::to_string(request.count);
}

NativeCountRequest parseNativeCountRequest(const Json& message) {
    DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(message);
    const std::int32_t count = readOwnedMonitorCount(message);
    return {std::move(correlation.operationId), std::move(correlation.nonce), count};
}

namespace {

bool wholeIn(const Json& value, double low, double high) {
    if (!value.isNumber()) return false;
    const double d = std::get<double>(value);
    return d >= low && d <= high && d == static_cast<double>(static_cast<std::int64_t>(d));
}

}  // namespace

std::optional<DisplayResultV2> parseDisplayResultV2(const Json& message) {
    const Json& v2 = jsonMember(&message, "v2");
    const Json& ok = jsonMember(&message, "ok");
    const Json& stage = jsonMember(&message, "nativeStage");
    const Json& error = jsonMember(&message, "nativeError");
    const Json& foreign = jsonMember(&v2, "foreignCount");
    if (!v2.isObject() || std::get<JsonObject>(v2).size() != 5 || !ok.isBool() || !wholeIn(stage, 0, 9) ||
        !wholeIn(error, 0, 4294967295.0) || !wholeIn(foreign, 0, 64))
        return std::nullopt;
    DisplayResultV2 r;
    r.ok = std::get<bool>(ok);
    r.nativeStage = static_cast<std::uint32_t>(std::get<double>(stage));
    r.nativeError = static_cast<std::uint32_t>(std::get<double>(error));
    r.foreignCount = static_cast<std::uint32_t>(std::get<double>(foreign));
    if (r.ok && (r.nativeStage != 0 || r.nativeError != 0)) return std::nullopt;
    bool* flags[] = {&r.consoleIdentified, &r.displaysReturned, &r.restored, &r.stateKept};
    const char* names[] = {"consoleIdentified", "displaysReturned", "restored", "stateKept"};
    for (int i = 0; i < 4; ++i) {
        const Json& flag = jsonMember(&v2, names[i]);
        if (!flag.isBool()) return std::nullopt;
        *flags[i] = std::get<bool>(flag);
    }
    return r;
}

std::string displayResultV2Json(const DisplayResultV2& v2) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return ",\"v2\":{\"foreignCount\":" + std::to_string(v2.foreignCount) + ",\"consoleIdentified\":" +
           flag(v2.consoleIdentified) + ",\"displaysReturned\":" + flag(v2.displaysReturned) +
           ",\"restored\":" + flag(v2.restored) + ",\"stateKept\":" + flag(v2.stateKept) + "}";
}

std::string hostDisplayFailureCode(const std::string& text) {
    static const char* const kCodes[] = {"invalid_display_request", "display_control_unavailable",
                                         "no_interactive_session",  "operation_cancelled",
                                         "display_configuration_failed", "display_count_mismatch",
                                         "worker_failed",           "display_timeout"};
    for (const char* code : kCodes)
        if (text == code) return text;
    return "worker_failed";
}

bool nativeCountRequestRoundTrips(const NativeCountRequest& request) {
    try {
        return parseNativeCountRequest(parseControlJson("{" + nativeCountRequestText(request) + "}")) == request;
    } catch (...) {
        return false;
    }
}

}  // namespace host
