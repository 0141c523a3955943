#include "display/topology/readiness/native_display_status.h"

#include <algorithm>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"

namespace host {
namespace {

bool isTrue(const Json& object, std::string_view key) {
    const Json& v = jsonMember(&object, key);
    return v.isBool() && std::get<bool>(v);
}

constexpr char kProvider[] = "libvirtualdisplay-1.6.4";

}  // namespace

void setDisplayBounds(DisplayState& state) {
    if (state.monitors.empty()) return;
    std::int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
    for (const OwnedDisplay& d : state.monitors) {
        left = std::min<std::int64_t>(left, d.left);
        top = std::min<std::int64_t>(top, d.top);
        right = std::max<std::int64_t>(right, std::int64_t{d.left} + d.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{d.top} + d.height);
    }
    // Monitors far apart on both sides of the origin span more than a signed 32-bit width.
    if (right - left > UINT32_MAX || bottom - top > UINT32_MAX)
        throw std::runtime_error("native_display_topology_mismatch");
    state.left = static_cast<std::int32_t>(left);
    state.top = static_cast<std::int32_t>(top);
    state.width = static_cast<std::uint32_t>(right - left);
    state.height = static_cast<std::uint32_t>(bottom - top);
}

DisplayState nativeDisplayStatus(const NativeDisplayStatusAccess& access) {
    DisplayState state;
    state.foreignDeviceCount = 0;
    state.owned = 1;
    state.configurationPending = 1;
    state.error = "native_display_not_ready";
    try {
        state.remoteSession = !access.remoteSession || access.remoteSession();
        const Json config = access.readConfig ? access.readConfig() : Json{};
        if (jsonString(&jsonMember(&config, "provider")) != kProvider || !jsonMember(&config, "provider").isString()) {
            state.error = "native_display_provider_unavailable";
            return state;
        }
        const std::string instance = jsonString(&jsonMember(&config, "deviceInstanceId"));
        if (!instance.empty() && access.devNode) {
            if (const auto node = access.devNode(instance)) {
                state.installed = 1;
                state.deviceReady = node->started && node->problem == 0;
                state.rebootRequired = node->needRestart || node->problem == 14;
            }
        }
        if (!access.readState) throw std::runtime_error("native_display_snapshot_invalid");
        const Json snapshot = access.readState();
        state.recoveryRequired = isTrue(snapshot, "recoveryRequired");
        if (state.recoveryRequired) state.error = "native_topology_recovery_required";
        if (!isTrue(snapshot, "leaseActive")) return state;
        if (!access.parseTargets) throw std::runtime_error("native_display_snapshot_invalid");
        const std::vector<NativeDisplayTarget> targets = access.parseTargets(snapshot);
        if (state.remoteSession) {
            state.error = "interactive_console_required";
            return state;
        }
        const std::optional<NativeCcdData> active = access.activePaths ? access.activePaths() : std::nullopt;
        if (!active) return state;
        DisplayState shown = state;
        shown.monitors = ownedDisplayList(targets, active->paths, active->modes, access.sourceName);
        shown.displayDeviceName = shown.monitors.front().displayDeviceName;
        setDisplayBounds(shown);
        state = std::move(shown);
        state.activeDisplay = 1;
        const bool verified = isTrue(snapshot, "activationVerified");
        state.configurationPending = isTrue(snapshot, "configurationPending") || !verified;
        if (state.recoveryRequired) {
            state.error = "native_topology_recovery_required";
        } else if (isTrue(snapshot, "configurationPending")) {
            state.error = "native_display_change_pending";
        } else if (verified) {
            state.error.clear();
        } else {
            state.error = "native_display_activation_pending";
        }
        state.viewportProvisioning = access.allowsViewportTrial && access.allowsViewportTrial(state, config);
        state.monitorControlSupported =
            virtualDisplayReady(state) && !state.remoteSession && isTrue(snapshot, "countControlAvailable");
    } catch (const std::exception& e) {
        const std::string_view text = e.what();
        if (text == "native_display_snapshot_invalid" || text == "native_display_configuration_untrusted" ||
            text == "native_display_topology_mismatch")
            state.error = std::string(text);
    } catch (...) {
    }
    return state;
}

}  // namespace host
