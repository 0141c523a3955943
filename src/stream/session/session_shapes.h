// The shapes of a session's display requests as stream session control reads them: the
// viewport encoder limits of a session.start, a resize's decoder limits and the identity of a
// resize that awaits the worker. The viewport and track records themselves sit with the
// display records, which embed them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/topology/resize_requests.h"
#include "foundation/text/json.h"

namespace host {

// The encoder size a session.start allows for its viewport ("viewportEncoderLimitsProtocol").
struct ViewportEncoderLimits {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool present = false;
    friend bool operator==(const ViewportEncoderLimits&, const ViewportEncoderLimits&) = default;
};

// The "decoderLimits" object of a stream.resize.
struct ResizeDecoderLimits {
    std::uint32_t maxWidth = 0;
    std::uint32_t maxHeight = 0;
    std::uint64_t maxPixels = 0;
    std::uint64_t maxPixelRate = 0;
};

// The identity of a resize that awaits the worker's reply.
struct PendingResize {
    std::string sessionId;
    std::string requestId;
    std::string resizeId;
    std::uint32_t epoch = 0;

    // The message carries the same sessionId, requestId and resizeId texts and the same epoch.
    bool matches(const Json& message) const {
        const Json& epochValue = jsonMember(&message, "epoch");
        return jsonMember(&message, "sessionId").isString() && jsonString(&jsonMember(&message, "sessionId")) == sessionId &&
               jsonMember(&message, "requestId").isString() && jsonString(&jsonMember(&message, "requestId")) == requestId &&
               jsonMember(&message, "resizeId").isString() && jsonString(&jsonMember(&message, "resizeId")) == resizeId &&
               epochValue.isNumber() && std::get<double>(epochValue) == static_cast<double>(epoch);
    }
};

// What a refused initial viewport left on the native display, for the capabilities report.
struct NativeMaintenanceRecord {
    std::uint32_t windowsSessionId = 0xFFFFFFFFu;
    std::string stateSignature;
    std::uint32_t nativeStage = 0;
    std::uint32_t nativeReason = 0;
};

}  // namespace host
