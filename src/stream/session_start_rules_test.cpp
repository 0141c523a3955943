#include "stream/session_start_rules.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(SessionStartRules, CursorTracksAndOpus) {
    const std::string tracks =
        "\"type\":\"session.start\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"cursorProtocol\":\"cursor-v1\"";
    struct Case {
        std::string members;
        bool cursorTracks;
        bool opus;
    } cases[] = {
        {tracks + ",\"cursorTracksProtocol\":\"cursor-tracks-v1\",\"audioCodec\":\"opus\"", true, true},
        {tracks, false, false},
        {tracks + ",\"cursorTracksProtocol\":\"cursor-tracks-v2\"", false, false},
        {"\"type\":\"session.start\",\"mode\":\"rdp\",\"mediaProtocol\":\"tracks-v1\",\"cursorProtocol\":\"cursor-v1\","
         "\"cursorTracksProtocol\":\"cursor-tracks-v1\"",
         false, false},
        {"\"type\":\"session.start\",\"mode\":\"stream\",\"cursorProtocol\":\"cursor-v1\","
         "\"cursorTracksProtocol\":\"cursor-tracks-v1\",\"audioCodec\":\"Opus\"",
         false, false},
        {"\"audioCodec\":\"opus\",\"type\":\"stream.resize\"", false, true},
        {"\"audioCodec\":[\"opus\"]", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        const Json message = parseControlJson("{" + c.members + "}");
        EXPECT_EQ(sessionStartUsesCursorTracks(message), c.cursorTracks);
        EXPECT_EQ(requestsOpusAudio(message), c.opus);
    }
    EXPECT_FALSE(sessionStartUsesCursorTracks(Json()));
    EXPECT_FALSE(requestsOpusAudio(Json()));
}

}  // namespace
}  // namespace host
