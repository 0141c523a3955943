#include "display/virtual/maintenance/catalog_outcome.h"

#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_failure_codes.h"
#include "display/virtual/maintenance/display_state_parse.h"

namespace host {
namespace {

bool isTrue(const Json& object, std::string_view key) {
    const Json& member = jsonMember(&object, key);
    return member.isBool() && std::get<bool>(member);
}

bool numberEquals(const Json& object, std::string_view key, double expected) {
    const Json& member = jsonMember(&object, key);
    return member.isNumber() && std::get<double>(member) == expected;
}

bool catalogHeader(const Json& out) {
    return numberEquals(out, "modeCatalogRevision", 1) && numberEquals(out, "requiredModeCount", 18);
}

}  // namespace

bool catalogStatusCurrent(const DisplayHelperOutput& run) {
    if (run.timedOut || run.exitCode != 0) return false;
    const Json& out = run.output;
    if (!catalogHeader(out) || !isTrue(out, "modeCatalogReady") || !numberEquals(out, "verifiedModeCount", 18))
        return false;
    const DisplayState state = parseDisplayState(jsonMember(&out, "state"));
    const std::size_t entries = state.monitors.size();
    if (entries != 1 && entries != 2) return false;
    const Json& sources = jsonMember(&out, "verifiedSourceCount");
    const double sourceCount = sources.isNumber() ? std::get<double>(sources) : 0;
    const Json& pending = jsonMember(&out, "configurationPending");
    return sourceCount == static_cast<double>(entries) && pending.isBool() && !std::get<bool>(pending) &&
           !isTrue(out, "recoveryRequired") && !isTrue(out, "rebootRequired") && virtualDisplayReady(state);
}

bool catalogUpdateNeeded(const DisplayHelperOutput& run) {
    if (run.timedOut || run.exitCode != 0) return false;
    const Json& out = run.output;
    const Json& reason = jsonMember(&out, "reason");
    return isTrue(out, "readOnly") && catalogHeader(out) && !isTrue(out, "modeCatalogReady") && reason.isString() &&
           std::get<std::string>(reason) == "mode_catalog_update_required" && !isTrue(out, "recoveryRequired") &&
           !isTrue(out, "rebootRequired") && virtualDisplayReady(parseDisplayState(jsonMember(&out, "state")));
}

CatalogOutcome catalogApplyOutcome(const DisplayHelperOutput& run) {
    CatalogOutcome outcome;
    if (run.timedOut) {
        outcome.status = kCatalogAttention;
        outcome.reason = "mode_catalog_timeout";
        return outcome;
    }
    if (catalogStatusCurrent(run)) {
        outcome.status = kCatalogCurrent;
        return outcome;
    }
    const Json& out = run.output;
    outcome.recoveryRequired = isTrue(out, "recoveryRequired");
    outcome.rebootRequired = isTrue(out, "rebootRequired");
    outcome.rollbackAttempted = isTrue(out, "rollbackAttempted");
    outcome.rollbackSucceeded = outcome.rollbackAttempted && isTrue(out, "rollbackSucceeded");
    outcome.reason = modeCatalogFailureCode(jsonString(&jsonMember(&out, "reason")));
    if (outcome.reason.empty()) outcome.reason = "mode_catalog_failed";
    outcome.retryDeferred = isTrue(out, "deferred") && run.exitCode == 0 && !isTrue(out, "deviceRestartAttempted") &&
                            !isTrue(out, "catalogChanged") && !outcome.rollbackAttempted && !outcome.recoveryRequired;
    outcome.status = outcome.retryDeferred ? kCatalogDeferred : kCatalogFailed;
    if (outcome.recoveryRequired || outcome.reason == "viewport_rollback_incomplete") {
        outcome.status = kCatalogAttention;
        outcome.reason = "viewport_recovery_required";
    }
    return outcome;
}

DisplayHelperOutput catalogRunFromReply(const Json& reply) {
    DisplayHelperOutput run;
    try {
        run.exitCode = readHelperUint32(reply, "exitCode", 1);
    } catch (const std::exception&) {
        throw std::runtime_error("mode_catalog_failed");
    }
    run.timedOut = isTrue(reply, "timedOut");
    run.output = jsonMember(&reply, "helper");
    return run;
}

}  // namespace host
