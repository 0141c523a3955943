#include "display/topology/console_profile/console_profile_request.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/text/json.h"

namespace host {
namespace {

std::string consoleProfileRequestErrorOf(const std::string& text, bool allowTracks) {
    try {
        parseConsoleProfileRequest(parseControlJson(text), allowTracks);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string start(const std::string& profile, const std::string& extra = "") {
    return R"({"type":"session.start","mode":"stream","sessionId":"s-1")" + extra + R"(,"consoleProfile":)" + profile +
           "}";
}

std::string profile(const std::string& uuid = "0f8fad5b-d9cb-469f-a165-70867728950E",
                    const std::string& more = R"("model":"std","sessionId":"s-1")") {
    return R"({"protocol":"console-profile-v1","machineUuid":")" + uuid + R"(",)" + more + "}";
}

TEST(ConsoleProfileRequestTest, RequestTable) {
    constexpr const char* kInvalid = "native_stream_profile_request_invalid";
    constexpr const char* kNoTracks = "native_stream_profile_tracks_unavailable";
    const std::string tracks = R"(,"mediaProtocol":"tracks-v1","streamProfileTracksProtocol":"group-v1")";
    struct Case {
        const char* name;
        std::string text;
        bool allowTracks;
        const char* error;
    };
    const Case cases[] = {
        {"plain", start(profile()), false, ""},
        {"tracks allowed", start(profile(), tracks), true, ""},
        {"tracks not allowed", start(profile(), tracks), false, kNoTracks},
        {"tracks protocol without tracks media", start(profile(), R"(,"streamProfileTracksProtocol":"group-v1")"), true,
         kNoTracks},
        {"tracks media, other group protocol",
         start(profile(), R"(,"mediaProtocol":"tracks-v1","streamProfileTracksProtocol":"group-v2")"), true, kNoTracks},
        {"rdp mode", R"({"type":"session.start","mode":"rdp","sessionId":"s-1","consoleProfile":)" + profile() + "}",
         false, kInvalid},
        {"no profile", R"({"type":"session.start","mode":"stream","sessionId":"s-1"})", false, kInvalid},
        {"five members", start(profile("0f8fad5b-d9cb-469f-a165-70867728950e", R"("model":"std","sessionId":"s-1","x":1)")),
         false, kInvalid},
        {"other session", start(profile("0f8fad5b-d9cb-469f-a165-70867728950e", R"("model":"std","sessionId":"s-2")")),
         false, kInvalid},
        {"other model", start(profile("0f8fad5b-d9cb-469f-a165-70867728950e", R"("model":"virtio","sessionId":"s-1")")),
         false, kInvalid},
        {"all zero uuid", start(profile("00000000-0000-0000-0000-000000000000")), false, kInvalid},
        {"all f uuid", start(profile("FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF")), false, kInvalid},
        {"uuid without dashes", start(profile("0f8fad5bd9cb469fa16570867728950e0000")), false, kInvalid},
        {"uuid with a non-hex digit", start(profile("0f8fad5b-d9cb-469f-a165-70867728950g")), false, kInvalid},
        {"session id with a slash",
         R"({"type":"session.start","mode":"stream","sessionId":"s/1","consoleProfile":)" +
             profile("0f8fad5b-d9cb-469f-a165-70867728950e", R"("model":"std","sessionId":"s/1")") + "}",
         false, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(consoleProfileRequestErrorOf(c.text, c.allowTracks), c.error);
    }
    // Given back as written.
    const NativeConsoleModelProof proof = parseConsoleProfileRequest(parseControlJson(start(profile())), false);
    EXPECT_EQ(proof.machineUuid, "0f8fad5b-d9cb-469f-a165-70867728950E");
    EXPECT_EQ(proof.model, "std");
}

}  // namespace
}  // namespace host
