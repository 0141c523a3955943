// A resize's decoder limits on their way through the worker and back: the session start the
// restarted stream runs with, and the service's test that the first description of that stream
// keeps to the requested size and limits. Pure; any thread.
#pragma once

#include <cstdint>

#include "display/topology/resize_requests.h"
#include "foundation/text/json.h"

namespace host {

// The session start with the request's "decoderLimits" and its size members ("maxWidth" and
// "maxHeight" in a tracks session, else "width" and "height") set to the limits, each at most
// 536870911; a copy of the start when the request carries none. Throws the limit parsers'
// errors and "Resize decoder limits are not current" when the request is not a later resize
// of the start's session.
Json sessionStartWithResizeLimits(const Json& sessionStart, const Json& request);

// The start the display change prepared for the restart, with the request's limits taken from
// sessionStartWithResizeLimits. Throws what that throws, and "Prepared resize decoder limits are
// not current" when the prepared start does not belong to the request.
Json applyResizeDecoderLimits(const Json& sessionStart, const Json& prepared, const Json& request);

// The stream description answers the resize within the pending width and height limits: an
// even encoded size from 16 up to the smaller of the requested size and the limit, the
// requested source size and frame rate.
bool streamInfoFitsResize(std::uint32_t widthLimit, std::uint32_t heightLimit, const Json& streamInfo,
                          const StreamResize& resize);

}  // namespace host
