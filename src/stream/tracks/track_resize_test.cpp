#include "stream/tracks/track_resize.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace host {
namespace {

constexpr const char* kTrackResizeSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTrackResizeResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kRetry = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::string layoutText(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks) {
    return std::string("{\"sessionId\":\"") + kTrackResizeSession + "\",\"requestId\":\"" + requestId + "\",\"resizeId\":\"" +
           resizeId + "\",\"topologyEpoch\":" + std::to_string(epoch) + ",\"fps\":60,\"tracks\":[" + tracks + "]}";
}

NativeTrackResize layout(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks) {
    return parseNativeTrackResize(parseControlJson(layoutText(requestId, resizeId, epoch, tracks)));
}

constexpr const char* kTwoAtEpoch1 =
    "{\"id\":\"0\",\"width\":2560,\"height\":1440,\"x\":0,\"y\":0,\"epoch\":1},"
    "{\"id\":\"1\",\"width\":1920,\"height\":1080,\"x\":2560,\"y\":0,\"epoch\":1}";
constexpr const char* kResizedAtEpoch2 =
    "{\"id\":\"0\",\"width\":1280,\"height\":720,\"x\":0,\"y\":0,\"epoch\":2},"
    "{\"id\":\"1\",\"width\":1920,\"height\":1080,\"x\":1280,\"y\":0,\"epoch\":1}";

std::string thrown(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(TrackResize, RestoreKeepsThePreviousTracksUnderTheFailedRequest) {
    const NativeTrackResize current = layout("initial-source", kTrackResizeSession, 1, kTwoAtEpoch1);
    const NativeTrackResize failed = layout("r-2", kTrackResizeResize, 2, kResizedAtEpoch2);
    const NativeTrackResize restored = restoredTrackResize(current, failed);
    EXPECT_EQ(restored.tracks, current.tracks);
    EXPECT_EQ(restored.requestId, "r-2");
    EXPECT_EQ(restored.resizeId, kTrackResizeResize);
    EXPECT_EQ(restored.topologyEpoch, 2u);
    EXPECT_TRUE(current.isFollowedBy(restored));

    const NativeTrackResize skipped = layout("r-3", kTrackResizeResize, 3, kResizedAtEpoch2);
    EXPECT_EQ(thrown([&] { restoredTrackResize(current, skipped); }), "stale_topology");
    const NativeTrackResize stale = layout("r-1", kTrackResizeResize, 1, kTwoAtEpoch1);
    EXPECT_EQ(thrown([&] { restoredTrackResize(current, stale); }), "stale_topology");
}

TEST(TrackResize, ClientNoticesCarryTheirMembers) {
    const NativeTrackResize current = layout("initial-source", kTrackResizeSession, 1, kTwoAtEpoch1);
    const NativeTrackResize failed = layout("r-2", kTrackResizeResize, 2, kResizedAtEpoch2);
    EXPECT_EQ(streamTracksResizeFailedJson(failed, "display_change_failed"),
              std::string("{\"type\":\"stream.tracks.resize.failed\",\"sessionId\":\"") + kTrackResizeSession +
                  "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kTrackResizeResize +
                  "\",\"topologyEpoch\":2,\"reason\":\"display_change_failed\"}");

    const Json restored =
        parseControlJson(streamTracksResizeRestoredJson(restoredTrackResize(current, failed), "display_change_failed"));
    EXPECT_EQ(std::get<JsonObject>(restored).size(), 8u);
    EXPECT_TRUE(checkRestoredTrackResize(current, failed, restored));
    EXPECT_EQ(jsonString(&jsonMember(&restored, "reason")), "display_change_failed");
    EXPECT_EQ(normalizeRestoreReason("display_busy"), "resize_failed");

    const auto with = [&](const char* name, Json value) {
        Json out = restored;
        std::get<JsonObject>(out)[name] = std::move(value);
        return out;
    };
    const Json failedText = parseControlJson(layoutText("r-2", kTrackResizeResize, 2, kResizedAtEpoch2));
    struct Case {
        const char* name;
        Json message;
    } refused[] = {
        {"reason outside the five codes", with("reason", Json(std::string("display_busy")))},
        {"ninth member", with("extra", Json(true))},
        {"the failed request's tracks", with("tracks", jsonMember(&failedText, "tracks"))},
        {"another epoch", with("topologyEpoch", Json(3.0))},
        {"wrong type", with("type", Json(std::string("stream.tracks.resize.failed")))},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(checkRestoredTrackResize(current, failed, c.message));
    }
}

TEST(TrackResize, SessionStartLayoutAndRestartMerge) {
    Json start = parseControlJson(layoutText("x", kTrackResizeResize, 1, kTwoAtEpoch1));
    auto& members = std::get<JsonObject>(start);
    members.erase("requestId");
    members.erase("resizeId");
    members["type"] = Json(std::string("session.start"));
    members["mode"] = Json(std::string("stream"));
    members["mediaProtocol"] = Json(std::string("tracks-v1"));
    members["maxWidth"] = Json(3840.0);

    const NativeTrackResize initial = initialSourceTrackResize(start);
    EXPECT_EQ(initial.requestId, "initial-source");
    EXPECT_EQ(initial.resizeId, kTrackResizeSession);
    EXPECT_EQ(initial.tracks.size(), 2u);

    const NativeTrackResize next = layout("r-2", kRetry, 2, kResizedAtEpoch2);
    const Json merged = mergeTrackResizeIntoStart(start, next);
    EXPECT_EQ(parseNativeTrackResize(merged), next);
    EXPECT_EQ(jsonNumber(&jsonMember(&merged, "maxWidth"), 0), 3840.0);   // never shrinks
    EXPECT_EQ(jsonNumber(&jsonMember(&merged, "maxHeight"), 0), 1080.0);  // the tallest track
    EXPECT_EQ(jsonString(&jsonMember(&merged, "type")), "session.start");

    struct Case {
        const char* name;
        const char* member;
        const char* value;
    } refused[] = {
        {"not a stream", "mode", "control"},
        {"not tracks", "mediaProtocol", "h264"},
        {"another session", "sessionId", kTrackResizeResize},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Json wrong = start;
        std::get<JsonObject>(wrong)[c.member] = Json(std::string(c.value));
        EXPECT_EQ(thrown([&] { mergeTrackResizeIntoStart(wrong, next); }), "invalid_track_request");
    }
}

DisplayState twoMonitors(std::int32_t shift) {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
    d.viewportProvisioning = 1;
    d.width = 2560;
    d.height = 1440;
    d.displayDeviceName = "\\\\.\\DISPLAY2";
    d.monitors = {{"0", "\\\\.\\DISPLAY2", shift, 0, 1280, 720, true},
                  {"1", "\\\\.\\DISPLAY3", shift + 1280, 0, 1920, 1080, false}};
    return d;
}

std::string infoText(const std::string& extra, int leftOfSecond) {
    return std::string("{\"type\":\"stream.tracks.info\",\"sessionId\":\"") + kTrackResizeSession +
           "\",\"codec\":\"h264\",\"topologyEpoch\":2,\"fpsTarget\":60,\"tracks\":["
           "{\"id\":\"0\",\"epoch\":2,\"width\":1280,\"height\":720,\"sourceWidth\":1280,\"sourceHeight\":720,"
           "\"left\":0,\"top\":0,\"primary\":true},"
           "{\"id\":\"1\",\"epoch\":1,\"width\":1920,\"height\":1080,\"sourceWidth\":1920,\"sourceHeight\":1080,"
           "\"left\":" + std::to_string(leftOfSecond) + ",\"top\":0,\"primary\":false}]" + extra + "}";
}

TEST(TrackResize, StreamTracksInfoConfirmsOnlyTheShownLayout) {
    const NativeTrackResize pending = layout("r-2", kTrackResizeResize, 2, kResizedAtEpoch2);
    const std::string ids = std::string(",\"requestId\":\"r-2\",\"resizeId\":\"") + kTrackResizeResize + "\"";
    struct Case {
        const char* name;
        std::string message;
        DisplayState display;
        bool workerSucceeded;
        bool withoutIds;
        bool accepted;
    } cases[] = {
        {"shown with ids", infoText(ids, 1280), twoMonitors(0), true, false, true},
        {"worker not confirmed", infoText(ids, 1280), twoMonitors(0), false, false, false},
        {"ids missing", infoText("", 1280), twoMonitors(0), true, false, false},
        {"ids where none are sent", infoText(ids, 1280), twoMonitors(0), true, true, false},
        {"no ids where none are sent", infoText("", 1280), twoMonitors(0), true, true, true},
        {"display elsewhere", infoText(ids, 1280), twoMonitors(-100), true, false, false},
        {"tracks apart from the request", infoText(ids, 1300), twoMonitors(0), true, false, false},
        {"null ids count as absent", infoText(",\"requestId\":null,\"resizeId\":null", 1280), twoMonitors(0), true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayState display = c.display;
        if (c.name == std::string("tracks apart from the request")) display.monitors[1].left = 1300;
        EXPECT_EQ(acceptStreamTracksInfo(parseControlJson(c.message), pending, display, c.workerSucceeded, c.withoutIds,
                                         false),
                  c.accepted);
    }
    // The whole desktop shifted keeps the tracks' offsets.
    NativeTrackResize shifted = pending;
    for (NativeTrack& t : shifted.tracks) t.x += 100;
    EXPECT_TRUE(streamTracksInfoMatchesResize(parseControlJson(infoText(ids, 1280)), shifted, true, false));
}

TEST(TrackResize, PendingMatchReadsMissingMembersAsEmpty) {
    const std::optional<NativeTrackResize> pending = layout("r-2", kTrackResizeResize, 2, kResizedAtEpoch2);
    const std::string same = std::string("{\"sessionId\":\"") + kTrackResizeSession + "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kTrackResizeResize + "\"";
    EXPECT_TRUE(pendingTrackResizeMatches(pending, parseControlJson(same + ",\"topologyEpoch\":2}")));
    EXPECT_FALSE(pendingTrackResizeMatches(pending, parseControlJson(same + "}")));
    EXPECT_FALSE(pendingTrackResizeMatches(pending, parseControlJson(same + ",\"topologyEpoch\":\"2\"}")));
    EXPECT_FALSE(pendingTrackResizeMatches(std::nullopt, parseControlJson(same + ",\"topologyEpoch\":2}")));
}

}  // namespace
}  // namespace host
