/*
 * Carries a resize request's decoder limits into session starts and tests a stream description
 * against the requested size. applyResizeDecoderLimits lets sessionStartWithResizeLimits check the
 * request against the running start, then copies three members of that result into the prepared
 * start. The running start also decides the member names, so its mediaProtocol selects the epoch
 * and size keys read from the other messages. Inputs stay untouched: results are changed copies,
 * and a throw leaves nothing half updated.
 */
#include "stream/session/resize_decoder_limits.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "stream/session/stream_size.h"

namespace host {
namespace {

constexpr double kLimitCap = 536870911;

bool tracksStart(const Json& sessionStart) {
    return jsonString(&jsonMember(&sessionStart, "mediaProtocol")) == "tracks-v1";
}

const char* epochKey(const Json& sessionStart) { return tracksStart(sessionStart) ? "topologyEpoch" : "epoch"; }

double numberOr(const Json& object, const char* key, double fallback) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() ? std::get<double>(value) : fallback;
}

std::string text(const Json& object, const char* key) { return jsonString(&jsonMember(&object, key)); }

}  // namespace

Json sessionStartWithResizeLimits(const Json& sessionStart, const Json& request) {
    const std::optional<DecoderLimits> limits = parseResizeDecoderLimits(request, usesStreamSizeV2(sessionStart));
    if (!limits) return sessionStart;
    const char* epoch = epochKey(sessionStart);
    const std::string session = text(sessionStart, "sessionId");
    // A missing epoch counts as -1 in the request and 0 in the start, and equality is not enough:
    // with a start at 3, a request at 3 throws and one at 4 passes. The object check also covers
    // the std::get<JsonObject> below.
    if (text(sessionStart, "type") != "session.start" || session.empty() || text(request, "sessionId") != session ||
        !(numberOr(request, epoch, -1) > numberOr(sessionStart, epoch, 0)) || !sessionStart.isObject())
        throw std::runtime_error("Resize decoder limits are not current");
    Json updated = sessionStart;
    // The limits go in as the request sent them; only the two size members below are capped.
    std::get<JsonObject>(updated).insert_or_assign("decoderLimits", jsonMember(&request, "decoderLimits"));
    const bool tracks = tracksStart(sessionStart);
    setJsonNumber(updated, tracks ? "maxWidth" : "width", std::min<double>(limits->maxWidth, kLimitCap));
    setJsonNumber(updated, tracks ? "maxHeight" : "height", std::min<double>(limits->maxHeight, kLimitCap));
    return updated;
}

Json applyResizeDecoderLimits(const Json& sessionStart, const Json& prepared, const Json& request) {
    if (!parseResizeDecoderLimits(request, usesStreamSizeV2(sessionStart))) return prepared;
    const Json updated = sessionStartWithResizeLimits(sessionStart, request);
    const char* epoch = epochKey(sessionStart);
    // The different fallbacks, -2 and -1, keep two missing epochs from comparing equal.
    if (!prepared.isObject() || text(prepared, "type") != "session.start" ||
        text(prepared, "sessionId") != text(request, "sessionId") ||
        text(prepared, "requestId") != text(request, "requestId") ||
        text(prepared, "resizeId") != text(request, "resizeId") || numberOr(prepared, epoch, -2) != numberOr(request, epoch, -1))
        throw std::runtime_error("Prepared resize decoder limits are not current");
    Json out = prepared;
    const bool tracks = tracksStart(sessionStart);
    for (const char* key : {"decoderLimits", tracks ? "maxWidth" : "width", tracks ? "maxHeight" : "height"})
        std::get<JsonObject>(out).insert_or_assign(key, jsonMember(&updated, key));
    return out;
}

bool streamInfoFitsResize(std::uint32_t widthLimit, std::uint32_t heightLimit, const Json& streamInfo,
                          const StreamResize& resize) {
    // The encoded size may shrink to the limit, but the source size must match the request
    // exactly: 1920x1080 under a 1280x720 limit allows 1280x720 encoded with sourceWidth still
    // 1920. A missing source or rate reads as -1, which no unsigned request value equals.
    return isEvenDimensionWithin(streamInfo, "width", std::min(resize.width, widthLimit)) &&
           isEvenDimensionWithin(streamInfo, "height", std::min(resize.height, heightLimit)) &&
           numberOr(streamInfo, "sourceWidth", -1) == resize.width &&
           numberOr(streamInfo, "sourceHeight", -1) == resize.height &&
           numberOr(streamInfo, "fpsTarget", -1) == resize.fps;
}

}  // namespace host
