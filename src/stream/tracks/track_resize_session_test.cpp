#include "stream/tracks/track_resize_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/virtual/display_state_json.h"
#include "foundation/diagnostics/display_state_testing.h"
#include "stream/tracks/track_resize.h"

namespace host {
namespace {

constexpr const char* kTrackResizeSessionSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTrackResizeSessionResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string track(int id, int width, int height, int x, int epoch) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

const std::string kStartTracks = track(0, 1920, 1080, 0, 1) + "," + track(1, 1920, 1080, 1920, 1);
const std::string kNextTracks = track(0, 1280, 720, 0, 2) + "," + track(1, 1920, 1080, 1280, 1);

Json trackResizeSessionSessionStart() {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kTrackResizeSessionSession +
                            "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"topologyEpoch\":1,\"fps\":60,"
                            "\"tracks\":[" + kStartTracks + "]}");
}

std::string fields(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks) {
    return std::string("\"sessionId\":\"") + kTrackResizeSessionSession + "\",\"requestId\":\"" + requestId + "\",\"resizeId\":\"" +
           resizeId + "\",\"topologyEpoch\":" + std::to_string(epoch) + ",\"fps\":60,\"tracks\":[" + tracks + "]";
}

const std::string kRequestIds = ",\"requestId\":\"r-2\",\"resizeId\":\"" + std::string(kTrackResizeSessionResize) + "\"";

Json trackResizeSessionRequest(int epoch = 2) {
    return parseControlJson("{\"type\":\"stream.tracks.resize\"," + fields("r-2", kTrackResizeSessionResize, epoch, kNextTracks) + "}");
}

Json result(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks,
            const DisplayState& display) {
    return parseControlJson("{\"type\":\"worker.tracks.resize.result\"," + fields(requestId, resizeId, epoch, tracks) +
                            ",\"ok\":true,\"display\":" + displayStateJson(display) + "}");
}

Json tracksInfo(const DisplayState& d, int epoch, int firstEpoch, const std::string& ids = "") {
    std::string text = std::string("{\"type\":\"stream.tracks.info\",\"sessionId\":\"") + kTrackResizeSessionSession +
                       "\",\"codec\":\"h264\",\"topologyEpoch\":" + std::to_string(epoch) + ",\"fpsTarget\":60,\"tracks\":[";
    for (std::size_t i = 0; i < d.monitors.size(); ++i) {
        const DisplayMonitor& m = d.monitors[i];
        text += std::string(i ? "," : "") + "{\"id\":\"" + m.id + "\",\"epoch\":" + std::to_string(i == 0 ? firstEpoch : 1) +
                ",\"width\":" + std::to_string(m.width) + ",\"height\":" + std::to_string(m.height) +
                ",\"sourceWidth\":" + std::to_string(m.width) + ",\"sourceHeight\":" + std::to_string(m.height) +
                ",\"left\":" + std::to_string(m.left) + ",\"top\":0,\"primary\":" + (m.primary ? "true" : "false") + "}";
    }
    return parseControlJson(text + "]" + ids + "}");
}

// The bridge: a display that shows what the worker last reported and a cache that keeps it.
struct Bridge {
    TrackResizeSession session;
    DisplayState display = twoOwnedMonitorsShown(1920, 1080);
    std::int64_t now = 5000;
    std::int64_t lastMedia = 0;
    bool consoleDisplayMode = true;
    // The stream profile's word on a restore outside console display mode; none: not asked.
    std::optional<bool> profileAgrees;
    std::vector<std::pair<NativeTrackResize, NativeTrackResize>> profileAsked;  // pending, restored

    TrackHandlingFacts facts() {
        TrackHandlingFacts f;
        f.consoleDisplayMode = consoleDisplayMode;
        f.consoleUserUnlocked = true;
        f.displayState = [this] { return display; };
        f.satisfiesTracks = [](const DisplayState& d, const NativeTrackResize& t, bool) {
            return d.monitors.size() == t.tracks.size() && d.monitors[0].width == t.tracks[0].width;
        };
        f.consoleOutcome = [](const Json&) { return true; };
        if (profileAgrees)
            f.profileAgreesWithRestore = [this](const NativeTrackResize& pending, const NativeTrackResize& restored) {
                profileAsked.push_back({pending, restored});
                return *profileAgrees;
            };
        f.storeDisplay = [this](const DisplayState& d) {
            display = d;
            return true;
        };
        return f;
    }
    TrackAdmissionFacts admission() {
        TrackAdmissionFacts f;
        f.sessionId = kTrackResizeSessionSession;
        f.nativeDisplayMode = true;
        f.cachedState = display;
        f.consoleUserUnlocked = true;
        return f;
    }
    int handle(const Json& message) { return handleWorkerTracksResize(session, message, facts(), now, lastMedia); }

    // Start, the worker's initial result and the first description: the layout is confirmed.
    void confirmStart() {
        session.start(trackResizeSessionSessionStart(), now);
        ASSERT_EQ(handle(result("initial-source", kTrackResizeSessionSession, 1, kStartTracks, display)), 1);
        ASSERT_EQ(handle(tracksInfo(display, 1, 1)), 0);
    }
};

TEST(TrackResizeSession, ALayoutChangeIsAdmittedReportedAndConfirmed) {
    Bridge b;
    b.session.start(trackResizeSessionSessionStart(), b.now);
    EXPECT_EQ(b.session.deadlineMs, b.now + 90000);
    // The first description needs the worker's word on the initial tracks.
    EXPECT_EQ(b.handle(tracksInfo(b.display, 1, 1)), -1);
    b.confirmStart();
    EXPECT_FALSE(b.session.pending);
    EXPECT_TRUE(b.session.firstTracksInfoSeen);

    const TrackAdmission admitted = admitTrackResize(b.session, trackResizeSessionRequest(), b.admission(), b.now, 80000);
    ASSERT_TRUE(admitted.admitted);
    const Json forwarded = parseControlJson(admitted.forward);
    EXPECT_EQ(jsonNumber(&jsonMember(&forwarded, "workerDeadlineMs"), 0), 80000.0);
    // One at a time.
    EXPECT_FALSE(admitTrackResize(b.session, trackResizeSessionRequest(), b.admission(), b.now, 80000).admitted);

    b.now = 7000;
    EXPECT_EQ(b.handle(result("r-2", kTrackResizeSessionResize, 2, kNextTracks, twoOwnedMonitorsShown(1280, 720))), 1);
    EXPECT_TRUE(b.session.workerConfirmed);
    // The restarted stream describes the new layout under the request's ids.
    EXPECT_EQ(b.handle(tracksInfo(b.display, 2, 2, kRequestIds)), 0);
    EXPECT_EQ(b.session.current, parseNativeTrackResize(trackResizeSessionRequest()));
    EXPECT_FALSE(b.session.pending);
    EXPECT_EQ(b.session.deadlineMs, 0);
    EXPECT_EQ(b.lastMedia, b.now);
    // And goes on describing it so.
    EXPECT_EQ(b.handle(tracksInfo(b.display, 2, 2, kRequestIds)), 0);
}

// A console profile's starting tracks, laid out by the worker before the stream starts: the
// stream's first description completes them only while the desktop still shows them strictly
// (monitor "0" primary at the origin) in the unlocked console session.
TEST(TrackResizeSession, TheFirstDescriptionOfAProfilesStartingTracksMustStillShowThem) {
    Bridge plain;
    plain.session.start(trackResizeSessionSessionStart(), plain.now);
    EXPECT_FALSE(plain.session.initialProfileTracks) << "a plain tracks start has none";
    EXPECT_TRUE(plain.session.initialProfileTracksConfirmed);

    struct Case {
        const char* name;
        bool strictlyShown;
        bool stopping;
        bool unlocked;
        int verdict;
    };
    const Case cases[] = {
        {"shown", true, false, true, 0},
        {"shown, but not strictly", false, false, true, -1},
        {"stopping", true, true, true, -1},
        {"locked console", true, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        Json start = trackResizeSessionSessionStart();
        setJsonString(start, "streamProfileTracksProtocol", "group-v1");
        b.session.start(start, b.now);
        ASSERT_TRUE(b.session.initialProfileTracks);
        EXPECT_EQ(*b.session.initialProfileTracks, initialSourceTrackResize(start));
        EXPECT_FALSE(b.session.initialProfileTracksConfirmed);
        // The launch exchange accepted the worker's initial tracks result.
        b.session.workerConfirmed = true;
        TrackHandlingFacts f = b.facts();
        f.stopping = c.stopping;
        f.consoleUserUnlocked = c.unlocked;
        f.satisfiesTracks = [&c](const DisplayState&, const NativeTrackResize&, bool strict) {
            return !strict || c.strictlyShown;
        };
        EXPECT_EQ(handleWorkerTracksResize(b.session, tracksInfo(b.display, 1, 1), f, b.now, b.lastMedia), c.verdict);
        EXPECT_EQ(b.session.initialProfileTracksConfirmed, c.verdict == 0);
        EXPECT_EQ(b.session.firstTracksInfoSeen, c.verdict == 0);
    }
}

TEST(TrackResizeSession, DescriptionsCarryTheIdsOfTheChangeTheyShow) {
    struct Case {
        const char* name;
        bool changed;      // a client's change is pending and reported by the worker
        std::string ids;   // appended to the description
        int verdict;
    };
    const Case cases[] = {
        {"initial tracks without ids", false, "", 0},
        {"initial tracks with ids", false, ",\"requestId\":\"initial-source\",\"resizeId\":\"" + std::string(kTrackResizeSessionSession) + "\"", -1},
        {"changed tracks with the change's ids", true, kRequestIds, 0},
        {"changed tracks without ids", true, "", -1},
        {"changed tracks with another request's ids", true,
         ",\"requestId\":\"r-9\",\"resizeId\":\"" + std::string(kTrackResizeSessionResize) + "\"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        b.session.start(trackResizeSessionSessionStart(), b.now);
        ASSERT_EQ(b.handle(result("initial-source", kTrackResizeSessionSession, 1, kStartTracks, b.display)), 1);
        if (!c.changed) {
            EXPECT_EQ(b.handle(tracksInfo(b.display, 1, 1, c.ids)), c.verdict);
            continue;
        }
        ASSERT_EQ(b.handle(tracksInfo(b.display, 1, 1)), 0);
        ASSERT_TRUE(admitTrackResize(b.session, trackResizeSessionRequest(), b.admission(), b.now, 80000).admitted);
        ASSERT_EQ(b.handle(result("r-2", kTrackResizeSessionResize, 2, kNextTracks, twoOwnedMonitorsShown(1280, 720))), 1);
        EXPECT_EQ(b.handle(tracksInfo(b.display, 2, 2, c.ids)), c.verdict);
    }
}

TEST(TrackResizeSession, AdmissionRefusals) {
    struct Case {
        const char* name;
        std::function<void(Bridge&, TrackAdmissionFacts&)> change;
        Json message;
        bool admitted;
    };
    const Case cases[] = {
        {"admitted", {}, trackResizeSessionRequest(), true},
        {"skipped epoch", {}, trackResizeSessionRequest(3), false},
        {"stale epoch", {}, trackResizeSessionRequest(1), false},
        {"no display state cached", [](Bridge&, TrackAdmissionFacts& f) { f.cachedState.reset(); }, trackResizeSessionRequest(), false},
        {"one monitor shown", [](Bridge&, TrackAdmissionFacts& f) { f.cachedState->monitors.pop_back(); }, trackResizeSessionRequest(), false},
        {"locked console", [](Bridge&, TrackAdmissionFacts& f) { f.consoleUserUnlocked = false; }, trackResizeSessionRequest(), false},
        {"a viewport resize pending", [](Bridge&, TrackAdmissionFacts& f) { f.singleResizePending = true; }, trackResizeSessionRequest(), false},
        {"before the first description", [](Bridge& b, TrackAdmissionFacts&) { b.session.firstTracksInfoSeen = false; },
         trackResizeSessionRequest(), false},
        {"larger than 4K", {},
         parseControlJson("{\"type\":\"stream.tracks.resize\"," +
                          fields("r-2", kTrackResizeSessionResize, 2, track(0, 4096, 2160, 0, 2) + "," + track(1, 1920, 1080, 4096, 1)) + "}"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        b.confirmStart();
        TrackAdmissionFacts facts = b.admission();
        if (c.change) c.change(b, facts);
        const TrackAdmission a = admitTrackResize(b.session, c.message, facts, b.now, 80000);
        EXPECT_EQ(a.admitted, c.admitted);
        EXPECT_EQ(b.session.pending.has_value(), c.admitted);
        if (!c.admitted) {
            const Json refusal = parseControlJson(a.refusal);
            EXPECT_EQ(jsonString(&jsonMember(&refusal, "type")), "stream.tracks.resize.failed");
            EXPECT_EQ(jsonString(&jsonMember(&refusal, "reason")), "unsupported_display_mode");
        }
    }
}

// A request that does not parse is answered like a refused one whenever its identity reads, so
// its client does not wait; only one whose identity does not read is left to the relay to drop.
TEST(TrackResizeSession, AMalformedRequestThatNamesItselfIsRefused) {
    const std::string ids = std::string("\"sessionId\":\"") + kTrackResizeSessionSession + "\"" + kRequestIds;
    auto request = [&](const std::string& rest) { return "{\"type\":\"stream.tracks.resize\"," + ids + rest + "}"; };
    const std::string tracks = ",\"tracks\":[" + kNextTracks + "]";
    struct Case {
        const char* name;
        std::string message;
        std::string epoch;  // the refusal's "topologyEpoch" member, when the epoch reads
    };
    const Case cases[] = {
        {"an odd width", request(",\"topologyEpoch\":2,\"fps\":60,\"tracks\":[" + track(0, 1281, 720, 0, 2) + "]"),
         ",\"topologyEpoch\":2"},
        {"no tracks", request(",\"topologyEpoch\":2,\"fps\":60"), ",\"topologyEpoch\":2"},
        {"fps 45", request(",\"topologyEpoch\":2,\"fps\":45" + tracks), ",\"topologyEpoch\":2"},
        {"a track with a seventh member",
         request(",\"topologyEpoch\":2,\"fps\":60,\"tracks\":[{\"id\":\"0\",\"width\":1280,\"height\":720,\"x\":0,\"y\":0,"
                 "\"epoch\":2,\"z\":1}]"),
         ",\"topologyEpoch\":2"},
        {"overlapping tracks",
         request(",\"topologyEpoch\":2,\"fps\":60,\"tracks\":[" + track(0, 1280, 720, 0, 2) + "," + track(1, 1920, 1080, 100, 1) + "]"),
         ",\"topologyEpoch\":2"},
        {"three tracks",
         request(",\"topologyEpoch\":2,\"fps\":60,\"tracks\":[" + kNextTracks + "," + track(1, 320, 180, 5000, 1) + "]"),
         ",\"topologyEpoch\":2"},
        {"topology epoch 0", request(",\"topologyEpoch\":0,\"fps\":60" + tracks), ""},
        {"topology epoch as text", request(",\"topologyEpoch\":\"2\",\"fps\":60" + tracks), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        b.confirmStart();
        const TrackAdmission a = admitTrackResize(b.session, parseControlJson(c.message), b.admission(), b.now, 80000);
        EXPECT_FALSE(a.admitted);
        EXPECT_FALSE(b.session.pending);
        EXPECT_EQ(a.refusal, "{\"type\":\"stream.tracks.resize.failed\"," + ids + c.epoch +
                                 ",\"reason\":\"unsupported_display_mode\"}");
    }
    const std::string rest = ",\"topologyEpoch\":2,\"fps\":45" + tracks;
    const std::string unnamed[] = {
        "{\"type\":\"stream.tracks.resize\",\"sessionId\":\"" + std::string(kTrackResizeSessionSession) +
            "\",\"requestId\":\"r 2\",\"resizeId\":\"" + kTrackResizeSessionResize + "\"" + rest + "}",
        "{\"type\":\"stream.tracks.resize\",\"sessionId\":\"" + std::string(kTrackResizeSessionSession) +
            "\",\"requestId\":\"r-2\",\"resizeId\":\"z\"" + rest + "}",
        "{\"type\":\"stream.tracks.resize\",\"sessionId\":\"" + std::string(kTrackResizeSessionResize) + "\"" + kRequestIds +
            rest + "}",
    };
    for (const std::string& text : unnamed) {
        SCOPED_TRACE(text);
        Bridge b;
        b.confirmStart();
        EXPECT_THROW(admitTrackResize(b.session, parseControlJson(text), b.admission(), b.now, 80000), std::runtime_error);
    }
}

TEST(TrackResizeSession, WorkerAnswersToAPendingChange) {
    const NativeTrackResize start = initialSourceTrackResize(trackResizeSessionSessionStart());
    const NativeTrackResize next = parseNativeTrackResize(trackResizeSessionRequest());
    const Json restoredNotice =
        parseControlJson(streamTracksResizeRestoredJson(restoredTrackResize(start, next), "display_change_failed"));
    Json oddReason = restoredNotice;
    std::get<JsonObject>(oddReason)["reason"] = Json(std::string("gpu_reset"));
    struct Case {
        const char* name;
        Json message;
        bool consoleDisplayMode;
        int verdict;
        bool stillPending;
        std::optional<bool> profileAgrees = std::nullopt;
    };
    const Case cases[] = {
        {"failure of the request", parseControlJson(streamTracksResizeFailedJson(next, "display_change_failed")), true, 2,
         false},
        {"failure of another request",
         parseControlJson(streamTracksResizeFailedJson(start, "display_change_failed")), true, 1, true},
        {"restored and shown", restoredNotice, true, 0, true},
        {"restored outside console mode without a profile check", restoredNotice, false, -1, true},
        {"restored outside console mode, the profile agrees", restoredNotice, false, 0, true, true},
        {"restored outside console mode, the profile disagrees", restoredNotice, false, -1, true, false},
        {"restored with a reason of its own", oddReason, true, -1, true},
        {"result of another request", result("r-9", kTrackResizeSessionResize, 2, kNextTracks, twoOwnedMonitorsShown(1280, 720)), true, 1, true},
        {"description before the worker's result", tracksInfo(twoOwnedMonitorsShown(1280, 720), 2, 2), true, -1, true},
        {"something else", parseControlJson("{\"type\":\"stream.stats\"}"), true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge b;
        b.confirmStart();
        b.consoleDisplayMode = c.consoleDisplayMode;
        b.profileAgrees = c.profileAgrees;
        ASSERT_TRUE(admitTrackResize(b.session, trackResizeSessionRequest(), b.admission(), b.now, 80000).admitted);
        EXPECT_EQ(b.handle(c.message), c.verdict);
        EXPECT_EQ(b.session.pending.has_value(), c.stillPending);
        if (c.profileAgrees) {
            // The profile is asked about the failed request and the layout put back for it.
            ASSERT_EQ(b.profileAsked.size(), 1u);
            EXPECT_EQ(b.profileAsked[0].first, next);
            EXPECT_EQ(b.profileAsked[0].second, restoredTrackResize(start, next));
            EXPECT_EQ(*b.session.pending, *c.profileAgrees ? restoredTrackResize(start, next) : next);
        }
    }
    // After a restore the restored layout is what the next description must show.
    Bridge b;
    b.confirmStart();
    ASSERT_TRUE(admitTrackResize(b.session, trackResizeSessionRequest(), b.admission(), b.now, 80000).admitted);
    ASSERT_EQ(b.handle(restoredNotice), 0);
    EXPECT_EQ(b.handle(tracksInfo(b.display, 2, 1, kRequestIds)), 0);
    EXPECT_EQ(b.session.current, restoredTrackResize(start, next));
}

}  // namespace
}  // namespace host
