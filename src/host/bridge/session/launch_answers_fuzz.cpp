// libFuzzer target for the worker's answers of a session's launch exchange as the service judges
// them (JSON; the worker runs with the user's token): "worker.initial.result" for an initial
// viewport and "worker.initial.tracks.result" for a console profile's starting tracks, each
// against a request armed from a session start of the tests with the stream side's own parsers, and a
// failed result's maintenance record. An answer is taken only for the armed request's identity,
// with the command it carries, and never with an exception.
// Fuzz sources: session_display_requests.cpp initial_layout.cpp initial_viewport.cpp stream_size.cpp
// Fuzz sources: resize_requests.cpp display_state_parse.cpp capture_selection.cpp native_display_state.cpp
// Fuzz sources: display_lease.cpp journal_values.cpp display_readiness.cpp console_profile_request.cpp
// Fuzz sources: stream_bridge_access.cpp worker_deadline.cpp windows_error.cpp json.cpp json_members.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=20000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "display/virtual/maintenance/display_state_parse.h"
#include "host/bridge/session/session_display_requests.h"
#include "stream/session/initial_layout.h"
#include "stream/session/initial_viewport.h"

namespace {

using namespace host;

const char kViewportStart[] =
    R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","mode":"stream","resizeProtocol":"epoch-v1",)"
    R"("epoch":0,"monitor":"0","fps":60,"width":1920,"height":1080,"initialViewport":{"protocol":"epoch-v1",)"
    R"("sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","requestId":"r-1","resizeId":"1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d",)"
    R"("monitor":"0","width":1280,"height":720,"fps":60,"epoch":1}})";
const char kTracksStart[] =
    R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","mode":"stream","mediaProtocol":"tracks-v1",)"
    R"("streamProfileTracksProtocol":"group-v1","monitor":"all","maxWidth":3840,"maxHeight":2160,"topologyEpoch":1,"fps":60,)"
    R"("tracks":[{"id":"0","width":1920,"height":1080,"x":0,"y":0,"epoch":1},{"id":"1","width":1280,"height":720,"x":1920,"y":0,"epoch":1}],)"
    R"("consoleProfile":{"protocol":"console-profile-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","model":"std",)"
    R"("machineUuid":"4c4c4544-0042-3510-8052-b4c04f4e3732"}})";

StreamBridgeAccess streamSide() {
    StreamBridgeAccess s;
    s.parseInitialViewport = [](const Json& start, bool consoleProfile) {
        const std::optional<StreamResize> viewport = parseInitialViewport(start, consoleProfile);
        if (!viewport) throw std::runtime_error("initial_viewport_invalid");
        return *viewport;
    };
    s.checkInitialViewportReply = [](const Json& start, const Json& command, const DisplayState& display,
                                     const StreamResize& request) {
        return checkInitialViewportReply(start, command, display, request);
    };
    s.parseInitialProfileTracks = [](const Json& start) {
        const std::optional<NativeTrackResize> tracks = parseInitialProfileTracks(start);
        if (!tracks) throw std::runtime_error("initial_profile_tracks_invalid");
        return *tracks;
    };
    s.profileTracksMatchState = [](const Json& start, const Json& command, const DisplayState& state,
                                   const NativeTrackResize& tracks) {
        return profileTracksMatchState(start, command, state, tracks);
    };
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json answer;
    try {
        answer = parseControlJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    static const Json viewportStart = parseControlJson(kViewportStart);
    static const Json tracksStart = parseControlJson(kTracksStart);
    const StreamBridgeAccess stream = streamSide();
    BridgeDisplayAccess display;
    display.parseDisplayState = [](const Json& value) { return parseDisplayState(value); };
    int confirmed = 0;
    const DisplayConfirm confirm = [&](const DisplayState&) { return ++confirmed, true; };

    InitialViewportRequest viewport;
    if (!viewport.arm(viewportStart, false, stream)) std::abort();
    if (viewport.accept(answer, true, confirm, stream, display)) {
        if (!viewport.identity.matches(answer) || jsonString(&jsonMember(&answer, "type")) != "worker.initial.result" ||
            !viewport.command || !(*viewport.command == jsonMember(&answer, "command")) || confirmed != 1)
            std::abort();
    }
    InitialTracksRequest tracks;
    if (!tracks.arm(tracksStart, true, false, stream)) std::abort();
    if (tracks.accept(answer, true, confirm, stream, display)) {
        if (jsonString(&jsonMember(&answer, "type")) != "worker.initial.tracks.result" ||
            jsonString(&jsonMember(&answer, "sessionId")) != tracks.sessionId ||
            jsonString(&jsonMember(&answer, "requestId")) != tracks.requestId || !tracks.command ||
            !(*tracks.command == jsonMember(&answer, "command")))
            std::abort();
    }
    static const Json state = parseControlJson(
        R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,)"
        R"("generation":7,"leaseActive":true,"activationVerified":true,"configurationPending":false,)"
        R"("recoveryRequired":false,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":52431,"adapterHigh":0,"target":260}]})");
    (void)parseWorkerInitialResult(answer, 2, "ROOT\\DISPLAY\\0001:4212:7/0:0:52431:260:1920:1080", state, state);
    return 0;
}
