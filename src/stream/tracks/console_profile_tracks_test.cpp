/*
 * Runs prepareConsoleProfileTracks against a table of outcomes, with callbacks that are lambdas
 * over the current row. The helpers build a session start, a requested change and a desktop that
 * shows a given track list, so a row can let the desktop agree or disagree with the reported
 * change. The loop then checks the result, how often the monitors' change and its completion ran,
 * and that the stream ended first.
 */
#include "stream/tracks/console_profile_tracks.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/tracks/track_resize.h"

namespace host {
namespace {

const char kConsoleProfileTracksSession[] = "7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b";

// Two tracks stand side by side: "0" is 1920 wide at x 0 and "1" starts at x 1920, both with epoch
// 1. Without the profile only the consoleProfile member is missing; the closing brace is added
// last so that the member can be left out.
Json profileStart(bool withProfile = true) {
    std::string text =
        std::string(R"({"type":"session.start","sessionId":")") + kConsoleProfileTracksSession +
        R"(","mode":"stream","mediaProtocol":"tracks-v1","streamProfileTracksProtocol":"group-v1","monitor":"all",)"
        R"("maxWidth":3840,"maxHeight":2160,"topologyEpoch":1,"fps":60,"bitrate":10000000,"audio":true,)"
        R"("tracks":[{"id":"0","width":1920,"height":1080,"x":0,"y":0,"epoch":1},{"id":"1","width":1280,"height":720,"x":1920,"y":0,"epoch":1}])";
    if (withProfile)
        text += std::string(R"(,"consoleProfile":{"protocol":"console-profile-v1","sessionId":")") + kConsoleProfileTracksSession +
                R"(","model":"std","machineUuid":"4c4c4544-0042-3510-8052-b4c04f4e3732"})";
    return parseControlJson(text + "}");
}

// Track "0" grows from 1920x1080 to 2560x1440 and gets epoch 2. Track "1" keeps its size and epoch
// 1 but moves from x 1920 to x 2560, so that the two still touch without overlapping.
NativeTrackResize requestedTracks() {
    NativeTrackResize r;
    r.sessionId = kConsoleProfileTracksSession;
    r.requestId = "request-2";
    r.resizeId = "5b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
    r.topologyEpoch = 2;
    r.fps = 60;
    r.tracks = {{"0", 2560, 1440, 0, 0, 2}, {"1", 1280, 720, 2560, 0, 1}};
    return r;
}

// The desktop showing these tracks as owned monitors, "0" primary at the origin.
struct Desktop {
    DisplayState state;
    std::vector<CaptureMonitor> monitors;
};
Desktop showing(const NativeTrackResize& tracks) {
    Desktop d;
    d.state.installed = d.state.deviceReady = d.state.activeDisplay = d.state.owned = 1;
    d.state.viewportProvisioning = 1;
    // The overall size is taken from the first track, so the list must not be empty.
    d.state.width = tracks.tracks[0].width;
    d.state.height = tracks.tracks[0].height;
    d.state.displayDeviceName = "\\\\.\\DISPLAY3";
    // Numbering starts at 3 so that the first track matches the DISPLAY3 set above; the second
    // becomes DISPLAY4. The wide name adds a single digit character, which works up to 9 and so
    // for at most seven tracks.
    int n = 3;
    for (const NativeTrack& t : tracks.tracks) {
        const std::string name = "\\\\.\\DISPLAY" + std::to_string(n);
        const std::u16string wide = u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'0' + n));
        d.state.monitors.push_back({t.id, name, t.x, t.y, t.width, t.height, t.id == "0"});
        // The rectangle holds edges, not a size: requested track "1" at x 2560 with width 1280
        // gets the right edge 3840. Name and position must agree with the entry just added to the
        // state, since both lists describe the same monitor.
        d.monitors.push_back(CaptureMonitor{wide, u"ID|key" + std::u16string(1, static_cast<char16_t>(u'0' + n)),
                                            {t.x, t.y, t.x + static_cast<std::int32_t>(t.width),
                                             t.y + static_cast<std::int32_t>(t.height)},
                                            t.id == "0"});
        ++n;
    }
    return d;
}

TEST(ConsoleProfileTracks, TheDesktopGoesOnWithTheTracksItShowsAfterTheProfileSettledTheChange) {
    // otherStream reports success with a description that differs from the request; throws never
    // returns a result at all.
    enum class Change { applied, failed, throws, otherStream };
    enum class Shows { requested, initial, nothing };
    struct Case {
        const char* name;
        bool withProfile;
        bool accepted;  // the profile takes the change
        Change change;
        bool settled;   // the profile's completion
        Shows shows;
        bool ok;
        bool restored;
        const char* reason;
        int applies;
        int completions;
    };
    // The two rows that stop before the change expect 0 applies and 0 completions. The others
    // expect one of each, even where the change fails or throws, because an accepted change has to
    // be settled.
    const Case cases[] = {
        {"applied and shown", true, true, Change::applied, true, Shows::requested, true, false, "", 1, 1},
        {"no console profile", false, true, Change::applied, true, Shows::requested, false, false,
         "virtual_display_required", 0, 0},
        {"the profile refuses", true, false, Change::applied, true, Shows::requested, false, false,
         "unsupported_display_mode", 0, 0},
        {"failed and the start's tracks shown", true, true, Change::failed, true, Shows::initial, false, true,
         "display_change_failed", 1, 1},
        {"a change that throws counts as failed", true, true, Change::throws, true, Shows::initial, false, true,
         "display_change_failed", 1, 1},
        {"the profile cannot settle it", true, true, Change::applied, false, Shows::requested, false, false,
         "virtual_display_required", 1, 1},
        {"applied with another description", true, true, Change::otherStream, true, Shows::requested, false, false,
         "virtual_display_required", 1, 1},
        {"applied but not shown", true, true, Change::applied, true, Shows::initial, false, false,
         "virtual_display_required", 1, 1},
        {"failed and nothing shown", true, true, Change::failed, true, Shows::nothing, false, false,
         "virtual_display_required", 1, 1},
    };
    const NativeTrackResize requested = requestedTracks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json start = profileStart(c.withProfile);
        const NativeTrackResize initial = initialSourceTrackResize(start);
        const Desktop desktop = c.shows == Shows::requested ? showing(requested)
                                : c.shows == Shows::initial ? showing(initial)
                                                            : Desktop{};
        int applies = 0, completions = 0, streamEnds = 0;
        std::optional<bool> completedWith;
        ConsoleProfileTracksAccess access;
        access.alive = [] { return true; };
        access.beginTracks = [&](const NativeTrackResize& r) {
            EXPECT_EQ(r, requested);
            return c.accepted;
        };
        access.endStream = [&] { ++streamEnds; };
        access.applyTracks = [&] {
            ++applies;
            // Comparing with exactly 1 also catches a stream that is ended twice.
            EXPECT_EQ(streamEnds, 1) << "the stream ends before the displays change";
            NativeWorkerTrackResult r;
            if (c.change == Change::throws) throw std::runtime_error("change failed");
            // A failed change keeps the default reason of NativeWorkerTrackResult, which is where
            // "display_change_failed" in the rows comes from. The row that throws gets the same
            // text, since the code under test then puts in a default result.
            r.ok = c.change == Change::applied || c.change == Change::otherStream;
            if (r.ok) {
                r.reason.clear();
                r.stream = mergeTrackResizeIntoStart(start, requested);
                // An fps of 30 instead of 60 is enough to make the description unequal to the one
                // merged from the request, so the change is turned down although its ok is true.
                if (c.change == Change::otherStream) setJsonNumber(r.stream, "fps", 30);
            }
            return r;
        };
        access.completeTracks = [&](const NativeTrackResize& r, bool ok) {
            ++completions;
            EXPECT_EQ(r, requested);
            completedWith = ok;
            return c.settled;
        };
        access.displayState = [&] { return desktop.state; };
        access.monitors = [&] { return desktop.monitors; };

        const ConsoleProfileTracksResult result = prepareConsoleProfileTracks(start, requested, access);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.restored, c.restored);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(applies, c.applies);
        EXPECT_EQ(completions, c.completions);
        // Empty when completion was never reached. Otherwise the flag must tell whether the change
        // succeeded, not what the desktop shows: it is true for "applied but not shown".
        if (completedWith) {
            EXPECT_EQ(*completedWith, c.change == Change::applied || c.change == Change::otherStream);
        }
        if (c.ok || c.restored) {
            // After a failure the tracks are compared with the restored form, not with initial
            // itself, because the restored form has the starting tracks under the request's own
            // requestId.
            const NativeTrackResize shown = c.ok ? requested : restoredTrackResize(initial, requested);
            ASSERT_TRUE(result.tracks);
            EXPECT_EQ(*result.tracks, shown);
            EXPECT_EQ(result.tracks->requestId, requested.requestId) << "the restored tracks answer the request";
            ASSERT_TRUE(result.plan);
            EXPECT_EQ(result.plan->tracks.size(), 2u);
            const Json expected = mergeTrackResizeIntoStart(start, shown);
            EXPECT_EQ(serializeJson(&result.stream), serializeJson(&expected));
            EXPECT_EQ(result.change.display, desktop.state);
        } else {
            // Without a shown set of tracks there must be no plan that a caller could start
            // capturing from.
            EXPECT_FALSE(result.plan);
        }
    }
}

}  // namespace
}  // namespace host
