/*
 * Turns the recovery journals of one folder, together with the trace, into a flat JSON report.
 * nativeRecoveryInventoryJson reads and parses nine files, compares the parsed records with each
 * other and with the console scope, and appends the results in a fixed key order. Each journal is
 * read inside its own try block, and later steps use a record only if its parse succeeded, so a
 * damaged one leaves the others' results standing. nativeRecoveryFragment supplies the live
 * machine's folder, clock and process observer, then hands the parsed report to the diagnostics
 * section.
 */
#include "display/recovery/recovery_inventory.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "display/journals/baseline_journal.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/journals/topology_baseline_record.h"
#include "display/profile/process_identity.h"
#include "display/profile/recovery_diagnostics.h"
#include "display/recovery/expired/expired_console_proof.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/reclaim_record.h"
#include "display/recovery/recovery_trace.h"
#include "display/recovery/retirement/retirement_record.h"
#include "foundation/files/data_dir.h"
#include "foundation/text/json.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

// These keys, kFiles, accessFor and the parse switch share one index, so adding or moving a
// journal means changing all four, the size of states and the fixed tests of slots 0, 2, 7 and 8.
// Index 5, for example, is "viewport", the viewport commit file and parseViewportReceipt.
constexpr std::array<const char*, 9> kKeys = {"profile",  "launch",  "runtime",    "identity",      "baseline",
                                              "viewport", "reclaim", "retirement", "expiredConsole"};
constexpr std::array<const char*, 9> kFiles = {
    "native-stream-profile.json",       "native-stream-launch.json",     "native-display-runtime.json",
    "native-display.dpapi",             "native-display-baseline.json",  "native-stream-viewport-commit.json",
    "native-stream-reclaim.json",       "native-stream-retirement.json", "native-stream-expired-console.json"};

// Null means the question could not be asked because a record is missing; it must stay distinct
// from false.
std::string optionalBoolJson(const std::optional<bool>& value) {
    return !value ? "null" : *value ? "true" : "false";
}

std::string launchProcessStatus(const NativeRecoveryInventoryAccess& access, const NativeStreamProcessIdentity& identity,
                                bool currentCheck) {
    // Compared before the observer is consulted, so the calling service reads as "current" even
    // when processState is empty. The worker is passed with currentCheck false and never gets this
    // answer.
    if (currentCheck && identity == access.service) return "current";
    if (!access.processState) return "unknown";
    switch (access.processState(identity)) {
        case NativeStreamProcessState::running: return "running";
        case NativeStreamProcessState::gone: return "gone";
        default: return "unknown";
    }
}

NativeRuntimeJournalAccess accessFor(std::size_t index, const std::u16string& path, const JournalTrust& trusted) {
    switch (index) {
        case 0: return nativeStreamProfileFileAccess(path, trusted);
        case 1: return nativeStreamLaunchFileAccess(path, trusted);
        case 2: return nativeRuntimeFileAccess(path, trusted);
        case 3: return nativeDisplayIdentityFileAccess(path, trusted);
        case 4: return nativeBaselineFileAccess(path, trusted);
        case 5: return nativeStreamViewportReceiptFileAccess(path, trusted);
        case 6: return nativeStreamReclaimFileAccess(path, trusted);
        case 7: return nativeStreamRetirementMarkerAccess(path, trusted);
        // Index 8 lands here, as would any larger one, so a further journal needs its own case
        // first.
        default: return nativeStreamExpiredConsoleFileAccess(path, trusted);
    }
}

}  // namespace

std::string nativeRecoveryInventoryJson(const NativeRecoveryInventoryAccess& access, const NativeRecoveryTrace& trace,
                                        std::uint64_t now) {
    std::array<std::string, 9> states;
    states.fill("absent");
    std::string retirementPhase = "none";
    std::string expiredPhase = "none";
    std::optional<NativeStreamProfileRecord> profile;
    std::optional<NativeStreamLaunchReceipt> launch;
    std::optional<NativeDisplayRuntimeRecord> runtime;
    std::optional<HeldOwnerRecord> owner;  // cleared when the report is done, however it ends

    const std::filesystem::path folder(access.privateDirectory);
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        try {
            const std::optional<std::string> text =
                accessFor(i, (folder / kFiles[i]).u16string(), access.trustedPath).read();
            // A missing file keeps the initial "absent"; a read that throws ends as "invalid",
            // just like a failed parse.
            if (!text) continue;
            switch (i) {
                case 0: profile = parseNativeStreamProfile(*text); break;
                case 1: launch = parseNativeStreamLaunch(*text); break;
                case 2: runtime = parseNativeDisplayRuntime(*text); break;
                case 3: {
                    NativeDisplayIdentity identity = unprotectNativeDisplayIdentity(*text);
                    // The holder takes the owner before the local one is cleared; swapped, it
                    // would receive a cleared record and the launch comparison below would be
                    // meaningless.
                    owner.emplace(identity.owner);
                    identity.owner.clear();
                    break;
                }
                // The result is dropped: for the baseline, viewport and reclaim journals only
                // whether the parser throws matters.
                case 4: parseNativeTopologyBaseline(*text); break;
                case 5: parseViewportReceipt(*text); break;
                case 6: parseNativeStreamReclaim(*text); break;
                case 7: {
                    const std::string phase = parseNativeStreamRetirement(*text).phase;
                    // Only two phases are passed on by name. Any other phase the parser accepts
                    // becomes "invalid" here, while the journal itself still counts as "present".
                    retirementPhase = phase == "prepared" || phase == "retired" ? phase : "invalid";
                    break;
                }
                default: expiredPhase = expiredConsoleInventoryPhase(*text); break;
            }
            states[i] = "present";
        } catch (...) {
            states[i] = "invalid";
        }
    }
    // A throw comes before the phase is assigned and leaves "none", which would look like an
    // absent journal; these two lines tell the cases apart.
    if (states[7] == "invalid") retirementPhase = "invalid";
    if (states[8] == "invalid") expiredPhase = "invalid";

    std::optional<bool> runtimeMatch;
    std::optional<bool> launchMatch;
    std::optional<bool> identityMatch;
    if (runtime && profile) runtimeMatch = leaseMatchesRuntime(*runtime, profile->current);
    if (launch && profile) launchMatch = launchMatchesProfile(*launch, *profile);
    if (owner && launch) {
        // The count is checked before the loop, so ownerInstance is asked only for 0 or 1, and a
        // launch without outputs is a mismatch rather than an empty match. Position counts: output
        // 0 must equal instance 0, so the same two displays in swapped order give false.
        bool same = owner->get().ownerLease() == launch->lease && !launch->outputs.empty() && launch->outputs.size() <= 2;
        for (std::size_t i = 0; same && i < launch->outputs.size(); ++i) {
            same = launch->outputs[i].display == owner->get().ownerInstance(static_cast<int>(i));
        }
        identityMatch = same;
    }

    std::string ledger = "none";
    // The ledger is examined only for a profile that still has something to restore and whose
    // launch was readable; otherwise it stays "none".
    if (profile && launch && profile->phase != NativeStreamProfilePhase::restored) {
        std::string reason;
        try {
            // Called for the reason it leaves behind; the snapshots it returns are dropped. A
            // throw clears a half-set reason, and an empty reason is reported as "failed".
            expiredConsolePrivateSnapshots(*profile, *launch, privateJournalAccesses(access.privateDirectory, access.trustedPath),
                                           &reason);
        } catch (...) {
            reason.clear();
        }
        ledger = recoveryReasonText(kRecoveryLedger, reason.empty() ? "failed" : reason);
    }
    // The order decides the answer: without a profile there is nothing to compare, so "none" wins
    // even when the console scope is unknown too.
    const std::string logon = !profile ? "none"
                              : !access.consoleScope ? "unknown"
                              : access.consoleScope->logon == profile->scope.logon ? "same"
                                                                                   : "new";
    const std::string launchService = launch ? launchProcessStatus(access, launch->service, true) : "none";
    const std::string launchWorker = launch ? launchProcessStatus(access, launch->worker, false) : "none";

    const NativeRecoveryCounters counters = trace.counters();
    // Tick 0 stands for no attempt. An attempt later than now also gives null, because the
    // unsigned subtraction would wrap: 3999 - 4000 would become a huge age. Valid ages are capped
    // at the largest 32-bit value.
    const std::string age = counters.lastAttemptTick != 0 && counters.lastAttemptTick <= now
                                ? std::to_string(std::min<std::uint64_t>(now - counters.lastAttemptTick, 4294967295ULL))
                                : "null";

    std::string text = "{";
    // The list's order is the key order of the output. Each entry may end with a comma because
    // "ledger" always follows.
    for (const std::size_t slot : {kRecoveryPath, kRecoveryBlocker, kRecoveryQuiescent, kRecoveryRetirement, kRecoveryWorker,
                                   kRecoveryHold}) {
        text += jsonQuote(recoverySlotKey(slot)) + ":" + jsonQuote(trace.slotText(slot)) + ",";
    }
    text += "\"ledger\":" + jsonQuote(ledger) + ",\"records\":{";
    for (std::size_t i = 0; i < kKeys.size(); ++i) text += (i == 0 ? "" : ",") + jsonQuote(kKeys[i]) + ":" + jsonQuote(states[i]);
    // "invalid" is tested first because a failed parse leaves profile empty, which alone would
    // read as "none". The runtime phase below follows the same rule.
    text += "},\"profilePhase\":" +
            jsonQuote(states[0] == "invalid" ? "invalid" : profile ? streamProfilePhaseName(profile->phase) : "none");
    text += ",\"profileResize\":" + optionalBoolJson(profile ? std::optional(profile->resize.has_value()) : std::nullopt);
    text += ",\"profileStopRequested\":" + optionalBoolJson(profile ? std::optional(profile->stopRequested) : std::nullopt);
    // Says only that the profile carries a launch digest; whether it fits the launch on disk is
    // the separate launchMatchesProfile.
    text += ",\"profileLaunchBound\":" + optionalBoolJson(profile ? std::optional(!profile->launchSha256.empty()) : std::nullopt);
    text += ",\"runtimePhase\":" + jsonQuote(states[2] == "invalid" ? "invalid" : runtime ? runtime->phase : "none");
    text += ",\"runtimeCheckpoint\":" +
            optionalBoolJson(runtime ? std::optional(!runtime->baselineSha256.empty()) : std::nullopt);
    text += ",\"runtimeMatchesProfile\":" + optionalBoolJson(runtimeMatch);
    text += ",\"launchMatchesProfile\":" + optionalBoolJson(launchMatch);
    text += ",\"launchService\":" + jsonQuote(launchService) + ",\"launchWorker\":" + jsonQuote(launchWorker);
    text += ",\"logon\":" + jsonQuote(logon) + ",\"identityMatchesLaunch\":" + optionalBoolJson(identityMatch);
    text += ",\"retirementPhase\":" + jsonQuote(retirementPhase) + ",\"expiredConsolePhase\":" + jsonQuote(expiredPhase);
    // Capped at 255, so 300 attempts are written as 255.
    text += ",\"attempts\":" + std::to_string(std::min<std::uint32_t>(counters.attempts, 255)) +
            ",\"budgetExhausted\":" + (counters.budgetExhausted ? "true" : "false") + ",\"lastAttemptAgeMs\":" + age + "}";
    return text;
}

std::string nativeRecoveryFragment(const NativeStreamProcessIdentity& self,
                                   const std::optional<NativeRecoveryScope>& consoleScope) {
    try {
        NativeRecoveryInventoryAccess access;
        access.privateDirectory = (hostDataDirectory() / "private").u16string();
        access.service = self;
        access.consoleScope = consoleScope;
        access.trustedPath = trustedSystemPathPredicate();
        access.processState = [](const NativeStreamProcessIdentity& identity) { return processStateOf(identity); };
        // The text is parsed back because the diagnostics section takes a Json value, which must
        // live until that call returns.
        const Json inventory =
            parseControlJson(nativeRecoveryInventoryJson(access, nativeRecoveryTrace(), machineTickMilliseconds()));
        return nativeRecoveryDiagnosticsJson(&inventory);
    } catch (...) {
        // Any failure, from finding the data directory to parsing, yields no text at all, so the
        // surrounding report gains no broken member.
        return "";
    }
}

}  // namespace host
