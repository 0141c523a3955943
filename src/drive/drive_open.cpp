#include "drive/drive_open.h"

#include "foundation/text/json_members.h"
#include "foundation/text/text.h"

namespace host::drive {

bool parseDriveOpen(const Json& message, std::uint32_t& id, std::string& shareId) {
    const auto* object = std::get_if<Json::kObject>(&message);
    if (object == nullptr || object->size() != 3) return false;
    if (jsonString(&jsonMember(&message, "type")) != "drive.open") return false;
    const Json& idValue = jsonMember(&message, "id");
    if (!isJsonIntegerInRange(idValue, 1, 4294967295.0)) return false;
    const std::string share = jsonString(&jsonMember(&message, "share"));
    if (!isShortIdentifier(share)) return false;
    id = static_cast<std::uint32_t>(std::get<Json::kNumber>(idValue));
    shareId = share;
    return true;
}

bool isOpenErrorCode(std::string_view code) {
    for (std::string_view known : {"drive_busy", "drive_share_unknown", "drive_open_unavailable",
                                   "no_interactive_session", "drive_open_unknown", "drive_open_failed"})
        if (code == known) return true;
    return false;
}

std::string formatDriveOpened(std::uint32_t id, std::string_view shareId, std::string_view failure) {
    std::string text = "{\"type\":\"drive.opened\",\"id\":" + std::to_string(id) + ",\"share\":" + jsonQuote(shareId);
    if (failure.empty()) return text + ",\"ok\":true}";
    return text + ",\"ok\":false,\"error\":" + jsonQuote(isOpenErrorCode(failure) ? failure : "drive_open_failed") + "}";
}

}  // namespace host::drive
