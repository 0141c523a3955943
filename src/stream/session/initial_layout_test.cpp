#include "stream/session/initial_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace host {
namespace {

const char kViewport[] =
    R"({"protocol":"epoch-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","requestId":"r-1","resizeId":"1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d","monitor":"0","width":1280,"height":720,"fps":60,"epoch":1})";
const char kProfile[] =
    R"({"protocol":"console-profile-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","model":"std","machineUuid":"4c4c4544-0042-3510-8052-b4c04f4e3732"})";

std::string viewportStart(const std::string& extra, const std::string& viewport = kViewport) {
    return R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","mode":"stream","resizeProtocol":"epoch-v1","epoch":0,)"
           R"("monitor":"0","fps":60,"width":1920,"height":1080,"initialViewport":)" +
           viewport + extra + "}";
}

std::string track(const char* id, int width, int height, int x, int y) {
    return std::string(R"({"id":")") + id + R"(","width":)" + std::to_string(width) + R"(,"height":)" +
           std::to_string(height) + R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + R"(,"epoch":1})";
}

std::string tracksStart(const std::string& tracks, const std::string& extra, const char* monitor = "0",
                        const std::string& profile = std::string(",\"consoleProfile\":") + kProfile) {
    return R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","mode":"stream","mediaProtocol":"tracks-v1",)"
           R"("streamProfileTracksProtocol":"group-v1","monitor":")" +
           std::string(monitor) + R"(","maxWidth":3840,"maxHeight":2160,"topologyEpoch":1,"fps":60,"tracks":[)" +
           tracks + "]" + profile + extra + "}";
}

std::string failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(InitialLayout, AnInitialViewportIsAdmittedOnlyInTheBrokersFirstForm) {
    struct Case {
        const char* name;
        std::string start;
        bool consoleProfile;
        std::string error;  // empty: admitted
    };
    const std::string tenth = std::string(kViewport).insert(1, R"("extra":1,)");
    std::string otherProtocol = kViewport;
    otherProtocol.replace(otherProtocol.find("epoch-v1"), 8, "epoch-v2");
    const Case cases[] = {
        {"plain", viewportStart(""), false, ""},
        {"empty media protocol", viewportStart(R"(,"mediaProtocol":"")"), false, ""},
        {"media protocol", viewportStart(R"(,"mediaProtocol":"tracks-v1")"), false, "initial_viewport_invalid"},
        {"tenth member", viewportStart("", tenth), false, "initial_viewport_invalid"},
        {"other protocol", viewportStart("", otherProtocol), false, "initial_viewport_invalid"},
        {"session epoch 1", [] {
             std::string s = viewportStart("");
             s.replace(s.find("\"epoch\":0"), 9, "\"epoch\":1");
             return s;
         }(), false, "initial_viewport_invalid"},
        {"session epoch absent: 0", [] {
             std::string s = viewportStart("");
             s.erase(s.find("\"epoch\":0,"), 10);
             return s;
         }(), false, ""},
        {"session fps absent: 60", [] {
             std::string s = viewportStart("");
             s.erase(s.find("\"fps\":60,"), 9);
             return s;
         }(), false, ""},
        {"session fps absent against a 30 fps viewport", [] {
             std::string s = viewportStart("");
             s.erase(s.find("\"fps\":60,"), 9);
             s.replace(s.find("\"fps\":60"), 8, "\"fps\":30");
             return s;
         }(), false, "initial_viewport_invalid"},
        {"deadline from the broker", viewportStart(R"(,"workerDeadlineMs":5)"), false, "initial_viewport_invalid"},
        {"profile not allowed", viewportStart(std::string(",\"consoleProfile\":") + kProfile), false,
         "initial_viewport_invalid"},
        {"profile allowed", viewportStart(std::string(",\"consoleProfile\":") + kProfile), true, ""},
        {"encoder size odd", [] {
             std::string s = viewportStart("");
             s.replace(s.find("\"width\":1920"), 12, "\"width\":1921");
             return s;
         }(), false, "initial_viewport_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StreamResize> request;
        EXPECT_EQ(failure([&] { request = parseInitialViewport(parseControlJson(c.start), c.consoleProfile); }), c.error);
        if (c.error.empty()) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->resizeId, "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d");
            EXPECT_EQ(request->width, 1280u);
        }
    }
    EXPECT_FALSE(parseInitialViewport(parseControlJson(R"({"type":"session.start","mode":"stream"})"), true));
}

TEST(InitialLayout, ProfileTracksComeWithAConsoleProfileAndWithinTheLimits) {
    struct Case {
        const char* name;
        std::string start;
        std::string error;
    };
    const Case cases[] = {
        {"one track", tracksStart(track("0", 1920, 1080, 0, 0), ""), ""},
        {"two tracks", tracksStart(track("0", 1920, 1080, 0, 0) + "," + track("1", 1920, 1080, 1920, 0), "", "all"), ""},
        {"first track is 1", tracksStart(track("1", 1920, 1080, 0, 0) + "," + track("0", 1920, 1080, 1920, 0), "", "all"),
         "initial_profile_tracks_invalid"},
        {"over the default pixels",
         tracksStart(track("0", 3840, 2160, 0, 0) + "," + track("1", 1920, 1080, 3840, 0), "", "all"),
         "initial_profile_tracks_invalid"},
        {"two tracks on monitor 0",
         tracksStart(track("0", 1920, 1080, 0, 0) + "," + track("1", 1920, 1080, 1920, 0), ""),
         "initial_profile_tracks_invalid"},
        {"deadline from the broker", tracksStart(track("0", 1920, 1080, 0, 0), R"(,"workerDeadlineMs":5)"),
         "initial_profile_tracks_invalid"},
        {"no console profile", tracksStart(track("0", 1920, 1080, 0, 0), "", "0", ""),
         "native_stream_profile_request_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<NativeTrackResize> request;
        EXPECT_EQ(failure([&] { request = parseInitialProfileTracks(parseControlJson(c.start)); }), c.error);
        if (c.error.empty()) {
            ASSERT_TRUE(request);
            EXPECT_EQ(request->requestId, "initial-source");
            EXPECT_EQ(request->resizeId, "7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b");
        }
    }
}

TEST(InitialLayout, TracksAreSatisfiedByMonitorsPlacedAsTheTracks) {
    DisplayState state;
    state.installed = state.deviceReady = state.activeDisplay = state.owned = state.viewportProvisioning = 1;
    state.foreignDeviceCount = 0;
    state.displayDeviceName = "\\\\.\\DISPLAY2";
    state.width = 3200;
    state.height = 1080;
    state.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}, {"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}};
    NativeTrackResize tracks;
    tracks.tracks = {{"0", 1920, 1080, 100, 50, 1}, {"1", 1280, 720, 2020, 50, 1}};
    EXPECT_TRUE(satisfiesTracks(state, tracks, true));
    tracks.tracks[1].y = 60;
    EXPECT_FALSE(satisfiesTracks(state, tracks, false)) << "placed below the first track";
    tracks.tracks[1].y = 50;
    state.monitors[0].left = -10;
    state.monitors[1].left = 1910;
    EXPECT_TRUE(satisfiesTracks(state, tracks, false));
    EXPECT_FALSE(satisfiesTracks(state, tracks, true)) << "monitor 0 away from the origin";
    state.foreignDeviceCount = 1;
    EXPECT_FALSE(satisfiesTracks(state, tracks, false));
}

// The published state as the service writes it for its lease of two owned monitors.
std::string leaseState(const std::string& replace = "", const std::string& with = "") {
    std::string text =
        R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","servicePid":4242,"generation":3,"leaseActive":true,)"
        R"("activationVerified":true,"configurationPending":false,"recoveryRequired":false,)"
        R"("deviceInstanceId":"ROOT\\DISPLAY\\0000","targets":[)"
        R"({"id":"0","adapterLow":8192,"adapterHigh":0,"target":0,"width":1920,"height":1080},)"
        R"({"id":"1","adapterLow":8192,"adapterHigh":0,"target":1,"width":1280,"height":720}]})";
    if (!replace.empty()) {
        const std::size_t at = text.find(replace);
        if (at == std::string::npos) ADD_FAILURE() << "no " << replace;
        else text.replace(at, replace.size(), with);
    }
    return text;
}

TEST(InitialLayout, TheLeaseConfirmsTracksOnlyForThisServiceAndDevice) {
    DisplayState state;
    state.installed = state.deviceReady = state.activeDisplay = state.owned = state.viewportProvisioning = 1;
    state.foreignDeviceCount = 0;
    state.width = 3200;
    state.height = 1080;
    state.displayDeviceName = "\\\\.\\DISPLAY2";
    state.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}, {"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}};
    NativeTrackResize tracks;
    tracks.tracks = {{"0", 1920, 1080, 0, 0, 1}, {"1", 1280, 720, 1920, 0, 1}};
    const std::string device = "ROOT\\DISPLAY\\0000";
    struct Case {
        const char* name;
        std::string state;
        std::uint32_t pid;
        std::string device;
        bool confirmed;
    };
    const Case cases[] = {
        {"the service's lease of both tracks", leaseState(), 4242, device, true},
        {"another service process", leaseState(), 4243, device, false},
        {"another device", leaseState(), 4242, "ROOT\\DISPLAY\\0001", false},
        {"activation not verified", leaseState("\"activationVerified\":true", "\"activationVerified\":false"), 4242, device, false},
        {"no recovery flag", leaseState(",\"recoveryRequired\":false", ""), 4242, device, false},
        {"a change pending", leaseState("\"configurationPending\":false", "\"configurationPending\":true"), 4242, device, false},
        {"a lease target of another size",
         leaseState("\"width\":1280,\"height\":720", "\"width\":1600,\"height\":900"), 4242, device, false},
        {"one lease target",
         leaseState(R"(,{"id":"1","adapterLow":8192,"adapterHigh":0,"target":1,"width":1280,"height":720})", ""), 4242,
         device, false},
        {"not a state", "[]", 4242, device, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nativeStateConfirmsLease(parseControlJson(c.state), state, tracks, c.pid, c.device), c.confirmed);
    }
    // The display must show the tracks too.
    DisplayState moved = state;
    moved.monitors[1].top = 100;
    EXPECT_FALSE(nativeStateConfirmsLease(parseControlJson(leaseState()), moved, tracks, 4242, device));
}

TEST(InitialLayout, JsonEqualityStopsBelowSixteenLevels) {
    auto nested = [](int levels) {
        Json value(1.0);
        for (int i = 0; i < levels; ++i) {
            JsonObject object;
            object.emplace("a", std::move(value));
            value = Json(std::move(object));
        }
        return value;
    };
    EXPECT_TRUE(jsonEquals(nested(16), nested(16)));
    EXPECT_FALSE(jsonEquals(nested(17), nested(17)));
    EXPECT_FALSE(jsonEquals(parseControlJson(R"({"a":1})"), parseControlJson(R"({"a":true})")));
}

TEST(InitialLayout, TheForwardedStartIsTheCommandWithOnlyTheProfilesMembersAdded) {
    const std::string digest(64, 'a');
    const std::string command = R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b",)"
                                R"("mode":"stream","resizeProtocol":"epoch-v1","epoch":1,"monitor":"0","fps":60,)"
                                R"("consoleProfile":{"protocol":"console-profile-v1"})";
    struct Case {
        const char* name;
        std::string added;
        bool matches;
    };
    const Case cases[] = {
        {"both members", R"(,"profileOperation":")" + digest + R"(","profileLaunchSha256":")" + digest + "\"", true},
        {"upper-case digits", R"(,"profileOperation":")" + std::string(64, 'A') + R"(","profileLaunchSha256":")" +
                                  digest + "\"", false},
        {"launch digest of 63", R"(,"profileOperation":")" + digest + R"(","profileLaunchSha256":")" +
                                    digest.substr(1) + "\"", false},
        {"no launch digest", R"(,"profileOperation":")" + digest + "\"", false},
        {"another member", R"(,"profileOperation":")" + digest + R"(","profileLaunchSha256":")" + digest +
                               R"(","fps2":1)", false},
    };
    const Json remembered = parseControlJson(command + "}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(viewportCommandMatches(remembered, parseControlJson(command + c.added + "}")), c.matches);
    }
    const Json plain = parseControlJson(R"({"type":"session.start","resizeProtocol":"epoch-v1","epoch":1,"monitor":"0"})");
    EXPECT_TRUE(viewportCommandMatches(plain, plain)) << "no profile, nothing added";
}

TEST(InitialLayout, TheTracksCommandIsTheStartWithTheRequestsTracks) {
    const Json start = parseControlJson(tracksStart(track("0", 1920, 1080, 0, 0), ""));
    const NativeTrackResize request = *parseInitialProfileTracks(start);
    DisplayState state;
    state.installed = state.deviceReady = state.activeDisplay = state.owned = state.viewportProvisioning = 1;
    state.foreignDeviceCount = 0;
    state.displayDeviceName = "\\\\.\\DISPLAY2";
    state.width = 1920;
    state.height = 1080;
    state.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}};
    EXPECT_TRUE(profileTracksMatchState(start, start, state, request));
    Json changed = start;
    std::get<JsonObject>(changed)["fps"] = Json(30.0);
    EXPECT_FALSE(profileTracksMatchState(start, changed, state, request));
    state.monitors[0].width = 1280;
    EXPECT_FALSE(profileTracksMatchState(start, start, state, request)) << "the display shows another size";

    const std::string digest(64, '0');
    Json forwarded = start;
    std::get<JsonObject>(forwarded)["profileOperation"] = Json(digest);
    EXPECT_FALSE(profileTracksCommandMatches(start, forwarded));
    std::get<JsonObject>(forwarded)["profileLaunchSha256"] = Json(digest);
    EXPECT_TRUE(profileTracksCommandMatches(start, forwarded));
}

}  // namespace
}  // namespace host
