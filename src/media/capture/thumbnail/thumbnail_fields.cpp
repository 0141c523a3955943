#include "media/capture/thumbnail/thumbnail_fields.h"

namespace host {

std::string thumbnailPrivacyField(std::string_view epoch, bool allowed) {
    if (epoch.size() != 32 || epoch.find_first_not_of("0123456789abcdef") != std::string_view::npos) return {};
    return ",\"thumbnailPrivacy\":{\"protocol\":\"thumbnail-privacy-v1\",\"epoch\":\"" + std::string(epoch) +
           "\",\"allowed\":" + (allowed ? "true" : "false") + "}";
}

std::string thumbnailCaptureField() { return ",\"thumbnailCaptureProtocol\":\"thumbnail-capture-v1\""; }

}  // namespace host
