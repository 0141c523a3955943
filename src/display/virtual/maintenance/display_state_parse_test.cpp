#include "display/virtual/maintenance/display_state_parse.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace host {
namespace {

Json parsed(const std::string& text) { return parseControlJson(text); }

TEST(DisplayStateParse, NumbersTruncateOrFallBackAndOutOfRangeIsMalformed) {
    struct Case {
        const char* member;
        const char* value;
        bool throws;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"foreignDeviceCount", "", false, 1},  // missing
        {"foreignDeviceCount", "\"0\"", false, 1},
        {"foreignDeviceCount", "2.9", false, 2},
        {"foreignDeviceCount", "1e300", true, 0},
        {"foreignDeviceCount", "-1", true, 0},
        {"left", "-1e300", true, 0},
        {"left", "-2147483648", false, -2147483648LL},
        {"left", "-2147483649", true, 0},
        {"left", "-7.9", false, -7},
        {"top", "2147483647", false, 2147483647},
        {"top", "2147483648", true, 0},
        {"width", "1920.5", false, 0},
        {"width", "-1", false, 0},
        {"width", "4294967296", false, 0},
        {"width", "4294967295", false, 4294967295LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + "=" + c.value);
        const std::string text = *c.value ? std::string("{\"") + c.member + "\":" + c.value + "}" : "{}";
        if (c.throws) {
            EXPECT_THROW(parseDisplayState(parsed(text)), std::runtime_error);
            continue;
        }
        const DisplayState s = parseDisplayState(parsed(text));
        const std::string member = c.member;
        const std::int64_t got = member == "foreignDeviceCount" ? std::int64_t{s.foreignDeviceCount}
                                 : member == "left"             ? std::int64_t{s.left}
                                 : member == "top"              ? std::int64_t{s.top}
                                                                : std::int64_t{s.width};
        EXPECT_EQ(got, c.expected);
    }
}

TEST(DisplayStateParse, KeepsOnlyWellFormedVirtualEntries) {
    struct Case {
        const char* entry;
        bool kept;
    };
    const Case cases[] = {
        {R"({"virtual":true,"id":"0","displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080,"left":-5,"primary":true})", true},
        {R"({"virtual":false,"id":"0","displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080})", false},
        {R"({"id":"0","displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080})", false},
        {R"({"virtual":true,"id":"123","displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080})", false},
        {R"({"virtual":true,"id":"1a","displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080})", false},
        {R"({"virtual":true,"id":7,"displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080})", false},
        {R"({"virtual":true,"id":"0","displayDeviceName":"DISPLAY2","width":1920,"height":1080})", false},
        {R"({"virtual":true,"id":"0","displayDeviceName":"\\\\.\\DISPLAY2","width":0,"height":1080})", false},
        {R"({"virtual":true,"id":"0","displayDeviceName":"\\\\.\\DISPLAY2","width":536870912,"height":1080})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const DisplayState s = parseDisplayState(parsed(std::string("{\"displays\":[") + c.entry + "]}"));
        ASSERT_EQ(s.monitors.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(s.monitors[0], (DisplayMonitor{"0", "\\\\.\\DISPLAY2", -5, 0, 1920, 1080, true}));
        }
    }
}

TEST(DisplayStateParse, SeventeenthEntryIsSkippedAndBadTextThrows) {
    std::string list;
    for (int i = 0; i < 17; ++i) {
        list += std::string(i ? "," : "") + R"({"virtual":true,"id":")" + std::to_string(i) +
                R"(","displayDeviceName":"\\\\.\\DISPLAY)" + std::to_string(i + 1) + R"(","width":640,"height":480})";
    }
    const DisplayState s = parseDisplayState(parsed("{\"displays\":[" + list + "],\"installed\":true}"));
    ASSERT_EQ(s.monitors.size(), 16u);
    EXPECT_EQ(s.monitors.back().id, "15");
    EXPECT_TRUE(s.installed);

    Json bad = parsed("{}");
    setJsonString(bad, "displayDeviceName", std::string("\\\\.\\DISPLAY\xC0\xAF"));
    EXPECT_THROW(parseDisplayState(bad), std::runtime_error);
}

}  // namespace
}  // namespace host
