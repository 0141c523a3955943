#include "input/track_input.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TrackInputPlan plan() {
    TrackInputPlan p;
    p.sessionId = "s1";
    p.topologyEpoch = 4;
    p.tracks = {{0, 2, {0, 0, 1920, 1080}}, {1, 3, {1920, 0, 3840, 1080}}};
    p.desktop = {0, 0, 3840, 1080};
    return p;
}

const std::string kBase = R"("type":"input","sessionId":"s1","topologyEpoch":4,)";

TEST(TrackInput, MemberSetsEpochsAndRewriting) {
    struct Case {
        const char* name;
        bool relative;
        std::string members;
        bool forwarded;
        double x = -1;  // the rewritten x when forwarded with a track
    };
    const Case cases[] = {
        {"move on track 0", false, R"("event":"move","track":"0","epoch":2,"x":0,"y":0)", true, 0},
        {"move to the right edge of track 0", false, R"("event":"move","track":"0","epoch":2,"x":1,"y":0)", true,
         1919.0 / 3839.0},
        {"move to the left edge of track 1", false, R"("event":"move","track":"1","epoch":3,"x":0,"y":0)", true,
         1920.0 / 3839.0},
        {"an extra member", false, R"("event":"move","track":"0","epoch":2,"x":0,"y":0,"z":1)", false},
        {"no epoch", false, R"("event":"move","track":"0","x":0,"y":0)", false},
        {"old track epoch", false, R"("event":"move","track":"0","epoch":1,"x":0,"y":0)", false},
        {"track 00", false, R"("event":"move","track":"00","epoch":2,"x":0,"y":0)", false},
        {"track as a number", false, R"("event":"move","track":0,"epoch":2,"x":0,"y":0)", false},
        {"key with every member", false, R"("event":"key","vk":65,"scan":30,"down":true,"extended":false)", true},
        {"key without extended", false, R"("event":"key","vk":65,"scan":30,"down":true)", false},
        {"relative click without track", true, R"("event":"button","button":"left","down":true)", true},
        {"click without track, relative off", false, R"("event":"button","button":"left","down":true)", false},
        {"relative zero move", true, R"("event":"moveRelative","dx":0,"dy":0)", false},
        {"relative move, switch off", false, R"("event":"moveRelative","dx":1,"dy":0)", false},
        {"wheel on a track", false, R"("event":"wheel","track":"1","epoch":3,"x":0.5,"y":0.5,"delta":-120)", true,
         (1919.0 * 0.5 + 1920.0) / 3839.0},
        {"text", true, R"("event":"text","text":"a")", false},
        {"touch", true, R"("event":"touch","contacts":[])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackSourceInput input(plan(), c.relative);
        input.activate();
        std::optional<Json> got;
        const bool forwarded = input.forwardInput(parseControlJson("{" + kBase + c.members + "}"),
                                                  [&](const Json& m) { got = m; });
        EXPECT_EQ(forwarded, c.forwarded);
        EXPECT_EQ(got.has_value(), c.forwarded);
        if (got && c.x >= 0) {
            EXPECT_DOUBLE_EQ(jsonNumber(&jsonMember(&*got, "x"), -1), c.x);
        }
    }
}

TEST(TrackInput, TopologyActivationAndFinish) {
    const std::string move = R"("event":"move","track":"0","epoch":2,"x":0,"y":0)";
    auto forward = [&](TrackSourceInput& input, const std::string& base) {
        return input.forwardInput(parseControlJson("{" + base + move + "}"), [](const Json&) {});
    };
    TrackSourceInput input(plan(), false);
    EXPECT_FALSE(forward(input, kBase)) << "before stream.tracks.ready";
    input.activate();
    EXPECT_TRUE(forward(input, kBase));
    EXPECT_FALSE(forward(input, R"("type":"input","sessionId":"s1","topologyEpoch":3,)"));
    EXPECT_FALSE(forward(input, R"("type":"input","sessionId":"s2","topologyEpoch":4,)"));
    input.finish();
    EXPECT_FALSE(forward(input, kBase));
    input.activate();
    EXPECT_FALSE(forward(input, kBase)) << "a finished binding stays finished";
}

TEST(TrackInput, AMovedTrackMapsOntoItsNewRectangle) {
    TrackSourceInput input(plan(), false);
    input.activate();
    // Track 1 moved 1280 pixels further right: the desktop grows with it.
    EXPECT_EQ(input.updateTrackRect(1, {3200, 0, 5120, 1080}), (InputRect{0, 0, 5120, 1080}));
    std::optional<Json> got;
    ASSERT_TRUE(input.forwardInput(
        parseControlJson("{" + kBase + R"("event":"move","track":"1","epoch":3,"x":0,"y":0})"),
        [&](const Json& m) { got = m; }));
    EXPECT_DOUBLE_EQ(jsonNumber(&jsonMember(&*got, "x"), -1), 3200.0 / 5119.0);
}

TEST(TrackInput, RelativeMouseTracksNegotiation) {
    const std::string all =
        R"("type":"session.start","mode":"stream","mediaProtocol":"tracks-v1","relativeMouseProtocol":"relative-mouse-v1")";
    EXPECT_TRUE(sessionStartUsesRelativeMouseTracks(
        parseControlJson("{" + all + R"(,"relativeMouseTracksProtocol":"relative-mouse-tracks-v1"})")));
    EXPECT_FALSE(sessionStartUsesRelativeMouseTracks(parseControlJson("{" + all + "}")));
}

}  // namespace
}  // namespace host
