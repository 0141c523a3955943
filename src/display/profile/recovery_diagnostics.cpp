#include "display/profile/recovery_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace host {
namespace {

using Vocabulary = std::vector<std::string_view>;

const std::vector<Vocabulary>& stepOutcomes() {
    static const std::vector<Vocabulary> outcomes = {
        {"none", "expired_restore", "retirement", "expired_retirement", "in_service"},
        {"none", "started", "recovery_running", "reservation_held", "session_active", "not_selected",
         "retirement_archive_mismatch", "profile_missing", "launch_missing", "records_invalid", "profile_restored",
         "launch_mismatch", "launch_current_service", "console_session_required", "logon_unverified",
         "sdk_not_quiescent", "original_service_alive", "original_worker_alive", "retry_budget_exhausted"},
        {"none", "ok", "not_selected", "controller_active", "reservation_held", "change_pending", "instance_mismatch",
         "records_missing", "profile_changed", "ledger_unresolved", "transport_unavailable", "sdk_present", "failed"},
        {"none", "ok", "launch_mismatch", "profile_restored", "snapshot_shape", "runtime_missing", "identity_missing",
         "runtime_invalid", "identity_invalid", "runtime_instance", "reclaim_present", "settled_shape",
         "settled_predecessor", "pending_baseline", "pending_scope", "pending_identity", "pending_outputs",
         "pending_evidence", "runtime_not_stable", "settled_resize", "launch_identity", "launch_runtime",
         "launch_viewport_conflict", "viewport_missing", "viewport_invalid", "viewport_baseline", "viewport_source",
         "viewport_lease", "viewport_outputs", "viewport_pending_profile", "viewport_committed_profile",
         "viewport_connector", "ledger_bytes", "private_displays", "failed"},
        {"none", "ok", "not_selected", "controller_active", "reservation_conflict", "change_pending",
         "instance_mismatch", "transport_unavailable", "handoff_rejected", "records_missing", "records_invalid",
         "profile_restored", "launch_mismatch", "runtime_mismatch", "observation_missing", "expired_console_proof",
         "owned_output_active", "logon_same", "observation_stale", "console_hardware", "scope_incomplete",
         "target_unavailable", "console_not_unique", "console_not_primary", "primary_ambiguous",
         "observation_invalid", "marker_conflict", "archive_failed", "identity_rejected", "original_process_alive",
         "executor_not_running", "observation_changed", "previous_marker", "owner_unlinked", "leases_present",
         "commit_failed", "runtime_unverified", "failed"},
        {"none", "succeeded", "launch_missing", "launch_mismatch", "original_alive", "worker_unavailable",
         "identity_unverified", "reserve_rejected", "restore_rejected", "restore_authority_lost",
         "restore_topology_changed", "restore_history", "restore_prepare", "restore_validate", "restore_apply",
         "restore_not_restored", "restore_complete", "restore_unverified", "observe_failed", "retire_rejected",
         "complete_rejected", "reclaim_rejected", "recover_unacknowledged", "failed"},
        {"none", "reservation", "retirement_prepared", "retirement_invalid", "profile_not_restored",
         "profile_without_launch", "launch_profile_mismatch", "launch_service_alive", "launch_worker_alive",
         "records_changed", "records_unreadable", "service_identity"},
    };
    return outcomes;
}

bool contains(const Vocabulary& vocabulary, std::string_view text) {
    return std::find(vocabulary.begin(), vocabulary.end(), text) != vocabulary.end();
}

const Vocabulary kRecordStates = {"absent", "present", "invalid"};
const Vocabulary kProfilePhases = {"none", "prepared", "active", "restoring", "restored", "recovery", "invalid"};
const Vocabulary kRuntimePhases = {"none", "stable", "starting", "changing", "stopped", "recovery", "invalid"};
const Vocabulary kProcessStatuses = {"none", "current", "running", "gone", "unknown"};
const Vocabulary kLogonTexts = {"none", "same", "new", "unknown"};
const Vocabulary kRecordPhases = {"none", "prepared", "retired", "completed", "invalid"};
constexpr std::string_view kRecordNames[] = {"profile",  "launch",  "runtime",    "identity",      "baseline",
                                             "viewport", "reclaim", "retirement", "expiredConsole"};

// Builds the section; every failed check throws and the section is dropped.
class RecoverySection {
public:
    explicit RecoverySection(const Json& inventory) : inventory_(inventory) {}

    void append(std::string_view name, const std::string& value) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += jsonQuote(name) + ":" + value;
    }

    const std::string& text(const Json& object, std::string_view name, const Vocabulary& vocabulary) {
        const Json& member = jsonMember(&object, name);
        if (!member.isString() || !contains(vocabulary, std::get<std::string>(member))) throw std::runtime_error("invalid");
        return std::get<std::string>(member);
    }

    void copyText(std::string_view name, const Vocabulary& vocabulary) {
        append(name, jsonQuote(text(inventory_, name, vocabulary)));
    }

    void copyOptionalBool(std::string_view name) {
        if (!jsonHasMember(inventory_, name)) throw std::runtime_error("invalid");
        const Json& member = jsonMember(&inventory_, name);
        if (member.isNull()) return append(name, "null");
        if (!member.isBool()) throw std::runtime_error("invalid");
        append(name, std::get<bool>(member) ? "true" : "false");
    }

    void copyWhole(std::string_view name, double maximum, bool nullable) {
        if (!jsonHasMember(inventory_, name)) throw std::runtime_error("invalid");
        const Json& member = jsonMember(&inventory_, name);
        if (nullable && member.isNull()) return append(name, "null");
        if (!member.isNumber()) throw std::runtime_error("invalid");
        const double x = std::get<double>(member);
        if (!std::isfinite(x) || std::trunc(x) != x || x < 0 || x > maximum) throw std::runtime_error("invalid");
        append(name, std::to_string(static_cast<std::uint64_t>(x)));
    }

    void copyRecords() {
        const Json& records = jsonMember(&inventory_, "records");
        if (!records.isObject() || std::get<JsonObject>(records).size() != std::size(kRecordNames))
            throw std::runtime_error("invalid");
        std::string value = "{";
        for (std::string_view name : kRecordNames) {
            if (value.size() > 1) value += ',';
            value += jsonQuote(name) + ":" + jsonQuote(text(records, name, kRecordStates));
        }
        append("records", value + "}");
    }

    std::string done() const { return ",\"recovery\":{" + out_ + "}"; }

private:
    const Json& inventory_;
    std::string out_;
    bool first_ = true;
};

}  // namespace

bool isRecoveryStepOutcome(std::size_t slot, std::string_view text) {
    return slot < stepOutcomes().size() && contains(stepOutcomes()[slot], text);
}

std::string recoveryReasonText(std::size_t slot, std::string_view text) {
    if (isRecoveryStepOutcome(slot, text)) return std::string(text);
    return slot == 0 ? "none" : "failed";
}

std::string nativeRecoveryDiagnosticsJson(const Json* inventory) {
    if (!inventory || !inventory->isObject()) return {};
    try {
        RecoverySection section(*inventory);
        for (std::size_t slot = 0; slot < std::size(kRecoveryStepNames); ++slot)
            section.copyText(kRecoveryStepNames[slot], stepOutcomes()[slot]);
        section.copyRecords();
        section.copyText("profilePhase", kProfilePhases);
        section.copyText("runtimePhase", kRuntimePhases);
        section.copyText("launchService", kProcessStatuses);
        section.copyText("launchWorker", kProcessStatuses);
        section.copyText("logon", kLogonTexts);
        section.copyText("retirementPhase", kRecordPhases);
        section.copyText("expiredConsolePhase", kRecordPhases);
        for (std::string_view name : {"profileResize", "profileStopRequested", "profileLaunchBound", "runtimeCheckpoint",
                                      "runtimeMatchesProfile", "launchMatchesProfile", "identityMatchesLaunch"})
            section.copyOptionalBool(name);
        section.copyWhole("attempts", 255, false);
        const Json& budget = jsonMember(inventory, "budgetExhausted");
        if (!budget.isBool()) return {};
        section.append("budgetExhausted", std::get<bool>(budget) ? "true" : "false");
        section.copyWhole("lastAttemptAgeMs", 4294967295.0, true);
        return section.done();
    } catch (...) {
        return {};
    }
}

}  // namespace host
