#include "display/topology/topology_verification.h"

#include <array>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"

namespace host {
namespace {

constexpr std::array<std::string_view, 22> kReasonCodes = {
    "interactive_console_required",        "native_topology_query_failed",
    "native_topology_plan_invalid",        "native_topology_mode_invalid",
    "native_topology_baseline_required",   "native_topology_validate_failed",
    "native_topology_changed",             "native_topology_apply_failed",
    "native_topology_not_applied",         "native_topology_failed",
    "native_topology_foreign_changed",     "native_topology_target_unavailable",
    "native_topology_source_changed",      "native_topology_transform_mismatch",
    "native_topology_refresh_mismatch",    "native_topology_scanline_mismatch",
    "native_topology_size_mismatch",       "native_topology_format_mismatch",
    "native_topology_placement_mismatch",  "native_topology_departure_pending",
    "native_topology_exact_layout_failed", "native_stream_console_profile_changed"};

constexpr std::array<std::string_view, 25> kFailureReasons = {
    "interactive_console_required",       "native_display_snapshot_invalid",
    "native_display_configuration_untrusted", "native_display_topology_mismatch",
    "native_topology_query_failed",       "native_topology_plan_invalid",
    "native_topology_mode_invalid",       "native_topology_baseline_required",
    "native_topology_validate_failed",    "native_topology_changed",
    "native_topology_apply_failed",       "native_topology_not_applied",
    "native_topology_failed",             "native_activation_observation_pending",
    "native_activation_lease_changed",    "native_activation_worker_unavailable",
    "native_topology_foreign_changed",    "native_topology_target_unavailable",
    "native_topology_source_changed",     "native_topology_transform_mismatch",
    "native_topology_refresh_mismatch",   "native_topology_scanline_mismatch",
    "native_topology_size_mismatch",      "native_topology_format_mismatch",
    "native_topology_placement_mismatch"};

bool sixtyHz(DisplayConfigRational r) {
    return r.Denominator != 0 && std::uint64_t{r.Numerator} == 60ull * r.Denominator;
}

const char* verifyTarget(const NativeTopologyPlan& plan, const NativeCcdData& observed, std::size_t i) {
    const NativeDisplayTarget& target = plan.targets[i];
    const std::span<const NativeDisplayTarget> one(&target, 1);
    const DisplayConfigPath* planned = nullptr;
    for (const DisplayConfigPath& p : plan.paths)
        if (pathEndsAtTarget(p, one)) {
            planned = &p;
            break;
        }
    int seen = 0;
    for (const DisplayConfigPath& p : observed.paths) {
        if (!pathActive(p) || !pathEndsAtTarget(p, one)) continue;
        ++seen;
        const auto& t = p.targetInfo;
        if (t.targetAvailable == 0) return "native_topology_target_unavailable";
        if (!planned || !sameSource(p, *planned)) return "native_topology_source_changed";
        if (t.rotation != 1 || t.scaling != 1) return "native_topology_transform_mismatch";
        if (p.flags & kPathBoostRefresh) return "native_topology_refresh_mismatch";
        if (!sixtyHz(t.refreshRate)) return "native_topology_refresh_mismatch";
        if (t.scanLineOrdering != 1) return "native_topology_scanline_mismatch";
        const DisplayConfigSourceMode& sm = ccdSourceMode(observed, p);
        const DisplayConfigVideoSignal& tm = ccdTargetMode(observed, p).targetVideoSignalInfo;
        if (sm.width != target.width) return "native_topology_size_mismatch";
        if (sm.height != target.height || tm.activeSize.cx != target.width || tm.activeSize.cy != target.height)
            return "native_topology_size_mismatch";
        if (sm.pixelFormat != 4) return "native_topology_format_mismatch";
        if (i >= plan.layout.size() || sm.position.x != plan.layout[i].x || sm.position.y != plan.layout[i].y)
            return "native_topology_placement_mismatch";
        if (!sixtyHz(tm.vSyncFreq)) return "native_topology_refresh_mismatch";
        if (tm.scanLineOrdering != 1) return "native_topology_scanline_mismatch";
    }
    return seen == 1 ? nullptr : "native_topology_target_unavailable";
}

[[noreturn]] void diagnosticInvalid() { throw std::runtime_error("native_activation_diagnostic_invalid"); }

std::uint32_t wholeU32(const Json& object, std::string_view key) {
    const Json& v = jsonMember(&object, key);
    const double* d = std::get_if<double>(static_cast<const JsonVariant*>(&v));
    if (!d || !isWholeNumberInRange(*d, 0, 4294967295.0)) diagnosticInvalid();
    return static_cast<std::uint32_t>(*d);
}

bool boolean(const Json& object, std::string_view key) {
    const bool* b = std::get_if<bool>(static_cast<const JsonVariant*>(&jsonMember(&object, key)));
    if (!b) diagnosticInvalid();
    return *b;
}

}  // namespace

bool verifyPlannedTopology(const NativeTopologyPlan& plan, const NativeCcdData& expected,
                           const NativeCcdData& observed, std::string* reason) {
    const char* failure = nullptr;
    try {
        if (pathFingerprints(observed, plan.targets) != pathFingerprints(expected, plan.targets)) {
            failure = "native_topology_foreign_changed";
        } else {
            for (std::size_t i = 0; i < plan.targets.size() && !failure; ++i) failure = verifyTarget(plan, observed, i);
        }
    } catch (...) {
        failure = "native_topology_mode_invalid";
    }
    if (reason) *reason = failure ? failure : "";
    return failure == nullptr;
}

bool isTopologyFailureReason(std::string_view text) {
    if (text.empty()) return true;
    for (std::string_view r : kFailureReasons)
        if (r == text) return true;
    return false;
}

std::uint8_t topologyReasonCode(std::string_view text) {
    if (text.empty()) return 0;
    for (std::size_t i = 0; i < kReasonCodes.size(); ++i)
        if (kReasonCodes[i] == text) return static_cast<std::uint8_t>(i + 1);
    return 255;
}

std::string nativeCcdIssueJson(const NativeCcdIssue& i) {
    return "{\"stage\":" + std::to_string(i.stage) + ",\"index\":" + std::to_string(i.index) +
           ",\"expected\":" + std::to_string(i.expected) + ",\"observed\":" + std::to_string(i.observed) +
           ",\"issue\":" + std::to_string(i.issue) + "}";
}

std::string nativeTopologyFailureJson(const NativeActivationDiagnostic& d) {
    std::string text = "{\"reason\":" + jsonQuote(isTopologyFailureReason(d.reason) ? d.reason : "native_topology_failed") +
                       ",\"systemError\":" + std::to_string(d.systemError) +
                       ",\"attempted\":" + (d.attempted ? "true" : "false") +
                       ",\"windowsVerified\":" + (d.windowsVerified ? "true" : "false");
    if (d.ccd) text += ",\"ccd\":" + nativeCcdIssueJson(*d.ccd);
    return text + "}";
}

NativeCcdIssue parseNativeCcdIssue(const Json& value) {
    const JsonObject* o = std::get_if<JsonObject>(static_cast<const JsonVariant*>(&value));
    if (!o || o->size() != 5) diagnosticInvalid();
    NativeCcdIssue i{wholeU32(value, "stage"), wholeU32(value, "index"), wholeU32(value, "expected"),
                     wholeU32(value, "observed"), wholeU32(value, "issue")};
    if (i.stage < 10 || i.stage > 39 || i.stage % 10 < 1 || i.stage % 10 > 3) diagnosticInvalid();
    if (i.expected < 1 || i.expected > 3 || i.issue < 1 || i.issue > 7) diagnosticInvalid();
    return i;
}

NativeActivationDiagnostic parseNativeActivationDiagnostic(const Json& value) {
    const JsonObject* o = std::get_if<JsonObject>(static_cast<const JsonVariant*>(&value));
    if (!o || o->size() < 4 || o->size() > 5) diagnosticInvalid();
    NativeActivationDiagnostic d;
    const std::string* reason = std::get_if<std::string>(static_cast<const JsonVariant*>(&jsonMember(&value, "reason")));
    if (!reason || !isTopologyFailureReason(*reason)) diagnosticInvalid();
    d.reason = *reason;
    d.systemError = wholeU32(value, "systemError");
    d.attempted = boolean(value, "attempted");
    d.windowsVerified = boolean(value, "windowsVerified");
    if (o->size() == 5) {
        if (!jsonHasMember(value, "ccd")) diagnosticInvalid();
        d.ccd = parseNativeCcdIssue(jsonMember(&value, "ccd"));
    }
    if (d.windowsVerified && (!d.reason.empty() || d.systemError != 0 || d.ccd)) diagnosticInvalid();
    return d;
}

}  // namespace host
