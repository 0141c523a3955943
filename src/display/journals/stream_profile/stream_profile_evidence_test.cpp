/*
 * Tries matchesEvidence with observations built from the profile itself, so that untouched
 * evidence matches. One test sets the running and the original desktop against the phases; the
 * other changes a single thing at a time in the running evidence, so a false can be put down to
 * that change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_evidence.h"
#include "display/journals/stream_profile/stream_profile_record.h"

namespace host {
namespace {

using testing::preparedProfile;

// The prepared fixture is moved on by hand; only the phase and the revision differ from it.
NativeStreamProfileRecord activeProfile() {
    NativeStreamProfileRecord r = preparedProfile();
    r.phase = NativeStreamProfilePhase::active;
    r.revision = 2;
    return r;
}

// What the worker sees while the stream runs: the stream layout, the console switched off and so
// gone from the scope's foreign paths.
NativeStreamProfileEvidence runningEvidence(const NativeStreamProfileRecord& r) {
    // The values fill the struct by position, so this order must follow the order of its fields.
    NativeStreamProfileEvidence e{r.stream, r.operation, r.deviceInstanceId, r.session, r.current, r.scope, r.console,
                                  r.profile.layout};
    // Clearing the whole list equals removing the console's binding only while the prepared
    // profile lists no other foreign path.
    e.scope.foreign.clear();
    // A later reading of the same scope must still match; the table below shows that an earlier
    // one does not.
    e.scope.tick += 10;
    return e;
}

// What it sees before the change and after the restore: the original topology.
NativeStreamProfileEvidence originalEvidence(const NativeStreamProfileRecord& r) {
    NativeStreamProfileEvidence e = runningEvidence(r);
    e.topology = r.profile.topology;
    // The console is on again, so its binding returns to the scope together with its path.
    e.scope = r.scope;
    return e;
}

TEST(StreamProfileEvidenceTest, PhaseDecidesWhereTheConsoleMustBe) {
    const NativeStreamProfileRecord active = activeProfile();
    EXPECT_TRUE(active.matchesEvidence(runningEvidence(active), 1, false));
    EXPECT_FALSE(active.matchesEvidence(runningEvidence(active), 3, false));
    EXPECT_FALSE(active.matchesEvidence(originalEvidence(active), 1, false));
    EXPECT_TRUE(active.matchesEvidence(originalEvidence(active), 3, false));
    // 7 has no case of its own and falls to the default branch.
    EXPECT_TRUE(active.matchesEvidence(runningEvidence(active), 7, false));  // counts as active
    const NativeStreamProfileRecord prepared = preparedProfile();
    EXPECT_TRUE(prepared.matchesEvidence(originalEvidence(prepared), 0, false));
    EXPECT_FALSE(prepared.matchesEvidence(runningEvidence(prepared), 0, false));
    // Restoring matches while a restore can be computed: the desktop already given back can; the
    // stream layout whose snapshot lacks the console's path cannot.
    EXPECT_TRUE(active.matchesEvidence(originalEvidence(active), 2, false));
    EXPECT_FALSE(active.matchesEvidence(runningEvidence(active), 2, false));
}

TEST(StreamProfileEvidenceTest, EveryObservedDifferenceGivesFalse) {
    const NativeStreamProfileRecord active = activeProfile();
    struct Case {
        const char* name;
        std::function<void(NativeStreamProfileEvidence&)> change;
        bool ignoreCurrentLease;
        bool matches;
    };
    // The first two rows differ only in the flag: generation 4 fails against the current lease and
    // passes once that is ignored. The third shows that the number of targets counts even then.
    // Shifting the topology by 5 puts output 0 at x = 5, which is no longer the origin. The last
    // row lists the console's binding while its path is missing.
    const Case cases[] = {
        {"later lease", [](auto& e) { e.lease.generation = 4; }, false, false},
        {"later lease, current ignored", [](auto& e) { e.lease.generation = 4; }, true, true},
        {"one target fewer, current ignored", [](auto& e) { e.lease.targets.pop_back(); }, true, false},
        {"another session", [](auto& e) { e.session = 3; }, false, false},
        {"another console", [](auto& e) { e.console.machineUuid = "1f8fad5b-d9cb-469f-a165-70867728950e"; }, false, false},
        {"earlier scope", [](auto& e) { e.scope.tick = 4999; }, false, false},
        {"a monitor switched on", [](auto& e) {
             // The builder starts from the running topology, so the extra monitor is its only
             // difference from the stream layout.
             testing::CcdBuilder more{e.topology};
             e.topology = more.foreign(2, -5000, 0, 1280, 1024).data;
         }, false, false},
        {"output 0 off the origin", [](auto& e) { e.topology = NativeCcdData::shiftedCopy(e.topology, 5, 0); }, false, false},
        {"a foreign scope entry too many", [&](auto& e) { e.scope.foreign = active.scope.foreign; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that changes do not add up.
        NativeStreamProfileEvidence e = runningEvidence(active);
        c.change(e);
        EXPECT_EQ(active.matchesEvidence(e, 1, c.ignoreCurrentLease), c.matches);
    }
}

}  // namespace
}  // namespace host
