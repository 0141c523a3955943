/*
 * Decides whether the displays as observed fit a stream profile at a given phase. Identity, scope
 * and lease are compared first; then the topology is validated, and whether the console's path is
 * in it settles which foreign bindings the scope must list. The phase last selects the layout to
 * compare with. Several steps report a misfit by throwing, and matchesEvidence turns every
 * exception into false, so matches may call a validator and drop its result.
 */
#include "display/journals/stream_profile/stream_profile_evidence.h"

#include <algorithm>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_baseline.h"

namespace host {
namespace {

// Source and target numbers are unique only within one adapter, so both halves of each adapter id
// are compared too.
bool namesConsole(const NativeForeignBinding& f, const DisplayV2Console& c) {
    return f.sourceAdapterLow == c.sourceAdapter.LowPart && f.sourceAdapterHigh == c.sourceAdapter.HighPart &&
           f.targetAdapterLow == c.targetAdapter.LowPart && f.targetAdapterHigh == c.targetAdapter.HighPart &&
           f.source == c.source && f.target == c.target;
}

bool matches(const NativeStreamProfileRecord& p, const NativeStreamProfileEvidence& e, std::uint32_t phase,
             bool ignoreCurrentLease) {
    if (!sameStreamOperation(p, e) || !sameStreamConsoleIdentity(p.console, e.console) || !p.scope.matches(e.scope))
        return false;
    if (!ignoreCurrentLease && !sameDisplayLease(e.lease, p.current)) return false;
    // This holds even when the current lease is ignored: two targets at entry and one now is a
    // mismatch.
    if (e.lease.targets.size() != p.entry.targets.size()) return false;
    // The text is dropped; the call can only matter here by throwing, which ends as false.
    nativeDisplayLeaseJson(e.lease);

    const NativeCcdData observed = validateStreamProfileTopology(e.topology, e.lease.targets);
    const NativeTopologyBaseline baseline = validateTopologyBaseline(observed, e.lease.targets, "0");
    e.scope.validate(baseline.ccd, baseline.targets);
    if (!e.scope.foreignComplete() || !p.profile.suppressedConsole) return false;

    const DisplayV2Console& console = *p.profile.suppressedConsole;
    const bool consolePresent = std::any_of(observed.paths.begin(), observed.paths.end(),
                                            [&](const DisplayConfigPath& path) { return pathIsConsole(path, console); });
    // A copy, since the record itself must stay as it is. A console that is switched off has no
    // path, so its binding is taken out before the scopes are compared; with the console on, the
    // binding must still be there.
    NativeRecoveryScope expected = p.scope;
    if (!consolePresent) std::erase_if(expected.foreign, [&](const NativeForeignBinding& f) { return namesConsole(f, console); });
    if (!expected.equivalent(e.scope)) return false;

    const std::vector<PathFingerprint> foreign = foreignPathFingerprints(observed, e.lease.targets);
    switch (phase) {
        case 0:
            return sameDisplayLease(e.lease, p.entry) &&
                   foreignPathFingerprints(observed, {}) == foreignPathFingerprints(p.profile.topology, {});
        // Each side leaves out the targets of its own lease: the recorded topology those at entry,
        // the observed one those held now.
        case 3:
            return consolePresent && foreignPathFingerprints(p.profile.topology, p.entry.targets) == foreign &&
                   samePrimaryDisplay(p.profile, observed, e.lease.targets);
        // Nothing is compared here: being able to compute the restore is the match, and a failure
        // throws.
        case 2:
            restoredProfileTopology(p.profile, e.topology, e.lease.targets);
            return true;
        // Phase 1 and every number without a case of its own need the console off, the foreign
        // paths of the stream layout, and the first leased target at position 0,0, where Windows
        // places the primary display.
        default: {
            if (consolePresent || foreignPathFingerprints(p.profile.layout, p.entry.targets) != foreign) return false;
            const NativeDisplayTarget& first = e.lease.targets.front();
            for (const DisplayConfigPath& path : observed.paths) {
                if (path.targetInfo.adapterId.LowPart != first.adapterLow ||
                    path.targetInfo.adapterId.HighPart != first.adapterHigh || path.targetInfo.id != first.target)
                    continue;
                const DisplayConfigSourceMode& mode = ccdSourceMode(observed, path);
                return mode.position.x == 0 && mode.position.y == 0;
            }
            // The first leased target has no path at all, so it cannot be at the origin.
            return false;
        }
    }
}

}  // namespace

bool NativeStreamProfileRecord::matchesEvidence(const NativeStreamProfileEvidence& evidence, std::uint32_t phase,
                                                bool ignoreCurrentLease) const {
    try {
        return matches(*this, evidence, phase, ignoreCurrentLease);
    } catch (...) {
        return false;
    }
}

}  // namespace host
