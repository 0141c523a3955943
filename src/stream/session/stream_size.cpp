#include "stream/session/stream_size.h"

#include <cmath>
#include <stdexcept>

namespace host {
namespace {

constexpr const char* kInvalid = "Invalid stream size request";

std::string member(const Json& object, const char* key) { return jsonString(&jsonMember(&object, key)); }

}  // namespace

bool usesStreamSizeV2(const Json& sessionStart) { return member(sessionStart, "streamSizeProtocol") == "stream-size-v2"; }

double readStreamSizeNumber(const Json& object, const char* key, double lower, double upper, bool zeroAllowed) {
    const double* p = std::get_if<Json::kNumber>(&jsonMember(&object, key));
    const double v = p == nullptr ? -1 : *p;
    if (zeroAllowed && v == 0) return 0;
    if (!std::isfinite(v) || std::floor(v) != v || v < lower || v > upper) throw std::runtime_error(kInvalid);
    return v;
}

DecoderLimits parseDecoderLimitsObject(const Json& limits, bool streamSizeV2) {
    if (!limits.isObject() || std::get<JsonObject>(limits).size() != 4) throw std::runtime_error(kInvalid);
    DecoderLimits out;
    if (streamSizeV2) {
        out.maxWidth = static_cast<std::uint32_t>(readStreamSizeNumber(limits, "maxWidth", 16, 2147483647.0, false));
        out.maxHeight = static_cast<std::uint32_t>(readStreamSizeNumber(limits, "maxHeight", 16, 2147483647.0, false));
        out.maxPixels = static_cast<std::uint64_t>(readStreamSizeNumber(limits, "maxPixels", 256, 9007199254740991.0, false));
        out.maxPixelRate =
            static_cast<std::uint64_t>(readStreamSizeNumber(limits, "maxPixelRate", 256, 9007199254740991.0, true));
    } else {
        out.maxWidth = static_cast<std::uint32_t>(readStreamSizeNumber(limits, "maxWidth", 320, 3840, false));
        out.maxHeight = static_cast<std::uint32_t>(readStreamSizeNumber(limits, "maxHeight", 180, 3840, false));
        out.maxPixels = static_cast<std::uint64_t>(readStreamSizeNumber(limits, "maxPixels", 57600, 8294400, false));
        out.maxPixelRate = static_cast<std::uint64_t>(readStreamSizeNumber(limits, "maxPixelRate", 1728000, 497664000, true));
    }
    return out;
}

std::optional<DecoderLimits> parseSessionDecoderLimits(const Json& sessionStart) {
    if (!sessionStart.isObject()) return std::nullopt;
    const Json& protocol = jsonMember(&sessionStart, "streamSizeProtocol");
    const Json& limits = jsonMember(&sessionStart, "decoderLimits");
    const auto& members = std::get<JsonObject>(sessionStart);
    if (members.find("streamSizeProtocol") == members.end() && members.find("decoderLimits") == members.end()) {
        return std::nullopt;
    }
    (void)protocol;
    const bool v2 = usesStreamSizeV2(sessionStart);
    const bool trackStart = v2 && member(sessionStart, "mediaProtocol") == "tracks-v1";
    bool ok = v2 || member(sessionStart, "streamSizeProtocol") == "stream-size-v1";
    if (ok && !trackStart) ok = member(sessionStart, "viewportEncoderLimitsProtocol") == "separate-v1";
    if (ok) ok = member(sessionStart, "type") == "session.start" && member(sessionStart, "mode") == "stream";
    if (ok && !trackStart) ok = members.find("mediaProtocol") == members.end() && members.find("tracks") == members.end();
    if (!ok) throw std::runtime_error(kInvalid);
    return parseDecoderLimitsObject(limits, v2);
}

std::optional<DecoderLimits> parseResizeDecoderLimits(const Json& request, bool streamSizeV2) {
    if (!request.isObject()) return std::nullopt;
    const auto& members = std::get<JsonObject>(request);
    const auto it = members.find("decoderLimits");
    if (it == members.end()) return std::nullopt;
    if (!streamSizeV2) throw std::runtime_error("Invalid resize decoder limits");
    return parseDecoderLimitsObject(it->second, true);
}

bool isEvenDimensionWithin(const Json& message, const char* key, double upper) {
    const double* p = std::get_if<Json::kNumber>(&jsonMember(&message, key));
    if (p == nullptr || !std::isfinite(*p) || std::floor(*p) != *p || *p < 16 || *p > upper) return false;
    return std::fmod(*p, 2.0) == 0;
}

}  // namespace host
