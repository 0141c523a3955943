#include "stream/session/stream_size.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/platform/error_testing.h"

namespace host {
namespace {


std::string limits(const char* width, const char* height, const char* pixels, const char* rate) {
    return std::string(R"({"maxWidth":)") + width + R"(,"maxHeight":)" + height + R"(,"maxPixels":)" + pixels +
           R"(,"maxPixelRate":)" + rate + "}";
}

TEST(StreamSize, DecoderLimitBoundsOfBothVersions) {
    struct Case {
        std::string object;
        bool v2;
        bool valid;
    } cases[] = {
        {limits("3840", "3840", "8294400", "497664000"), false, true},
        {limits("3840", "3841", "8294400", "0"), false, false},
        {limits("319", "180", "57600", "0"), false, false},
        {limits("320", "180", "57599", "0"), false, false},
        {limits("320", "180", "57600", "1728000"), false, true},
        {limits("320", "180", "57600", "255"), false, false},
        {limits("16", "16", "256", "256"), true, true},
        {limits("16", "16", "256", "255"), true, false},
        {limits("15", "16", "256", "0"), true, false},
        {limits("2147483647", "2147483647", "9007199254740991", "9007199254740991"), true, true},
        {limits("2147483648", "16", "256", "0"), true, false},
        {limits("320.5", "180", "57600", "0"), false, false},
        {R"({"maxWidth":320,"maxHeight":180,"maxPixels":57600,"maxPixelRate":0,"extra":1})", false, false},
        {R"({"maxWidth":320,"maxHeight":180,"maxPixels":57600})", false, false},
        {"[]", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        const std::string error = errorOf([&] { parseDecoderLimitsObject(parseControlJson(c.object), c.v2); });
        EXPECT_EQ(error, c.valid ? "" : "Invalid stream size request");
    }
}

TEST(StreamSize, SessionStartLimitsNeedTheirProtocols) {
    const std::string v1 = limits("1920", "1080", "2073600", "0");
    struct Case {
        std::string members;
        bool present;
        std::string error;
    } cases[] = {
        {"", false, ""},
        {R"(,"streamSizeProtocol":"stream-size-v1","viewportEncoderLimitsProtocol":"separate-v1","decoderLimits":)" + v1,
         true, ""},
        {R"(,"streamSizeProtocol":"stream-size-v1","viewportEncoderLimitsProtocol":"separate-v1")", false,
         "Invalid stream size request"},
        {R"(,"viewportEncoderLimitsProtocol":"separate-v1","decoderLimits":)" + v1, false, "Invalid stream size request"},
        {R"(,"streamSizeProtocol":"stream-size-v3","viewportEncoderLimitsProtocol":"separate-v1","decoderLimits":)" + v1,
         false, "Invalid stream size request"},
        {R"(,"streamSizeProtocol":"stream-size-v2","decoderLimits":)" + v1, false, "Invalid stream size request"},
        {R"(,"streamSizeProtocol":"stream-size-v2","mediaProtocol":"tracks-v1","decoderLimits":)" + v1, true, ""},
        {R"(,"streamSizeProtocol":"stream-size-v1","viewportEncoderLimitsProtocol":"separate-v1","tracks":[],"decoderLimits":)" + v1,
         false, "Invalid stream size request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const Json message = parseControlJson(R"({"type":"session.start","mode":"stream")" + c.members + "}");
        std::optional<DecoderLimits> parsed;
        EXPECT_EQ(errorOf([&] { parsed = parseSessionDecoderLimits(message); }), c.error);
        EXPECT_EQ(parsed.has_value(), c.present);
    }
}

TEST(StreamSize, ResizeLimitsAndEvenDimensions) {
    const Json resize = parseControlJson(std::string(R"({"type":"stream.resize","decoderLimits":)") +
                                         limits("2147483647", "1600", "4096000", "0") + "}");
    EXPECT_EQ(errorOf([&] { parseResizeDecoderLimits(resize, false); }), "Invalid resize decoder limits");
    EXPECT_EQ(parseResizeDecoderLimits(resize, true)->maxWidth, 2147483647u);
    EXPECT_FALSE(parseResizeDecoderLimits(parseControlJson(R"({"type":"stream.resize"})"), false));
    const Json info = parseControlJson(R"({"width":2560,"height":1441,"small":14})");
    EXPECT_TRUE(isEvenDimensionWithin(info, "width", 2560));
    EXPECT_FALSE(isEvenDimensionWithin(info, "width", 2558));
    EXPECT_FALSE(isEvenDimensionWithin(info, "height", 2560));
    EXPECT_FALSE(isEvenDimensionWithin(info, "small", 2560));
    EXPECT_FALSE(isEvenDimensionWithin(info, "missing", 2560));
}

}  // namespace
}  // namespace host
