/*
 * Derives an expired-console ledger from a profile, its launch receipt and the private journal
 * snapshots, or stops at the first contradiction. An evaluation first checks the inputs and parses
 * the runtime and identity journals, then picks a path by the runtime's phase and baseline digest:
 * launch state, replay of a viewport receipt, pending baseline, or the profile as it stood before
 * its pending resize. That last path runs a second evaluation on a rewritten profile. Refusals
 * travel as exceptions inside the evaluation and become an empty result at the public function.
 */
#include "display/recovery/expired/expired_console_evaluation.h"

#include <stdexcept>

#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/topology_baseline_record.h"
#include "display/journals/journal_values.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// Carries a refusal's name out of the evaluation.
struct Refusal {
    // Holds a bare pointer that is read after the stack has unwound, so reasons have to be string
    // literals or other text that outlives the evaluation.
    const char* reason;
};

[[noreturn]] void refuse(const char* reason) { throw Refusal{reason}; }

// A parser or writer that throws refuses with the step's reason.
template <class F>
auto under(const char* reason, F&& f) -> decltype(f()) {
    try {
        // A refusal raised inside the step keeps its own, more exact name; other exceptions are
        // replaced by the given reason. Parser messages therefore never reach the caller.
        return f();
    } catch (const Refusal&) {
        throw;
    } catch (...) {
        refuse(reason);
    }
}

// The result points into the vector and stays usable only while the vector is unchanged. Null
// means that no snapshot of this kind was given.
const NativeStreamExpiredConsolePrivateSnapshot* snapshotOf(const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& s,
                                                            std::int32_t kind) {
    for (const auto& snapshot : s) {
        if (snapshot.kind == kind) return &snapshot;
    }
    return nullptr;
}

// Gives the profile as it was before its pending resize was recorded: no resize and a sequence one
// lower, for example 3 becomes 2. The sequence must not be 0 here, which predecessorShape checks
// before both calls. Revision and phase stay as they are, so the result is fit for evaluation but
// is not a byte copy of an earlier journal.
NativeStreamProfileRecord predecessorOf(const NativeStreamProfileRecord& profile) {
    NativeStreamProfileRecord previous = profile;
    previous.resize.reset();
    previous.resizeSequence = profile.resizeSequence - 1;
    return previous;
}

// The profile operation and the request's session id of any receipt kind.
std::pair<std::string, std::string> receiptOperationAndSession(const NativeStreamViewportReceipt& receipt) {
    return std::visit(
        [](const auto& r) {
            // Commit and track receipts hold one request type with a session id, while a cancel
            // receipt holds a variant of requests and needs a second visit. Both branches must
            // yield the same pair type, because std::visit demands one return type for all
            // alternatives.
            if constexpr (requires { r.request.sessionId; }) {
                return std::pair(r.profileOperation, r.request.sessionId);
            } else {
                return std::pair(r.profileOperation, std::visit([](const auto& q) { return q.sessionId; }, r.request));
            }
        },
        receipt);
}

// The lease the runtime must now describe, and the leases before and after the receipt's change. A
// cancellation passes its current lease three times, since it moves nothing. The members are
// references, so the receipt must outlive the replay.
struct ReplayLeases {
    const NativeDisplayLease& runtime;
    const NativeDisplayLease& before;
    const NativeDisplayLease& after;
};

// One evaluation of one set of journals. It keeps references to its arguments and fills its parsed
// records step by step in run, so it is meant for a single run while the arguments are alive. The
// settled flag means that the profile is judged without a pending resize and that a transitional
// runtime is treated as if it had become stable.
class Evaluation {
public:
    Evaluation(const NativeStreamProfileRecord& p, const NativeStreamLaunchReceipt& l,
               const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& s, bool settled, std::string* reason,
               const NativeOwnedPlacements& ownedLayout)
        : p_(p), l_(l), s_(s), settled_(settled), reason_(reason), ownedLayout_(ownedLayout) {}
    // Clears the unprotected owner data when the evaluation ends, also after a refusal. A nested
    // evaluation unprotects and clears its own copy.
    ~Evaluation() { identity_.owner.clear(); }
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;

    NativeStreamExpiredConsoleLedger run() {
        // The order of these checks decides which reason the caller sees. Launch and phase come
        // before the snapshots, so a restored profile is reported as such even when no snapshots
        // are given.
        if (!launchMatchesProfile(l_, p_)) refuse("launch_mismatch");
        if (p_.phase == NativeStreamProfilePhase::restored) refuse("profile_restored");
        // Runtime and identity are both required, and with five distinct kinds from 0 to 4 there
        // can be no more than five snapshots.
        if (s_.size() < 2 || s_.size() > 5) refuse("snapshot_shape");
        for (std::size_t i = 0; i < s_.size(); ++i) {
            if (s_[i].kind < 0 || s_[i].kind > 4 || s_[i].text.empty()) refuse("snapshot_shape");
            for (std::size_t j = 0; j < i; ++j) {
                if (s_[j].kind == s_[i].kind) refuse("snapshot_shape");
            }
        }
        const auto* runtimeSnapshot = snapshotOf(s_, kPrivateRuntime);
        const auto* identitySnapshot = snapshotOf(s_, kPrivateIdentity);
        if (runtimeSnapshot == nullptr) refuse("runtime_missing");
        if (identitySnapshot == nullptr) refuse("identity_missing");
        runtime_ = under("runtime_invalid", [&] { return parseNativeDisplayRuntime(runtimeSnapshot->text); });
        identity_ = under("identity_invalid", [&] { return unprotectNativeDisplayIdentity(identitySnapshot->text); });
        if (runtime_.deviceInstanceId != p_.deviceInstanceId) refuse("runtime_instance");
        // The mere presence of this journal refuses; its text is not parsed.
        if (snapshotOf(s_, kPrivateReclaim) != nullptr) refuse("reclaim_present");

        // Starts as the launch ledger, kind 0, with the launch lease as its one entry. The later
        // paths change the kind and the pending fields, and a replay may add outputs to that
        // entry.
        ledger_.kind = 0;
        ledger_.profileSha256 = sha256Hex(nativeStreamProfileJson(p_));
        ledger_.launchSha256 = sha256Hex(nativeStreamLaunchJson(l_));
        ledger_.current = p_.current;
        ledger_.leases = {{l_.lease, l_.outputs}};

        // A runtime that is between states but names no baseline. With a baseline digest, changing
        // and recovery lead to pendingBaseline instead, and stopped is refused as not stable.
        const bool transitional = runtime_.baselineSha256.empty() &&
                                  (runtime_.phase == "changing" || runtime_.phase == "recovery" || runtime_.phase == "stopped");
        // Replay compares this digest with the one in the receipt. In a settled evaluation the
        // runtime's phase has moved on from stable, so the digest is taken over the same record
        // rewritten as stable.
        runtimeDigest_ = sha256Hex(runtimeSnapshot->text);
        if (settled_ && transitional) {
            NativeDisplayRuntimeRecord stable = runtime_;
            stable.phase = "stable";
            stable.baselineSha256.clear();
            runtimeDigest_ = sha256Hex(nativeDisplayRuntimeJson(stable));
        }
        if (transitional) {
            // The nested evaluation arrives here again with the settled flag set and takes the
            // other branch, so the nesting ends after one level.
            if (!settled_) return finish(settledPredecessor());
            settledOnly();
            return finish(launchOrReplay());
        }
        if (settled_ || (runtime_.phase != "changing" && runtime_.phase != "recovery")) {
            if (runtime_.phase != "stable" || !runtime_.baselineSha256.empty()) refuse("runtime_not_stable");
            if (settled_) {
                settledOnly();
                return finish(launchOrReplay());
            }
            // Tried before the replay; an empty result means that this reading does not fit, not
            // that the journals are refused.
            if (auto shortcut = settledShortcut()) return finish(std::move(*shortcut));
            return finish(launchOrReplay());
        }
        return finish(pendingBaseline());
    }

private:
    // Needs a pending resize with a sequence that can be lowered, a runtime that still describes
    // the profile's current lease, and an owner record that agrees with the launch.
    bool predecessorShape() const {
        return p_.resize.has_value() && p_.resizeSequence != 0 && leaseMatchesRuntime(runtime_, p_.current) &&
               sameOutputIdentities(identity_.owner, l_.lease, l_.outputs);
    }

    // Turns the predecessor's ledger into one for the real profile. Leases and current lease are
    // kept, while the profile digest and pending fields must come from the profile with the
    // resize, because the nested evaluation hashed the rewritten one.
    NativeStreamExpiredConsoleLedger asPredecessorOf(NativeStreamExpiredConsoleLedger g) const {
        g.kind = 5;
        g.profileSha256 = sha256Hex(nativeStreamProfileJson(p_));
        g.pendingOperation = p_.resize->operation;
        g.pendingRequestSha256 = p_.resize->requestSha256;
        return g;
    }

    NativeStreamExpiredConsoleLedger settledPredecessor() {
        if (!predecessorShape()) refuse("settled_shape");
        // The caller's reason is handed down, so a refusal inside the nested evaluation is
        // recorded first and stays. The name settled_predecessor shows up when the nested
        // evaluation succeeds but its kind or lease does not fit.
        const auto previous = evaluateExpiredConsoleJournals(predecessorOf(p_), l_, s_, true, reason_, ownedLayout_);
        if (!previous || (previous->kind != 0 && previous->kind != 1) || !sameDisplayLease(previous->current, p_.current)) {
            refuse("settled_predecessor");
        }
        return asPredecessorOf(*previous);
    }

    std::optional<NativeStreamExpiredConsoleLedger> settledShortcut() {
        if (!predecessorShape()) return std::nullopt;
        // Runs unsettled and without a reason, so a failed attempt leaves no trace in the caller's
        // reason. The predecessor has no resize, which makes its own shortcut return at once and
        // ends the recursion.
        const auto previous = deriveExpiredConsoleLedger(predecessorOf(p_), l_, s_);
        if (!previous || (previous->kind != 0 && previous->kind != 1) || !sameDisplayLease(previous->current, p_.current)) {
            return std::nullopt;
        }
        NativeStreamExpiredConsoleLedger g = asPredecessorOf(*previous);
        // From here on the shortcut is chosen: a ledger that cannot be written refuses the whole
        // evaluation and does not fall back to the replay.
        under("failed", [&] { return expiredConsoleLedgerJson(g, s_); });
        return g;
    }

    void settledOnly() const {
        if (p_.resize) refuse("settled_resize");
    }

    NativeStreamExpiredConsoleLedger launchOrReplay() {
        // The profile has not moved since the launch: no resize pending, none counted, and the
        // entry lease still current. Anything else has to be explained by a receipt.
        if (!p_.resize && p_.resizeSequence == 0 && sameDisplayLease(p_.current, l_.entry)) {
            if (!sameOutputIdentities(identity_.owner, l_.lease, l_.outputs)) refuse("launch_identity");
            if (!leaseMatchesRuntime(runtime_, p_.current)) refuse("launch_runtime");
            if (const auto* viewport = snapshotOf(s_, kPrivateViewportReceipt)) {
                const auto receipt = under("viewport_invalid", [&] { return parseViewportReceipt(viewport->text); });
                const auto [operation, session] = receiptOperationAndSession(receipt);
                // A receipt of another operation or stream may be left over and is ignored. One
                // that belongs to this profile contradicts a profile without resizes.
                if (operation == p_.operation && session == p_.stream) refuse("launch_viewport_conflict");
            }
            return ledger_;
        }
        const auto* viewport = snapshotOf(s_, kPrivateViewportReceipt);
        if (viewport == nullptr) refuse("viewport_missing");
        const auto receipt = under("viewport_invalid", [&] { return parseViewportReceipt(viewport->text); });
        if (const auto* commit = std::get_if<NativeStreamViewportCommit>(&receipt)) {
            replay(*commit, commit->request.sessionId, {commit->after, commit->before, commit->after});
        } else if (const auto* tracks = std::get_if<NativeStreamTrackCommitEvidence>(&receipt)) {
            const auto* baseline = snapshotOf(s_, kPrivateBaseline);
            // Track evidence is bound to a baseline, so here that journal must be present and
            // match in addition to the replay's own checks.
            if (baseline == nullptr || !tracks->matchesBaseline(baseline->text, ownedLayout_)) refuse("viewport_baseline");
            replay(*tracks, tracks->request.sessionId, {tracks->after, tracks->before, tracks->after});
        } else {
            const auto& cancel = std::get<NativeStreamViewportCancelEvidence>(receipt);
            replay(cancel, receiptOperationAndSession(receipt).second, {cancel.current, cancel.current, cancel.current});
        }
        return ledger_;
    }

    // Shows that the receipt explains the profile as it stands. The source checks tie it to this
    // launch, device, operation, stream, scope, runtime and owner; after that the changes made
    // since the receipt are undone on a copy of the profile, whose text must equal the receipt's
    // earlier profile byte for byte.
    template <class Receipt>
    void replay(const Receipt& r, const std::string& sessionId, const ReplayLeases& leases) {
        const NativeStreamProfileRecord before =
            under("viewport_invalid", [&] { return parseNativeStreamProfile(r.profileBefore); });
        if (!launchMatchesProfile(l_, before) || r.deviceInstanceId != p_.deviceInstanceId ||
            r.profileOperation != p_.operation || sessionId != p_.stream || !p_.scope.matches(r.scope) ||
            r.runtimeSha256 != runtimeDigest_ || !leaseMatchesRuntime(runtime_, leases.runtime) ||
            !sameOutputIdentities(identity_.owner, r.lease, r.outputs)) {
            refuse("viewport_source");
        }
        if (r.lease != l_.lease) refuse("viewport_lease");
        if (r.outputs.size() < l_.outputs.size()) refuse("viewport_outputs");
        // The launch outputs must lead the receipt's list in the same order. With launch displays
        // A, B a receipt of A, B, C passes, while B, A or A alone is refused.
        for (std::size_t i = 0; i < l_.outputs.size(); ++i) {
            if (r.outputs[i].display != l_.outputs[i].display) refuse("viewport_outputs");
        }
        // The resize is still recorded as pending, so the profile must hold the lease from before
        // the change. Revision, phase and stop request may have changed since; a difference in any
        // other written field refuses.
        if (p_.resize) {
            if (p_.revision < before.revision || !sameDisplayLease(p_.current, leases.before)) refuse("viewport_pending_profile");
            NativeStreamProfileRecord same = p_;
            same.revision = before.revision;
            same.phase = before.phase;
            same.stopRequested = before.stopRequested;
            if (nativeStreamProfileJson(same) != r.profileBefore) refuse("viewport_pending_profile");
            ledger_.kind = 2;
            // The receipt proves that the change took place, so the ledger names the lease after
            // it although the profile does not yet.
            ledger_.current = leases.after;
            ledger_.pendingOperation = p_.resize->operation;
            ledger_.pendingRequestSha256 = p_.resize->requestSha256;
        } else {
            // The resize is closed in the profile: its current lease is the one after the change
            // and its revision has risen, for example from 5 to 6. The sequence stays equal, as
            // closing a resize does not count as a new one.
            if (!sameDisplayLease(p_.current, leases.after) || before.resizeSequence != p_.resizeSequence ||
                before.revision >= p_.revision) {
                refuse("viewport_committed_profile");
            }
            NativeStreamProfileRecord same = p_;
            same.current = leases.before;
            same.resize = before.resize;
            same.revision = before.revision;
            same.phase = before.phase;
            same.stopRequested = before.stopRequested;
            if (nativeStreamProfileJson(same) != r.profileBefore) refuse("viewport_committed_profile");
            ledger_.kind = 1;
        }
        // Adds the receipt's new displays to the launch lease. With A and B known, a receipt of A,
        // B, C appends C alone; a known display with another connector is a contradiction.
        auto& outputs = ledger_.leases.front().outputs;
        for (const NativeStreamLaunchOutput& output : r.outputs) {
            bool known = false;
            for (const NativeStreamLaunchOutput& existing : outputs) {
                if (existing.display != output.display) continue;
                if (existing.connector != output.connector) refuse("viewport_connector");
                known = true;
            }
            if (!known) outputs.push_back(output);
        }
    }

    NativeStreamExpiredConsoleLedger pendingBaseline() {
        const auto* baselineSnapshot = snapshotOf(s_, kPrivateBaseline);
        // The digest ties the runtime record to this very baseline text, so it is checked before
        // the text is parsed.
        if (!p_.resize || baselineSnapshot == nullptr || !isSha256Hex(runtime_.baselineSha256) ||
            runtime_.baselineSha256 != sha256Hex(baselineSnapshot->text)) {
            refuse("pending_baseline");
        }
        const NativeBaselineRecord baseline =
            under("pending_baseline", [&] { return parseNativeTopologyBaseline(baselineSnapshot->text); });
        // The baseline belongs to the profile's own generation, while the runtime may be up to two
        // ahead: for generation 3 it may be 3, 4 or 5.
        if (baseline.deviceInstanceId != p_.deviceInstanceId || baseline.generation != p_.current.generation ||
            !baseline.scope || !p_.scope.matches(*baseline.scope) || runtime_.generation < p_.current.generation ||
            runtime_.generation > p_.current.generation + 2u) {
            refuse("pending_scope");
        }
        // Combines the profile's process and generation with the baseline's targets, so this
        // comparison tests whether the baseline recorded the targets the profile holds.
        const NativeDisplayLease lease{p_.current.servicePid, p_.current.generation, baseline.topology.targets};
        if (!sameDisplayLease(lease, p_.current) || !sameOutputIdentities(identity_.owner, l_.lease, l_.outputs)) {
            refuse("pending_identity");
        }
        if (runtime_.outputs.size() != p_.current.targets.size()) refuse("pending_outputs");
        // Compared by position, so the same outputs in another order are refused.
        for (std::size_t i = 0; i < runtime_.outputs.size(); ++i) {
            const auto& target = p_.current.targets[i];
            if (runtime_.outputs[i].id != target.id || runtime_.outputs[i].width != target.width ||
                runtime_.outputs[i].height != target.height) {
                refuse("pending_outputs");
            }
        }
        // Scope and topology come from the baseline; the other fields are the profile's own.
        NativeStreamProfileEvidence evidence;
        evidence.stream = p_.stream;
        evidence.operation = p_.operation;
        evidence.deviceInstanceId = p_.deviceInstanceId;
        evidence.session = p_.session;
        evidence.lease = p_.current;
        evidence.console = p_.console;
        evidence.scope = *baseline.scope;
        evidence.topology = baseline.topology.ccd;
        if (!p_.matchesEvidence(evidence, 1, false)) refuse("pending_evidence");
        if (const auto* viewport = snapshotOf(s_, kPrivateViewportReceipt)) {
            // The receipt has to be readable, but its content does not affect this path.
            under("viewport_invalid", [&] { return parseViewportReceipt(viewport->text); });
        }
        ledger_.kind = 4;
        ledger_.pendingOperation = p_.resize->operation;
        ledger_.pendingRequestSha256 = p_.resize->requestSha256;
        return ledger_;
    }

    // Writing the ledger applies the writer's limits and rules; the text itself is dropped. A
    // ledger that could not be stored is thus refused here and not at a later write.
    NativeStreamExpiredConsoleLedger finish(NativeStreamExpiredConsoleLedger g) {
        under("ledger_bytes", [&] { return expiredConsoleLedgerJson(g, s_); });
        return g;
    }

    const NativeStreamProfileRecord& p_;
    const NativeStreamLaunchReceipt& l_;
    const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& s_;
    const bool settled_;
    std::string* reason_;
    const NativeOwnedPlacements& ownedLayout_;
    NativeDisplayRuntimeRecord runtime_;
    NativeDisplayIdentity identity_;
    std::string runtimeDigest_;
    NativeStreamExpiredConsoleLedger ledger_;
};

}  // namespace

std::optional<NativeStreamExpiredConsoleLedger> evaluateExpiredConsoleJournals(
    const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
    const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots, bool settled, std::string* reason,
    const NativeOwnedPlacements& ownedLayout) {
    Evaluation evaluation(profile, launch, snapshots, settled, reason, ownedLayout);
    const auto note = [&](const char* code) {
        // Keeps the first name: a reason set by a nested evaluation, or text the caller left in
        // the string, is not overwritten.
        if (reason != nullptr && reason->empty()) *reason = code;
    };
    try {
        NativeStreamExpiredConsoleLedger ledger = evaluation.run();
        return ledger;
    } catch (const Refusal& refusal) {
        note(refusal.reason);
    } catch (...) {
        // Covers failures outside a named step, such as one while the profile or launch digest is
        // computed.
        note("failed");
    }
    return std::nullopt;
}

std::optional<NativeStreamExpiredConsoleLedger> deriveExpiredConsoleLedger(
    const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
    const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots) {
    return evaluateExpiredConsoleJournals(profile, launch, snapshots, false, nullptr);
}

}  // namespace host
