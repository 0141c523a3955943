#include "stream/session/initial_profile_tracks.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace host {
namespace {

const char kStart[] =
    R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","mode":"stream","mediaProtocol":"tracks-v1",)"
    R"("streamProfileTracksProtocol":"group-v1","monitor":"all","maxWidth":3840,"maxHeight":2160,"topologyEpoch":1,"fps":60,)"
    R"("tracks":[{"id":"0","width":1920,"height":1080,"x":0,"y":0,"epoch":1},{"id":"1","width":1280,"height":720,"x":1920,"y":0,"epoch":1}],)"
    R"("consoleProfile":{"protocol":"console-profile-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","model":"std","machineUuid":"4c4c4544-0042-3510-8052-b4c04f4e3732"}})";

DisplayState twoOwnedMonitors() {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.viewportProvisioning = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY2";
    s.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}, {"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}};
    return s;
}

StreamResizeBudget openBudget() {
    StreamResizeBudget b;
    b.clock = [] { return std::int64_t{1000}; };
    b.cancelled = [] { return false; };
    b.deadlineMs = 60000;
    return b;
}

TEST(InitialProfileTracks, TheStartsTracksAreAppliedOnlyOnAReadyDisplayAndConfirmedAfter) {
    struct Case {
        const char* name;
        std::string start;
        bool alive;
        std::function<void(DisplayState&)> display;
        bool changed;  // what the tracks change reports
        std::function<bool()> check;
        bool changeRuns;
        bool ok;
        const char* reason;
    };
    const auto matches = [] { return true; };
    std::string noTracks = kStart;
    noTracks.erase(noTracks.find(R"("streamProfileTracksProtocol":"group-v1",)"), 41);
    std::string firstTrackOne = kStart;
    firstTrackOne.replace(firstTrackOne.find(R"("id":"0")"), 8, R"("id":"2")");
    const Case cases[] = {
        {"applied and confirmed", kStart, true, {}, true, matches, true, true, "display_change_failed"},
        {"no tracks asked for", noTracks, true, {}, true, matches, false, false, "unsupported_display_mode"},
        {"tracks the parser refuses", firstTrackOne, true, {}, true, matches, false, false, "unsupported_display_mode"},
        {"the worker may not change displays", kStart, false, {}, true, matches, false, false,
         "unsupported_display_mode"},
        {"one owned monitor for two tracks", kStart, true, [](DisplayState& s) { s.monitors.pop_back(); }, true, matches,
         false, false, "unsupported_display_mode"},
        {"no viewport trial", kStart, true, [](DisplayState& s) { s.viewportProvisioning = 0; }, true, matches, false,
         false, "unsupported_display_mode"},
        {"a remote session", kStart, true, [](DisplayState& s) { s.remoteSession = 1; }, true, matches, false, false,
         "unsupported_display_mode"},
        {"the change failed", kStart, true, {}, false, matches, true, false, "display_change_failed"},
        {"applied but not the start's tracks", kStart, true, {}, true, [] { return false; }, true, false,
         "initial_profile_tracks_invalid"},
        {"applied but the check cannot tell", kStart, true, {}, true,
         []() -> bool { throw std::runtime_error("check failed"); }, true, false, "initial_profile_tracks_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeWorkerTrackAccess access;
        access.alive = [&] { return c.alive; };
        access.topology.interactive = [] { return true; };
        access.displayState = [&] {
            DisplayState s = twoOwnedMonitors();
            if (c.display) c.display(s);
            return s;
        };
        int runs = 0;
        const InitialTracksChange change = [&](const Json&, const NativeTrackResize& tracks, NativeWorkerTrackAccess,
                                               const StreamResizeBudget&, bool initial) {
            ++runs;
            EXPECT_TRUE(initial);
            EXPECT_EQ(tracks.requestId, "initial-source");
            NativeWorkerTrackResult r;
            r.ok = c.changed;
            r.display = twoOwnedMonitors();
            return r;
        };
        const InitialTracksCheck check = [&](const Json&, const Json&, const DisplayState&, const NativeTrackResize&) {
            return c.check();
        };
        const NativeWorkerTrackResult result =
            applyInitialProfileTracksWith(parseControlJson(c.start), access, openBudget(), change, check);
        EXPECT_EQ(runs, c.changeRuns ? 1 : 0);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.reason, c.reason);
    }
}

TEST(InitialProfileTracks, TheResultAndItsFailureCodeAreWrittenAsTheServiceReadsThem) {
    NativeTrackResize tracks;
    tracks.sessionId = "s-1";
    tracks.requestId = "initial-source";
    tracks.resizeId = "s-1";
    tracks.topologyEpoch = 1;
    const Json written = parseControlJson(initialTracksResultJson(tracks, true, false, "{\"a\":1}", "{\"b\":2}"));
    ASSERT_TRUE(written.isObject());
    EXPECT_EQ(std::get<JsonObject>(written).size(), 9u);
    EXPECT_EQ(jsonString(&jsonMember(&written, "type")), "worker.initial.tracks.result");
    EXPECT_EQ(jsonString(&jsonMember(&written, "requestId")), "initial-source");
    EXPECT_EQ(jsonNumber(&jsonMember(&written, "topologyEpoch"), 0), 1);
    EXPECT_TRUE(jsonBool(&jsonMember(&written, "ok"), false));
    EXPECT_FALSE(jsonBool(&jsonMember(&written, "desktopAvailable"), true));

    struct Case {
        const char* reason;
        bool rollback;
        bool restored;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"unsupported_display_mode", false, false, 1}, {"display_change_failed", true, false, 18},
        {"initial_profile_tracks_invalid", false, false, 3}, {"native_topology_mode_invalid", true, true, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        NativeWorkerTrackResult r;
        r.reason = c.reason;
        r.rollbackAttempted = c.rollback;
        r.restored = c.restored;
        EXPECT_EQ(initialTracksFailureCode(r), c.code);
    }
}

}  // namespace
}  // namespace host
