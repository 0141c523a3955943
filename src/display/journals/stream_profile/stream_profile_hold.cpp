/*
 * Answers from the profile and launch records, together with a process probe, whether the display
 * is still held, whether a reservation may be freed, and whether a new launch may be written.
 * Records are read, judged and then read again where a change in between would spoil the answer.
 * Doubt counts against the caller: an exception becomes a hold reason, false or nothing. The
 * release check runs the hold check as one of its steps.
 */
#include "display/journals/stream_profile/stream_profile_hold.h"

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The creation time goes with the process id because Windows gives ids out again after a process
// ends.
bool usable(const NativeStreamProcessIdentity& p) { return p.processId != 0 && p.creationTime != 0; }

bool gone(const NativeStreamProcessProbe& probe, const NativeStreamProcessIdentity& p) {
    return probe(p) == NativeStreamProcessState::gone;
}

// Presence counts as well as content: two missing records are equal, but a missing one differs
// from an empty one.
bool sameRead(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

bool restored(const NativeStreamProfileRecord& r) { return r.phase == NativeStreamProfilePhase::restored; }

}  // namespace

std::string streamProfileHoldReason(const NativeRuntimeJournalAccess& profileAccess,
                                    const NativeRuntimeJournalAccess& launchAccess,
                                    const NativeStreamProcessIdentity& service, const NativeStreamProcessProbe& probe) {
    try {
        // Checked before the reads, since calling an empty probe would throw and be reported as
        // records_unreadable.
        if (!usable(service) || !probe) return "service_identity";
        const auto p1 = profileAccess.read();
        const auto l1 = launchAccess.read();
        std::optional<NativeStreamProfileRecord> profile;
        if (p1) {
            profile = parseNativeStreamProfile(*p1);
            if (!restored(*profile)) return "profile_not_restored";
        }
        // With no launch there are no processes to ask about. A restored profile that names a
        // launch digest still holds, because the record it points to is absent.
        if (!l1) return profile && !profile->launchSha256.empty() ? "profile_without_launch" : "none";
        const auto launch = parseNativeStreamLaunch(*l1);
        // A restored profile of another operation may stay beside a newer launch, so only records
        // of the same operation must agree.
        if (profile && profile->operation == launch.operation && !launchMatchesProfile(launch, *profile))
            return "launch_profile_mismatch";
        // The caller is itself running, so probing its own identity would hold the display for as
        // long as it lives.
        if (launch.service != service && !gone(probe, launch.service)) return "launch_service_alive";
        if (!gone(probe, launch.worker)) return "launch_worker_alive";
        // The probes take time, and a record written meanwhile would make the answer one about old
        // records.
        if (!sameRead(profileAccess.read(), p1) || !sameRead(launchAccess.read(), l1)) return "records_changed";
        return "none";
    } catch (...) {
        return "records_unreadable";
    }
}

std::string nativeProfileHoldReason(bool displayV2, const NativeRetirementPhaseRead& retirementPhase,
                                    const NativeRuntimeJournalAccess& profile, const NativeRuntimeJournalAccess& launch,
                                    const NativeStreamProcessIdentity& service, const NativeStreamProcessProbe& probe) {
    // Neither the retirement marker nor the records are read in this case.
    if (displayV2) return "none";
    try {
        if (!retirementPhase) return "retirement_invalid";
        const auto phase = retirementPhase();
        // No marker, or one that says "retired", leads on to the records; any other phase text
        // holds.
        if (phase && *phase != "retired") return "retirement_prepared";
    } catch (...) {
        return "retirement_invalid";
    }
    return streamProfileHoldReason(profile, launch, service, probe);
}

bool unpreparedProfileReleasable(const NativeRuntimeJournalAccess& profileAccess,
                                 const NativeRuntimeJournalAccess& launchAccess, const NativeStreamSessionKey& key,
                                 std::uint32_t generation, const NativeStreamProcessIdentity& service,
                                 bool launchExpected, bool releaseAllowed, const NativeStreamProcessProbe& probe) {
    try {
        if (!releaseAllowed || generation == 0) return false;
        // 0xFFFFFFFF is the session of a key that was never filled in, so it is refused along with
        // 0.
        if (!isJournalIdentifier(key.stream) || !isSha256Hex(key.operation) ||
            !isRootDisplayInstanceId(key.deviceInstanceId) || key.session == 0 || key.session == 0xFFFFFFFFu)
            return false;
        const auto p1 = profileAccess.read();
        const auto l1 = launchAccess.read();
        if (p1) {
            const auto profile = parseNativeStreamProfile(*p1);
            // A profile of this operation, or one not given back, means the session did change the display.
            if (!restored(profile) || profile.operation == key.operation) return false;
        }
        // Without launchExpected a launch of another session may be present, but it must still
        // pass the hold check below. With it, a reservation at generation 3 is not freed by a
        // launch whose entry says 4.
        if (launchExpected) {
            if (!l1) return false;
            const auto launch = parseNativeStreamLaunch(*l1);
            if (launch.stream != key.stream || launch.operation != key.operation ||
                launch.deviceInstanceId != key.deviceInstanceId || launch.session != key.session ||
                launch.service != service || launch.entry.generation != generation)
                return false;
        }
        if (streamProfileHoldReason(profileAccess, launchAccess, service, probe) != "none") return false;
        // The hold check made its own reads, so this confirms that the texts judged above are
        // still the ones in place.
        return sameRead(profileAccess.read(), p1) && sameRead(launchAccess.read(), l1);
    } catch (...) {
        return false;
    }
}

std::optional<std::string> writeStreamLaunchRecord(
    const NativeRuntimeJournalAccess& launchAccess, const NativeRuntimeJournalAccess& profileAccess,
    const NativeStreamLaunchReceipt& receipt,
    const std::function<bool(const NativeStreamProcessIdentity&)>& oldWorkerGone) {
    try {
        // The text is made before any record is read, so a receipt that cannot be written as JSON
        // fails with the old launch untouched.
        const std::string text = nativeStreamLaunchJson(receipt);
        const std::string digest = sha256Hex(text);
        const auto oldLaunch = launchAccess.read();
        const auto profileText = profileAccess.read();
        std::optional<NativeStreamProfileRecord> profile;
        if (profileText) {
            profile = parseNativeStreamProfile(*profileText);
            if (!restored(*profile) || profile->operation == receipt.operation) return std::nullopt;
        }
        if (oldLaunch) {
            const auto old = parseNativeStreamLaunch(*oldLaunch);
            // The restored profile must name exactly the launch about to be replaced; if the
            // digests differ, the old record is kept.
            if (profile && profile->operation == old.operation && profile->launchSha256 != sha256Hex(*oldLaunch))
                return std::nullopt;
            // Repeating the same call succeeds without a write. It comes before the worker check,
            // because the worker of this very launch may be running by then.
            if (*oldLaunch == text) return digest;
            if (old.operation == receipt.operation) return std::nullopt;
            // Without a callback nothing can show that the old worker ended, so the answer is a
            // refusal.
            if (!oldWorkerGone || !oldWorkerGone(old.worker)) return std::nullopt;
        }
        // The worker check may take a while, so the profile must still read as it did when it was
        // judged.
        if (!sameRead(profileAccess.read(), profileText)) return std::nullopt;
        if (!launchAccess.replace(oldLaunch, text)) return std::nullopt;
        // The digest is returned only once the file reads back as this text, because a profile
        // later names the launch by it.
        const auto back = launchAccess.read();
        if (!back || *back != text) return std::nullopt;
        return digest;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
