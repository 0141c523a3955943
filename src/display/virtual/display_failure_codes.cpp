#include "display/virtual/display_failure_codes.h"

#include <algorithm>
#include <array>

#include "display/topology/readiness/display_readiness.h"

namespace host {
namespace {

constexpr std::array<std::string_view, 8> kNativeCodes = {
    "native_display_not_ready",         "native_display_provider_unavailable",
    "native_display_snapshot_invalid",  "native_display_configuration_untrusted",
    "native_display_topology_mismatch", "native_display_change_pending",
    "native_topology_not_ready",        "native_topology_recovery_required",
};

constexpr std::array<std::string_view, 34> kKeptCodes = {
    "",
    "no_interactive_session",
    "interactive_console_required",
    "administrator_required",
    "viewport_probe_pending",
    "viewport_probe_failed",
    "viewport_probe_timeout",
    "viewport_support_unavailable",
    "viewport_recovery_required",
    "viewport_settings_unavailable",
    "viewport_settings_untrusted",
    "viewport_settings_read_failed",
    "viewport_original_settings_invalid",
    "viewport_original_settings_modified",
    "viewport_settings_modified_externally",
    "viewport_package_path_invalid",
    "viewport_package_path_untrusted",
    "viewport_package_not_administrator_controlled",
    "viewport_installed_driver_unavailable",
    "viewport_installed_driver_untrusted",
    "viewport_installed_driver_mismatch",
    "viewport_sources_unavailable",
    "viewport_connector_identity_unavailable",
    "viewport_connector_identity_ambiguous",
    "viewport_ccd_query_failed",
    "viewport_ccd_source_invalid",
    "viewport_ccd_snapshot_limit",
    "viewport_journal_limit",
    "viewport_topology_changed",
    "viewport_ccd_validate_failed",
    "monitor_not_available",
    "driver_hash_mismatch",
    "driver_signature_untrusted",
    "driver_catalog_membership_invalid",
};

constexpr std::array<std::string_view, 28> kModeCatalogCodes = {
    "",
    "host_maintenance",
    "mode_catalog_update_required",
    "mode_catalog_failed",
    "mode_catalog_timeout",
    "mode_catalog_cancelled",
    "mode_catalog_registration_timeout",
    "mode_catalog_not_verified",
    "viewport_rollback_incomplete",
    "reboot_required",
    "interactive_console_required",
    "administrator_required",
    "viewport_recovery_required",
    "existing_virtual_display_requires_review",
    "shared_vendor_path_conflict",
    "owned_virtual_output_inactive",
    "owned_virtual_display_not_ready",
    "viewport_busy",
    "driver_hash_mismatch",
    "driver_signature_untrusted",
    "driver_catalog_membership_invalid",
    "viewport_settings_modified_externally",
    "viewport_original_settings_modified",
    "viewport_installed_driver_mismatch",
    "viewport_topology_changed",
    "viewport_ccd_validate_failed",
    "owned_device_restart_failed",
    "owned_device_restart_status_unavailable",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view code) {
    return std::find(set.begin(), set.end(), code) != set.end();
}

}  // namespace

std::string modeCatalogFailureCode(std::string_view code) {
    return contains(kModeCatalogCodes, code) ? std::string(code) : std::string("mode_catalog_failed");
}

std::string displayFailureCode(std::string_view code) {
    if (code == "native_display_activation_pending") return "native_display_change_pending";
    if (contains(kNativeCodes, code) || contains(kKeptCodes, code)) return std::string(code);
    std::string mapped = modeCatalogFailureCode(code);
    if (mapped == "mode_catalog_failed" && code != "mode_catalog_failed") return "viewport_probe_failed";
    return mapped;
}

std::string viewportBlockingReason(const DisplayState& state, bool interactive, bool desktopAvailable,
                                   bool console) {
    if (state.rebootRequired) return "reboot_required";
    if (!interactive) return "no_interactive_session";
    if (!console) return "interactive_console_required";
    if (!state.error.empty()) return displayFailureCode(state.error);
    if (state.recoveryRequired) return "viewport_recovery_required";
    if (!virtualDisplayReady(state)) return "owned_virtual_display_not_ready";
    if (desktopAvailable) return state.viewportProvisioning ? "" : "viewport_support_unavailable";
    return "viewport_probe_pending";
}

std::string monitorModesJson(std::uint32_t width, std::uint32_t height) {
    if (!validDisplaySize(width, height)) return {};
    if (width > 3840 || height > 2160) {
        width = 1920;
        height = 1080;
    }
    return ",\"modes\":[{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
           ",\"refreshRate\":60}]";
}

}  // namespace host
