#include "display/virtual/display_operation.h"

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

bool nativeCountRequestRoundTrips(const NativeCountRequest& request) {
    try {
        return parseNativeCountRequest(parseControlJson("{" + nativeCountRequestText(request) + "}")) == request;
    } catch (...) {
        return false;
    }
}

}  // namespace host
