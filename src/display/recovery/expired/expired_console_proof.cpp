/*
 * Turns the private journals into one checked state for an expired-console restore, and later
 * proves to a retirement that such a restore was completed. privateJournalAccesses supplies the
 * list of kinds and accesses that expiredConsolePrivateSnapshots reads in order, keeping the texts
 * and deriving the two private displays before it has the ledger evaluated.
 * verifyExpiredConsoleProof works apart from that state, from the record's and the launch's texts
 * and a current observation. Both report refusals as an empty optional instead of an exception.
 */
#include "display/recovery/expired/expired_console_proof.h"

#include <filesystem>

#include "display/journals/baseline_journal.h"
#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/recovery/expired/expired_console_evaluation.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/reclaim_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/text/text.h"

namespace host {

// Each access is paired with its kind because the reader needs the kind later, to choose the
// refusal name, to recognise the identity journal and to label the snapshot.
std::vector<std::pair<std::int32_t, NativeRuntimeJournalAccess>> privateJournalAccesses(const std::u16string& privateFolder,
                                                                                       const JournalTrust& trusted) {
    requireJournalValid(journalFileName(privateFolder) == u"private");
    const std::filesystem::path folder(privateFolder);
    const auto at = [&](const char* name) { return (folder / name).u16string(); };
    return {{kPrivateRuntime, nativeRuntimeFileAccess(at("native-display-runtime.json"), trusted)},
            {kPrivateIdentity, nativeDisplayIdentityFileAccess(at("native-display.dpapi"), trusted)},
            {kPrivateViewportReceipt, nativeStreamViewportReceiptFileAccess(at("native-stream-viewport-commit.json"), trusted)},
            {kPrivateReclaim, nativeStreamReclaimFileAccess(at("native-stream-reclaim.json"), trusted)},
            {kPrivateBaseline, nativeBaselineFileAccess(at("native-display-baseline.json"), trusted)}};
}

// Reads each journal once and evaluates exactly the texts it returns, so the ledger and the
// snapshots describe the same contents. A single unreadable journal ends the whole attempt.
std::optional<NativeStreamExpiredConsolePrivateState> expiredConsolePrivateSnapshots(
    const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
    const std::vector<std::pair<std::int32_t, NativeRuntimeJournalAccess>>& accesses, std::string* reason) {
    // Writes only over an empty string or "ok", so an earlier refusal is kept. "ok" has to be
    // replaceable because the display check below can still refuse after the evaluation has
    // succeeded.
    const auto note = [&](const char* code) {
        if (reason != nullptr && (reason->empty() || *reason == "ok")) *reason = code;
    };
    try {
        NativeStreamExpiredConsolePrivateState state;
        for (const auto& [kind, access] : accesses) {
            std::optional<std::string> text;
            try {
                text = access.read();
            } catch (...) {
                // The reclaim and baseline journals have no name of their own and share "failed".
                note(kind == kPrivateRuntime ? "runtime_invalid" : kind == kPrivateIdentity ? "identity_invalid"
                                                               : kind == kPrivateViewportReceipt ? "viewport_invalid"
                                                                                                 : "failed");
                return std::nullopt;
            }
            // An absent journal is not an error at this point; it just leaves no snapshot. If it
            // is the identity journal, privateDisplays stays {0, 0}, which the check after the
            // evaluation refuses.
            if (!text) continue;
            if (kind == kPrivateIdentity) {
                try {
                    // The identity is opened here only to derive the two display numbers. The
                    // snapshot keeps the journal's text as it was read, not the opened identity.
                    NativeDisplayIdentity identity = unprotectNativeDisplayIdentity(*text);
                    state.privateDisplays = {identity.owner.ownerInstance(0), identity.owner.ownerInstance(1)};
                    identity.owner.clear();
                } catch (...) {
                    note("identity_invalid");
                    return std::nullopt;
                }
            }
            // The text is moved away here, so anything that needs it must come before this line,
            // as the identity branch does.
            state.snapshots.push_back({kind, std::move(*text)});
        }
        // A local string collects the evaluation's reason, so a caller that passes no reason needs
        // no special case. An empty reason without a ledger becomes "failed".
        std::string local;
        std::optional<NativeStreamExpiredConsoleLedger> ledger =
            evaluateExpiredConsoleJournals(profile, launch, state.snapshots, false, &local);
        if (ledger) local = "ok";
        else if (local.empty()) local = "failed";
        if (reason != nullptr) *reason = local;
        if (!ledger) return std::nullopt;
        // Both displays must be nonzero and different: {0, 0} and {7, 7} are refused. The check
        // follows the evaluation, so a refusal found there is the one reported.
        if (state.privateDisplays[0] == 0 || state.privateDisplays[1] == 0 ||
            state.privateDisplays[0] == state.privateDisplays[1]) {
            note("private_displays");
            return std::nullopt;
        }
        state.ledger = std::move(*ledger);
        return state;
    } catch (...) {
        if (reason != nullptr && reason->empty()) *reason = "failed";
        return std::nullopt;
    }
}

// Ties four things together by digest: the record, the profile, the launch text and the topology
// observed now. The profile is written out again for its digest, while the launch is hashed as the
// text passed in.
std::optional<NativeStreamRetirementExpiredConsoleProof> verifyExpiredConsoleProof(
    const NativeStreamProfileRecord& profile, const NativeStreamRetirementObservation& observation,
    const std::string& launchText, const std::string& expiredConsoleText) {
    try {
        const NativeStreamExpiredConsoleRecord record = parseNativeStreamExpiredConsole(expiredConsoleText);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(launchText);
        // A "prepared" record proves nothing yet, so the phase comes first. The last condition
        // compares the observed topology with the one the record had to reach, so a display change
        // after the restore voids the proof.
        if (record.phase != "completed" || record.profileSha256 != sha256Hex(nativeStreamProfileJson(profile)) ||
            record.launchSha256 != sha256Hex(launchText) || !launchMatchesProfile(launch, profile) ||
            profile.scope.logon != observation.scope.logon ||
            !checkRetirementObservation(profile, observation, observation.scope.tick, true, nullptr) ||
            record.restoredSha256 != topologyFingerprintSha256(observation.topology)) {
            return std::nullopt;
        }
        // The record's digest can be taken from the given text because the parser accepts only the
        // canonical form; one record cannot appear under two digests.
        return NativeStreamRetirementExpiredConsoleProof{sha256Hex(expiredConsoleText), record.profileSha256,
                                                         record.launchSha256, observationGeometry(observation)};
    } catch (...) {
        // Text that does not parse counts as no proof, the same as a mismatch.
        return std::nullopt;
    }
}

}  // namespace host
