#include "foundation/diagnostics/diagnostics_fragments.h"

#include <cmath>
#include <set>
#include <string>

namespace host {

namespace {

using TextSet = std::set<std::string, std::less<>>;

const TextSet& consoleReasons() {
  static const TextSet set = {
      "",
      "native_provider_required",
      "reboot_required",
      "virtual_device_not_ready",
      "windows_session_unknown",
      "windows_session_locked",
      "windows_identity_required",
      "windows_identity_mismatch",
      "windows_login_required",
      "windows_session_ambiguous",
      "rdp_session_active",
      "rdp_session_disconnected",
      "console_unavailable",
      "console_in_use",
      "operation_cancelled",
      "console_busy",
      "console_timeout",
      "console_transfer_failed",
      "console_transfer_pending",
      "console_binding_changed",
      "worker_failed",
      "administrator_required",
  };
  return set;
}

const TextSet& viewportReasons() {
  static const TextSet set = {
      "",
      "no_interactive_session",
      "interactive_console_required",
      "administrator_required",
      "reboot_required",
      "viewport_probe_pending",
      "viewport_probe_failed",
      "viewport_probe_timeout",
      "viewport_recovery_required",
      "owned_virtual_display_not_ready",
      "native_display_not_ready",
      "native_display_provider_unavailable",
      "native_display_snapshot_invalid",
      "native_display_configuration_untrusted",
      "native_display_topology_mismatch",
      "native_display_change_pending",
      "native_topology_not_ready",
      "native_topology_recovery_required",
  };
  return set;
}

constexpr const char* kFlagKeys[] = {"ready",          "eligible",
                                     "complete",       "configuredIdentity",
                                     "consoleIdentityKnown", "consoleOccupied"};
constexpr const char* kCountKeys[] = {"activeRdpSessions", "disconnectedRdpSessions",
                                      "disconnectedConsoleSessions", "unknownSessions",
                                      "lockedSessions"};

}  // namespace

std::string consoleRecoveryFragment(const Json& readiness) {
  if (!readiness.isObject()) return {};
  const JsonObject& object = std::get<JsonObject>(readiness);
  if (object.size() != 12) return {};
  const Json& reason = jsonMember(&readiness, "reason");
  if (!reason.isString() || !isConsoleRecoveryReason(std::get<std::string>(reason))) return {};
  std::string text = ",\"consoleRecovery\":{\"reason\":" + jsonQuote(std::get<std::string>(reason));
  for (const char* key : kFlagKeys) {
    const Json& value = jsonMember(&readiness, key);
    if (!value.isBool()) return {};
    text += ',' + jsonQuote(key) + ':' + (std::get<bool>(value) ? "true" : "false");
  }
  for (const char* key : kCountKeys) {
    const Json& value = jsonMember(&readiness, key);
    if (!value.isNumber()) return {};
    const double n = std::get<double>(value);
    if (!std::isfinite(n) || n != std::floor(n) || n < 0 || n > 64) return {};
    text += ',' + jsonQuote(key) + ':' + std::to_string(static_cast<int>(n));
  }
  text += '}';
  return text;
}

std::string monitorsFragment(const DisplayState& state, bool observed) {
  if (!observed || !state.owned || state.monitors.size() > 2) return {};
  std::string body;
  std::set<std::string> ids;
  bool primarySeen = false;
  for (const DisplayMonitor& m : state.monitors) {
    if ((m.id != "0" && m.id != "1") || !ids.insert(m.id).second) return {};
    if (m.width < 1 || m.width > 16384 || m.height < 1 || m.height > 16384) return {};
    if (m.left < -32768 || m.left > 32768 || m.top < -32768 || m.top > 32768) return {};
    if (m.primary != (m.left == 0 && m.top == 0)) return {};
    if (m.primary && primarySeen) return {};
    primarySeen = primarySeen || m.primary;
    if (!body.empty()) body += ',';
    body += "{\"id\":" + jsonQuote(m.id) + ",\"width\":" + std::to_string(m.width) +
            ",\"height\":" + std::to_string(m.height) + ",\"left\":" + std::to_string(m.left) +
            ",\"top\":" + std::to_string(m.top) + ",\"primary\":" + (m.primary ? "true" : "false") +
            '}';
  }
  return ",\"monitors\":[" + body + ']';
}

bool isConsoleRecoveryReason(std::string_view reason) { return consoleReasons().count(reason) != 0; }

std::string viewportReasonOrDefault(std::string_view reason) {
  if (viewportReasons().count(reason) != 0) return std::string(reason);
  return "viewport_probe_failed";
}

}  // namespace host
