// "drive.open" (the client asks the host to show one of its drives) and the "drive.opened"
// answer. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host::drive {

// Exactly "type", "id" (1 to 4294967295) and "share" (a short identifier); false otherwise.
bool parseDriveOpen(const Json& message, std::uint32_t& id, std::string& shareId);
// "drive_busy", "drive_share_unknown", "drive_open_unavailable", "no_interactive_session",
// "drive_open_unknown", "drive_open_failed".
bool isOpenErrorCode(std::string_view code);
// The "drive.opened" text; an empty failure is success, one outside the six codes is sent as
// "drive_open_failed".
std::string formatDriveOpened(std::uint32_t id, std::string_view shareId, std::string_view failure);

}  // namespace host::drive
