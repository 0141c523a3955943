#include "display/virtual/maintenance/viewport_probe.h"

#include <algorithm>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_failure_codes.h"
#include "display/virtual/maintenance/display_state_parse.h"

namespace host {
namespace {

constexpr std::uint32_t kStepCapMs = 5000;

bool numberEquals(const Json& object, std::string_view key, double expected) {
    const Json& member = jsonMember(&object, key);
    return member.isNumber() && std::get<double>(member) == expected;
}

bool isTrue(const Json& object, std::string_view key) {
    const Json& member = jsonMember(&object, key);
    return member.isBool() && std::get<bool>(member);
}

bool oneOrTwoDisplays(const DisplayState& state) { return state.monitors.size() == 1 || state.monitors.size() == 2; }

std::string helperReason(const Json& output, const char* fallback) {
    std::string code = displayFailureCode(jsonString(&jsonMember(&output, "error")));
    return code.empty() ? std::string(fallback) : code;
}

}  // namespace

std::string sessionRestrictionReason(bool interactive, bool console, bool administrator) {
    if (!interactive) return "no_interactive_session";
    if (!console) return "interactive_console_required";
    if (!administrator) return "administrator_required";
    return {};
}

bool helperTopologyReady(const Json& topologyStatus, const DisplayState& state, bool interactive, bool console) {
    return interactive && console && virtualDisplayReady(state) && !state.configurationPending &&
           !state.rebootRequired && !state.remoteSession && oneOrTwoDisplays(state) &&
           isTrue(topologyStatus, "topologySupported") && numberEquals(topologyStatus, "ownedSourceCount", 2);
}

bool viewportSupportVerified(const Json& out, const DisplayState& state, bool interactive, bool console,
                             bool administrator) {
    if (!interactive || !console || !administrator || !virtualDisplayReady(state)) return false;
    if (state.remoteSession || state.configurationPending || state.rebootRequired || !oneOrTwoDisplays(state))
        return false;
    const Json& protocol = jsonMember(&out, "viewportSizeProtocol");
    const bool sizeKnown = (protocol.isString() && std::get<std::string>(protocol) == "runtime-verified-v1") ||
                           (numberEquals(out, "maxWidth", 3840) && numberEquals(out, "maxHeight", 2160));
    return isTrue(out, "viewportProvisioningSupported") && numberEquals(out, "minWidth", 320) &&
           numberEquals(out, "minHeight", 180) && sizeKnown && numberEquals(out, "widthAlignment", 2) &&
           numberEquals(out, "heightAlignment", 2) && numberEquals(out, "maxRefreshRate", 60);
}

void applyViewportStatus(DisplayState& state, const DisplayHelperOutput& run, bool interactive, bool console,
                         bool administrator) {
    state.viewportProvisioning = 0;
    if (run.timedOut) {
        state.error = "viewport_probe_timeout";
        return;
    }
    if (run.exitCode != 0) {
        state.error = helperReason(run.output, "viewport_probe_failed");
        return;
    }
    const bool ok = viewportSupportVerified(run.output, state, interactive, console, administrator);
    state.viewportProvisioning = ok ? 1 : 0;
    state.error = ok ? std::string() : helperReason(run.output, "viewport_support_unavailable");
}

DisplayState workerDisplayStatus(const WorkerDisplayStatusAccess& access) {
    const bool interactive = access.interactive;
    const bool console = access.console;
    const bool administrator = access.administrator;
    const std::string restriction = sessionRestrictionReason(interactive, console, administrator);
    if (access.nativeEnabled()) {
        DisplayState state = access.nativeStatus();
        state.clipboardSupported = access.clipboardSupported() ? 1 : 0;
        state.viewportProvisioning = access.nativeViewportTrial(state, restriction.empty()) ? 1 : 0;
        if (!restriction.empty()) {
            state.viewportProvisioning = 0;
            state.monitorControlSupported = 0;
            state.error = restriction;
        }
        return state;
    }
    if (restriction.empty()) {
        try {
            const DisplayHelperOutput topology = access.runHelper(u"topology-status", 5000);
            if (!topology.timedOut && topology.exitCode == 0) {
                DisplayState state = parseDisplayState(jsonMember(&topology.output, "state"));
                state.monitorControlSupported = helperTopologyReady(topology.output, state, interactive, console) ? 1 : 0;
                state.clipboardSupported = access.clipboardSupported() ? 1 : 0;
                try {
                    applyViewportStatus(state, access.runHelper(u"viewport-status", 5000), interactive, console,
                                        administrator);
                } catch (const std::exception& failure) {
                    state.error = displayFailureCode(failure.what());
                } catch (...) {
                    state.error = "viewport_probe_failed";
                }
                return state;
            }
        } catch (...) {
            // The fallback below answers.
        }
    }
    DisplayState state = access.displayStatus();
    state.clipboardSupported = access.clipboardSupported() ? 1 : 0;
    if (state.error.empty()) state.error = restriction.empty() ? std::string("viewport_probe_failed") : restriction;
    return state;
}

DisplayState probeViewportSupport(std::uint32_t budgetMs, const ViewportProbeAccess& access) {
    if (budgetMs < 1 || budgetMs > 10000) throw std::runtime_error("Invalid viewport probe budget");
    DisplayState state = emptyDisplayState();
    state.clipboardSupported = access.clipboardSupported ? 1 : 0;
    if (access.cancelled()) {
        state.error = "viewport_probe_failed";
        return state;
    }
    if (access.nativeEnabled()) {
        state = access.nativeStatus();
        state.clipboardSupported = access.clipboardSupported ? 1 : 0;
        return state;
    }
    const std::string restriction = sessionRestrictionReason(access.interactive, access.console, access.administrator);
    if (!restriction.empty()) {
        state.remoteSession = access.console ? 0 : 1;
        state.error = restriction;
        return state;
    }
    const std::int64_t deadline = access.now() + budgetMs;
    const auto nextStepTimeout = [&]() -> std::uint32_t {
        if (access.cancelled()) throw std::runtime_error("viewport_probe_failed");
        const std::int64_t remaining = deadline - access.now();
        if (remaining <= 0) throw std::runtime_error("viewport_probe_timeout");
        return static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, kStepCapMs));
    };
    try {
        const DisplayHelperOutput topology = access.runHelper(u"topology-status", nextStepTimeout());
        (void)nextStepTimeout();
        const Json& reported = jsonMember(&topology.output, "state");
        if (topology.timedOut || topology.exitCode != 0) {
            const DisplayState scratch = parseDisplayState(reported);
            state.configurationPending = scratch.configurationPending;
            state.recoveryRequired = scratch.recoveryRequired;
            state.rebootRequired = scratch.rebootRequired;
            state.error = topology.timedOut ? "viewport_probe_timeout" : "viewport_probe_failed";
            return state;
        }
        state = parseDisplayState(reported);
        state.clipboardSupported = access.clipboardSupported ? 1 : 0;
        state.monitorControlSupported =
            helperTopologyReady(topology.output, state, access.interactive, access.console) ? 1 : 0;
        const DisplayHelperOutput viewport = access.runHelper(u"viewport-status", nextStepTimeout());
        (void)nextStepTimeout();
        applyViewportStatus(state, viewport, access.interactive, access.console, access.administrator);
    } catch (const std::exception& failure) {
        state.activeDisplay = 0;
        state.viewportProvisioning = 0;
        state.error = displayFailureCode(failure.what());
    } catch (...) {
        state.activeDisplay = 0;
        state.viewportProvisioning = 0;
        state.error = "viewport_probe_failed";
    }
    return state;
}

}  // namespace host
