/*
 * Checks the resize limit functions with table-driven cases and one tracks session. Small builders
 * assemble the messages as JSON text, which parseControlJson turns into the values the functions
 * take. All messages share one session id, so a case fails for the epoch, resize id or protocol it
 * changes and not for a foreign session. Error cases compare the exception text, because two of
 * the errors differ only in which check refused the request.
 */
#include "stream/session/resize_decoder_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

constexpr const char* kResizeDecoderLimitsSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResizeDecoderLimitsResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The last value is the epoch. streamInfoFitsResize reads only the width, height and frame rate,
// so the identity values do not affect the first test.
StreamResize resize(std::uint32_t width, std::uint32_t height, std::uint32_t fps = 60) {
    return {kResizeDecoderLimitsSession, "r1", kResizeDecoderLimitsResize, "0", width, height, fps, 1};
}

TEST(ResizeDecoderLimits, StreamInfoKeepsToTheRequestedSizeAndLimits) {
    struct Case {
        const char* name;
        std::uint32_t widthLimit, heightLimit;
        StreamResize request;
        const char* info;
        bool fits;
    };
    // The failing rows sit close to a boundary: 1282 is even but above the limit of 1280, 1442 is
    // above the requested 1440 although the limit is 1600, 14 is even but below 16, and 1279 is
    // within range but odd. The "another source" row has a valid encoded size and fails on the
    // source members alone.
    const Case cases[] = {
        {"limits below the request", 1280, 720, resize(1920, 1080),
         R"({"width":1280,"height":720,"sourceWidth":1920,"sourceHeight":1080,"fpsTarget":60})", true},
        {"wider than the limit", 1280, 720, resize(1920, 1080),
         R"({"width":1282,"height":720,"sourceWidth":1920,"sourceHeight":1080,"fpsTarget":60})", false},
        {"limits above the request", 2560, 1600, resize(2560, 1440),
         R"({"width":2560,"height":1440,"sourceWidth":2560,"sourceHeight":1440,"fpsTarget":60})", true},
        {"taller than the request", 2560, 1600, resize(2560, 1440),
         R"({"width":2560,"height":1442,"sourceWidth":2560,"sourceHeight":1440,"fpsTarget":60})", false},
        {"the smallest size", 2560, 1600, resize(2560, 1440),
         R"({"width":16,"height":16,"sourceWidth":2560,"sourceHeight":1440,"fpsTarget":60})", true},
        {"below the smallest", 2560, 1600, resize(2560, 1440),
         R"({"width":14,"height":16,"sourceWidth":2560,"sourceHeight":1440,"fpsTarget":60})", false},
        {"odd", 2560, 1600, resize(2560, 1440),
         R"({"width":1279,"height":720,"sourceWidth":2560,"sourceHeight":1440,"fpsTarget":60})", false},
        {"another frame rate", 1920, 1080, resize(1920, 1080),
         R"({"width":1920,"height":1080,"sourceWidth":1920,"sourceHeight":1080,"fpsTarget":30})", false},
        {"another source", 1920, 1080, resize(1920, 1080),
         R"({"width":1280,"height":720,"sourceWidth":1280,"sourceHeight":720,"fpsTarget":60})", false},
        {"no source size", 1920, 1080, resize(1920, 1080), R"({"width":1920,"height":1080,"fpsTarget":60})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(streamInfoFitsResize(c.widthLimit, c.heightLimit, parseControlJson(c.info), c.request), c.fits);
    }
}

// The start is at epoch 3, so a request needs 4 or more to count as later. The extra text lands
// directly after the epoch value and therefore has to begin with a comma.
std::string start(const char* protocol, const char* extra = "") {
    return std::string(R"({"type":"session.start","sessionId":")") + kResizeDecoderLimitsSession + R"(","streamSizeProtocol":")" +
           protocol + R"(","width":1280,"height":720,"epoch":3)" + extra + "}";
}

// The epoch is pasted in as raw JSON, so "4" becomes the number 4. The limits text follows it
// directly, and an empty one leaves a request without decoderLimits.
std::string resizeDecoderLimitsRequest(const char* epoch, const char* limits, const char* resizeId = kResizeDecoderLimitsResize) {
    return std::string(R"({"type":"stream.resize","sessionId":")") + kResizeDecoderLimitsSession + R"(","requestId":"r1","resizeId":")" +
           resizeId + R"(","epoch":)" + epoch + limits + "}";
}

// The leading comma lets this follow another member. The width lies above the cap of 536870911 and
// the height below it, so one set of limits shows both the capped and the unchanged path.
constexpr const char* kLimits =
    R"(,"decoderLimits":{"maxWidth":2147483647,"maxHeight":1600,"maxPixels":4096000,"maxPixelRate":0})";

// The prepared start is at epoch 4 with its own size and a "monitor" member that the running start
// lacks, which shows that the result is built on the prepared start.
TEST(ResizeDecoderLimits, TheRestartTakesTheRequestsLimits) {
    const std::string prepared = std::string(R"({"type":"session.start","sessionId":")") + kResizeDecoderLimitsSession +
                                 R"(","requestId":"r1","resizeId":")" + kResizeDecoderLimitsResize +
                                 R"(","epoch":4,"width":2560,"height":1440,"monitor":"0"})";
    struct Case {
        const char* name;
        std::string start, prepared, request;
        const char* result;  // nullptr: throws `error`
        const char* error;
    };
    // Rows reach different checks in turn. Without limits the prepared start returns at once, even
    // with no session id. In a stream-size-v1 session the limit parser throws first. Epoch 3 is
    // not above the start's 3, so the first currency check throws. Epoch 5 passes that check but
    // differs from the prepared 4, so the second one throws; a different resizeId also gets that
    // far, since only the second check compares it. In the capped row decoderLimits keeps
    // 2147483647 while width becomes 536870911.
    const Case cases[] = {
        {"limits capped", start("stream-size-v2"), prepared, resizeDecoderLimitsRequest("4", kLimits),
         R"({"decoderLimits":{"maxHeight":1600,"maxPixelRate":0,"maxPixels":4096000,"maxWidth":2147483647},)"
         R"("epoch":4,"height":1600,"monitor":"0","requestId":"r1","resizeId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
         R"("sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"session.start","width":536870911})",
         nullptr},
        {"no limits keeps the prepared start", start("stream-size-v1"), R"({"type":"session.start"})", resizeDecoderLimitsRequest("4", ""),
         R"({"type":"session.start"})", nullptr},
        {"limits in a first-version session", start("stream-size-v1"), prepared, resizeDecoderLimitsRequest("4", kLimits), nullptr,
         "Invalid resize decoder limits"},
        {"limits that are no later resize", start("stream-size-v2"), prepared, resizeDecoderLimitsRequest("3", kLimits), nullptr,
         "Resize decoder limits are not current"},
        {"a prepared start of another resize", start("stream-size-v2"), prepared,
         resizeDecoderLimitsRequest("4", kLimits, "9b2e6679-7425-40de-944b-e07fc1f90ae7"), nullptr,
         "Prepared resize decoder limits are not current"},
        {"a prepared start of another epoch", start("stream-size-v2"), prepared, resizeDecoderLimitsRequest("5", kLimits), nullptr,
         "Prepared resize decoder limits are not current"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json from = parseControlJson(c.start), ready = parseControlJson(c.prepared),
                   asked = parseControlJson(c.request);
        if (!c.result) {
            try {
                applyResizeDecoderLimits(from, ready, asked);
                // Reached only when the call returns normally; without it a case that wrongly
                // succeeds would pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // An error row has a null result, which must not reach the text comparison below.
            continue;
        }
        const Json out = applyResizeDecoderLimits(from, ready, asked);
        // Comparing the whole text also catches members that were added, lost or left at their
        // prepared values, such as height 1440 instead of 1600.
        EXPECT_EQ(serializeJson(&out), c.result);
    }
}

// The tracks start keeps its epoch and size under other names, so both the reading and the writing
// side are covered here.
TEST(ResizeDecoderLimits, ATracksStartTakesTheLimitsAsItsLargestTrack) {
    const Json tracks = parseControlJson(std::string(R"({"type":"session.start","sessionId":")") + kResizeDecoderLimitsSession +
                                         R"(","streamSizeProtocol":"stream-size-v2","mediaProtocol":"tracks-v1",)"
                                         R"("topologyEpoch":2,"maxWidth":1920,"maxHeight":1080})");
    const Json asked = parseControlJson(std::string(R"({"sessionId":")") + kResizeDecoderLimitsSession + R"(","topologyEpoch":3)" +
                                        kLimits + "}");
    const Json updated = sessionStartWithResizeLimits(tracks, asked);
    EXPECT_EQ(jsonNumber(&jsonMember(&updated, "maxWidth"), 0), 536870911);
    EXPECT_EQ(jsonNumber(&jsonMember(&updated, "maxHeight"), 0), 1600);
    // Writing the plain size name as well would leave the start with two competing widths.
    EXPECT_FALSE(jsonHasMember(updated, "width"));
    // Epoch 9 would be late enough, but it stands under the wrong key: topologyEpoch is missing,
    // reads as -1, and is not above the start's 2.
    const Json stale = parseControlJson(std::string(R"({"sessionId":")") + kResizeDecoderLimitsSession + R"(","epoch":9)" + kLimits + "}");
    EXPECT_THROW(sessionStartWithResizeLimits(tracks, stale), std::runtime_error) << "the epoch of a tracks start is its topologyEpoch";
}

}  // namespace
}  // namespace host
