#include "drive/drive_events.h"

#include <map>
#include <string>

namespace host::drive {

std::uint32_t driveReasonNumber(std::string_view code) {
    static const std::map<std::string, std::uint32_t, std::less<>> numbers = {
        {"drive_webclient_unavailable", 1}, {"drive_letter_unavailable", 2}, {"drive_map_failed", 3},
        {"no_interactive_session", 4},      {"drive_policy_changed", 5},     {"session_ended", 6},
        {"drive_transport_closed", 7},      {"drive_timeout", 8},            {"authorization_revoked", 9},
        {"drive_invalid_message", 10},      {"drive_server_failed", 11},     {"drive_helper_failed", 12},
    };
    const auto found = numbers.find(code);
    return found == numbers.end() ? 99 : found->second;
}

std::vector<OperationalEventValue> driveEventValues(std::uint32_t stage, bool ok, std::int64_t expected,
                                                    std::int64_t missing, std::string_view reason, std::uint32_t cause) {
    const std::uint64_t error = reason.empty() ? 0 : driveReasonNumber(reason);
    std::vector<OperationalEventValue> values = {{"action", kDriveAction}, {"stage", stage}, {"ok", ok ? 1u : 0u}};
    if (expected < 0 || missing < 0) {
        values.push_back({"error", error});
        return values;
    }
    values.push_back({"expected", static_cast<std::uint64_t>(expected)});
    values.push_back({"missing", static_cast<std::uint64_t>(missing)});
    values.push_back({"error", error});
    if (cause != 0) values.push_back({"cause", cause});
    return values;
}

DriveEventSink operationalDriveEvents() {
    return [](const std::vector<OperationalEventValue>& values) {
        appendOperationalEvent("hostAction", values.data(), values.data() + values.size(), false);
    };
}

void recordDriveEvent(std::uint32_t stage, bool ok, std::int64_t expected, std::int64_t missing,
                      std::string_view reason, std::uint32_t cause) {
    try {
        operationalDriveEvents()(driveEventValues(stage, ok, expected, missing, reason, cause));
    } catch (...) {
        // A record that cannot be built is lost like one that cannot be written.
    }
}

}  // namespace host::drive
