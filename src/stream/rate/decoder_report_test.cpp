#include "stream/rate/decoder_report.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(DecoderReport, ParsedPackedAndWrittenBack) {
    struct Case {
        std::string members;  // after "type" and "sessionId"
        std::optional<std::string> written;
    } cases[] = {
        {",\"busy\":3,\"backlogMs\":42", ",\"busy\":3,\"backlogMs\":42"},
        {",\"busy\":-1,\"backlogMs\":0", ",\"busy\":-1,\"backlogMs\":0"},
        {",\"busy\":1000,\"backlogMs\":60000", ",\"busy\":1000,\"backlogMs\":60000"},
        {",\"busy\":-2,\"backlogMs\":0", std::nullopt},
        {",\"busy\":1001,\"backlogMs\":0", std::nullopt},
        {",\"busy\":1.5,\"backlogMs\":0", std::nullopt},
        {",\"busy\":1,\"backlogMs\":60001", std::nullopt},
        {",\"busy\":\"1\",\"backlogMs\":5", std::nullopt},
        {",\"backlogMs\":5,\"x\":1", std::nullopt},
        {",\"busy\":1,\"backlogMs\":5,\"x\":1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const auto report = parseStreamDecoderReport(
            parseControlJson("{\"type\":\"stream.decoder\",\"sessionId\":\"s1\"" + c.members + "}"));
        ASSERT_EQ(report.has_value(), c.written.has_value());
        if (!report) continue;
        EXPECT_NE(*report, 0u);
        EXPECT_EQ(streamDecoderMembers(*report), *c.written);
    }
    EXPECT_FALSE(parseStreamDecoderReport(parseControlJson("{\"type\":\"stream.decoder\",\"sessionId\":\"\",\"busy\":1,"
                                                           "\"backlogMs\":5}")));
    EXPECT_FALSE(parseStreamDecoderReport(parseControlJson("{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"busy\":1,"
                                                           "\"backlogMs\":5}")));
}

}  // namespace
}  // namespace host
