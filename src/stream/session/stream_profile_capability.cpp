#include "stream/session/stream_profile_capability.h"

namespace host {

// The console stream profile needs the native display provider's profile support, which is not
// part of this build: it is never offered.
bool streamProfileCapable(const DisplayState&, const Json&, bool, bool, bool) { return false; }
bool streamProfileTracksEligible(const DisplayState&, const Json&, bool, bool, bool, const Json&, std::uint32_t) {
    return false;
}

std::string consoleProfileCapabilityFields(bool capable) {
    if (!capable) return {};
    return ",\"streamProfileProtocol\":\"console-profile-v1\",\"streamProfileViewportProtocol\":\"epoch-v1\","
           "\"initialViewportProtocol\":\"epoch-v1\",\"viewportEncoderLimitsProtocol\":\"separate-v1\"";
}

std::string profileTracksCapabilityFields(bool eligible, bool capable) {
    if (!eligible) return {};
    std::string text = capable ? "" : ",\"streamProfileProtocol\":\"console-profile-v1\"";
    text += ",\"streamProfileTracksProtocol\":\"group-v1\",\"videoTrackProtocol\":\"tracks-v1\","
            "\"trackViewportProvisioning\":true";
    return text;
}

}  // namespace host
