#include "host/console_reasons.h"

#include <algorithm>
#include <array>

namespace host {

std::string knownConsoleReason(std::string_view code) {
    static constexpr std::array<std::string_view, 21> kReasons = {
        "native_provider_required",  "reboot_required",           "virtual_device_not_ready",
        "windows_session_unknown",   "windows_session_locked",    "windows_identity_required",
        "windows_identity_mismatch", "windows_login_required",    "windows_session_ambiguous",
        "rdp_session_active",        "rdp_session_disconnected",  "console_unavailable",
        "console_in_use",            "operation_cancelled",       "console_busy",
        "console_timeout",           "console_transfer_failed",   "console_transfer_pending",
        "console_binding_changed",   "worker_failed",             "administrator_required",
    };
    if (std::find(kReasons.begin(), kReasons.end(), code) != kReasons.end()) return std::string(code);
    return "worker_failed";
}

}  // namespace host
