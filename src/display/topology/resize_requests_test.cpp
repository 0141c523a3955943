#include "display/topology/resize_requests.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace host {
namespace {

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The base text with the members of `overrides` (",name":value,...) put in or replaced.
Json withMembers(const std::string& base, const std::string& overrides) {
    Json out = parseControlJson(base);
    const Json changes = parseControlJson("{" + overrides.substr(overrides.empty() ? 0 : 1) + "}");
    for (const auto& [name, value] : std::get<JsonObject>(changes)) std::get<JsonObject>(out)[name] = value;
    return out;
}

Json resizeText(const std::string& overrides) {
    return withMembers(std::string("{\"type\":\"stream.resize\",\"sessionId\":\"") + kSession +
                           "\",\"requestId\":\"r-1\",\"resizeId\":\"" + kResize +
                           "\",\"monitor\":\"0\",\"width\":1920,\"height\":1080,\"fps\":60,\"epoch\":2}",
                       overrides);
}

std::string parseError(const Json& message) {
    try {
        parseStreamResize(message);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(StreamResizeRecord, ParserRules) {
    struct Case {
        const char* overrides;
        const char* error;
    } cases[] = {
        {"", ""},
        {",\"fps\":60.0", ""},
        {",\"fps\":45", "Invalid stream resize request"},
        {",\"fps\":60.5", "Invalid stream resize request"},
        {",\"epoch\":0", "Invalid stream resize request"},
        {",\"epoch\":65536", "Invalid stream resize request"},
        {",\"epoch\":65535", ""},
        {",\"monitor\":\"2\"", "Invalid stream resize request"},
        {",\"monitor\":\"00\"", "Invalid stream resize request"},
        {",\"requestId\":\"a.b\"", "Invalid stream resize request"},
        {",\"requestId\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", ""},
        {",\"requestId\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", "Invalid stream resize request"},
        {",\"width\":65536,\"height\":65536", "Invalid stream resize request"},
        {",\"width\":32768,\"height\":32768", ""},
        // The size is checked before everything else.
        {",\"width\":321,\"sessionId\":\"x\"", "Invalid viewport dimensions"},
        {",\"height\":178", "Invalid viewport dimensions"},
        {",\"sessionId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.overrides);
        EXPECT_EQ(parseError(resizeText(c.overrides)), c.error);
    }
}

TEST(StreamResizeRecord, CanonicalTextOrderAndRoundTrip) {
    const StreamResize parsed = parseStreamResize(resizeText(",\"sessionId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\""));
    EXPECT_EQ(streamResizeFields(parsed),
              std::string("\"sessionId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"requestId\":\"r-1\",\"resizeId\":\"") + kResize +
                  "\",\"epoch\":2,\"monitor\":\"0\",\"width\":1920,\"height\":1080,\"fps\":60");
    EXPECT_TRUE(streamResizeRoundTrips(parsed));
    StreamResize quoted = parsed;
    quoted.requestId = "a\"b";
    EXPECT_NE(streamResizeFields(quoted).find("\"a\\\"b\""), std::string::npos);
    EXPECT_FALSE(streamResizeRoundTrips(quoted));
}

Json tracksText(const std::string& tracks, const std::string& extra = "") {
    return withMembers(std::string("{\"sessionId\":\"") + kSession + "\",\"requestId\":\"t\",\"resizeId\":\"" + kResize +
                           "\",\"topologyEpoch\":7,\"fps\":60,\"tracks\":[" + tracks + "]}",
                       extra);
}

TEST(NativeTrackResizeRecord, ParserRules) {
    struct Case {
        Json text;
        bool valid;
    } cases[] = {
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3}"), true},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3},"
                    "{\"id\":\"1\",\"width\":1920,\"height\":1080,\"x\":1919,\"y\":0,\"epoch\":3}"),
         false},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3},"
                    "{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":1920,\"y\":0,\"epoch\":3}"),
         false},
        {tracksText("{\"id\":\"0\",\"width\":1921,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3}"), false},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3,\"z\":1}"), false},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0}"), false},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3}", ",\"fps\":null"), false},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3}", ",\"fps\":45"), false},
        {tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3}", ",\"topologyEpoch\":0"), false},
        {tracksText(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(serializeJson(&c.text));
        if (c.valid) {
            EXPECT_NO_THROW(parseNativeTrackResize(c.text));
        } else {
            EXPECT_THROW(parseNativeTrackResize(c.text), std::runtime_error);
        }
    }
}

TEST(NativeTrackResizeRecord, SortsTracksAndWritesNegativePositions) {
    const NativeTrackResize parsed = parseNativeTrackResize((
        tracksText("{\"id\":\"1\",\"width\":1920,\"height\":1080,\"x\":-1920,\"y\":0,\"epoch\":5},"
                   "{\"id\":\"0\",\"width\":1280,\"height\":720,\"x\":0,\"y\":0,\"epoch\":3}")));
    ASSERT_EQ(parsed.tracks.size(), 2u);
    EXPECT_EQ(parsed.tracks[0].id, "0");
    EXPECT_EQ(parsed.tracks[0].epoch, 3u);
    EXPECT_EQ(parsed.tracks[1].epoch, 5u);
    EXPECT_EQ(nativeTrackResizeFields(parsed),
              std::string("\"sessionId\":\"") + kSession + "\",\"requestId\":\"t\",\"resizeId\":\"" + kResize +
                  "\",\"topologyEpoch\":7,\"fps\":60,\"tracks\":[{\"id\":\"0\",\"width\":1280,\"height\":720,\"x\":0,\"y\":0,"
                  "\"epoch\":3},{\"id\":\"1\",\"width\":1920,\"height\":1080,\"x\":-1920,\"y\":0,\"epoch\":5}]");
    EXPECT_TRUE(trackResizeRoundTrips(parsed));
    NativeTrackResize empty = parsed;
    empty.tracks.clear();
    EXPECT_THROW(nativeTrackResizeFields(empty), std::runtime_error);
    EXPECT_FALSE(trackResizeRoundTrips(empty));
}

TEST(NativeTrackResizeRecord, Succession) {
    const NativeTrackResize previous = parseNativeTrackResize(
        tracksText("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":0,\"y\":0,\"epoch\":3}"));
    const auto next = [](const char* track) {
        return parseNativeTrackResize(tracksText(track, ",\"topologyEpoch\":8"));
    };
    struct Case {
        const char* name;
        NativeTrackResize next;
        bool follows;
    } cases[] = {
        {"resized with the next epoch", next("{\"id\":\"0\",\"width\":2560,\"height\":1440,\"x\":0,\"y\":0,\"epoch\":4}"), true},
        {"resized keeping the epoch", next("{\"id\":\"0\",\"width\":2560,\"height\":1440,\"x\":0,\"y\":0,\"epoch\":3}"), false},
        {"moved only", next("{\"id\":\"0\",\"width\":1920,\"height\":1080,\"x\":10,\"y\":0,\"epoch\":3}"), true},
        {"skipped an epoch", parseNativeTrackResize((tracksText(
                                 "{\"id\":\"0\",\"width\":2560,\"height\":1440,\"x\":0,\"y\":0,\"epoch\":4}", ",\"topologyEpoch\":9"))),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(previous.isFollowedBy(c.next), c.follows);
    }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(ViewportEncoderLimits, SidesDependOnTheStreamSizeProtocol) {
    struct Case {
        const char* start;
        bool valid;
        std::uint32_t width, height;
    };
    const char* kHead = R"({"type":"session.start","mode":"stream","resizeProtocol":"epoch-v1","monitor":"0",)"
                        R"("viewportEncoderLimitsProtocol":"separate-v1",)";
    const Case cases[] = {
        {R"("width":128,"height":128})", true, 128, 128},
        {R"("width":126,"height":128})", false, 0, 0},
        {R"("width":3840,"height":2160})", true, 3840, 2160},
        {R"("width":3840,"height":2162})", false, 0, 0},
        {R"("streamSizeProtocol":"stream-size-v1","width":3840,"height":3840})", true, 3840, 3840},
        {R"("streamSizeProtocol":"stream-size-v1","width":3842,"height":3840})", false, 0, 0},
        {R"("streamSizeProtocol":"stream-size-v2","width":16,"height":16})", true, 16, 16},
        {R"("streamSizeProtocol":"stream-size-v2","width":14,"height":16})", false, 0, 0},
        {R"("streamSizeProtocol":"stream-size-v2","width":536870910,"height":16})", true, 536870910, 16},
        {R"("streamSizeProtocol":"stream-size-v2","width":536870912,"height":16})", false, 0, 0},
        {R"("width":1281,"height":720})", false, 0, 0},
        {R"("width":1280.5,"height":720})", false, 0, 0},
        {R"("width":"1280","height":720})", false, 0, 0},
        {R"("height":720})", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const Json start = parseControlJson(std::string(kHead) + c.start);
        if (!c.valid) {
            EXPECT_THROW(parseViewportEncoderLimits(start), std::runtime_error);
            continue;
        }
        const std::optional<ViewportEncoderSize> size = parseViewportEncoderLimits(start);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
    }
}

}  // namespace
}  // namespace host
