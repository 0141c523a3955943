#include "clipboard/redirect/clipboard_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

using Values = std::vector<std::pair<const char*, std::uint64_t>>;

TEST(ClipboardDiagnostics, TheServiceChecksEachReport) {
    const std::string base = R"("type":"clip.diag","sessionId":"s-1","error":2,"cause":8,"format":5,"items":3,"kib":9)";
    struct Case {
        const char* name;
        std::string members;
        bool recorded;
        std::uint64_t win32 = 0;
        std::uint64_t expected = 0;
        std::uint64_t dropped = 0;
    };
    const Case cases[] = {
        {"a plain report", base + R"(,"stage":6,"ok":false,"win32":5)", true, 5},
        {"without win32", base + R"(,"stage":6,"ok":true)", true, 0},
        {"stage 0", base + R"(,"stage":0,"ok":true)", false},
        {"stage 100", base + R"(,"stage":100,"ok":true)", false},
        {"stage 2.5", base + R"(,"stage":2.5,"ok":true)", false},
        {"stage as text", base + R"(,"stage":"3","ok":true)", false},
        {"ok as 1", base + R"(,"stage":3,"ok":1)", false},
        {"win32 -1", base + R"(,"stage":3,"ok":true,"win32":-1)", false},
        {"another session", R"("type":"clip.diag","sessionId":"s-2","stage":3,"ok":true,"error":0,"cause":0,"format":0,"items":0,"kib":0)", false},
        {"items 65536", R"("type":"clip.diag","sessionId":"s-1","stage":3,"ok":true,"error":0,"cause":0,"format":0,"items":65536,"kib":0)", false},
        {"kib -1", R"("type":"clip.diag","sessionId":"s-1","stage":3,"ok":true,"error":0,"cause":0,"format":0,"items":0,"kib":-1)", false},
        {"format 10", R"("type":"clip.diag","sessionId":"s-1","stage":3,"ok":true,"error":0,"cause":0,"format":10,"items":0,"kib":0)", false},
        {"expected with the entry cause", R"("type":"clip.diag","sessionId":"s-1","stage":6,"ok":false,"error":12,"cause":19,"format":5,"items":0,"kib":0,"expected":5000)", true, 0, 5000},
        {"expected with ok", R"("type":"clip.diag","sessionId":"s-1","stage":6,"ok":true,"error":12,"cause":19,"format":5,"items":0,"kib":0,"expected":5000)", false},
        {"expected with another cause", R"("type":"clip.diag","sessionId":"s-1","stage":6,"ok":false,"error":12,"cause":18,"format":5,"items":0,"kib":0,"expected":5000)", false},
        {"expected 0 is not written", base + R"(,"stage":6,"ok":false,"expected":0)", true},
        {"the failures held back", base + R"(,"stage":6,"ok":false,"dropped":4294967295)", true, 0, 0, 4294967295},
        {"dropped with ok", base + R"(,"stage":6,"ok":true,"dropped":3)", false},
        {"dropped -1", base + R"(,"stage":6,"ok":false,"dropped":-1)", false},
        {"dropped 2.5", base + R"(,"stage":6,"ok":false,"dropped":2.5)", false},
        {"dropped 0 is not written", base + R"(,"stage":6,"ok":false,"dropped":0)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Values written;
        const bool recorded = recordClipboardDiagnostic(parseControlJson("{" + c.members + "}"), "s-1",
                                                        [&](const Values& v) { written = v; });
        EXPECT_EQ(recorded, c.recorded);
        if (!c.recorded) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        ASSERT_GE(written.size(), 9u);
        EXPECT_STREQ(written[0].first, "action");
        EXPECT_EQ(written[0].second, 253u);
        EXPECT_STREQ(written[5].first, "win32");
        EXPECT_EQ(written[5].second, c.win32);
        std::size_t size = 9;
        if (c.expected != 0) {
            ASSERT_GT(written.size(), size);
            EXPECT_STREQ(written[size].first, "expected");
            EXPECT_EQ(written[size].second, c.expected);
            ++size;
        }
        if (c.dropped != 0) {
            ASSERT_GT(written.size(), size);
            EXPECT_STREQ(written[size].first, "dropped");
            EXPECT_EQ(written[size].second, c.dropped);
            ++size;
        }
        EXPECT_EQ(written.size(), size);
    }
}

}  // namespace
}  // namespace host
