/*
 * Tests the evaluation from a good launch state, and with it the reading of private journals and
 * the check of a completed proof. The fixture ties profile, owner record and runtime to one launch
 * receipt; the tests then break one thing at a time and look at the reason or the missing result.
 * Since refusals are reported in a set order, several cases break two things to show which is
 * found first.
 */
#include "display/recovery/expired/expired_console_evaluation.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/expired/expired_console_proof.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using Snapshots = std::vector<NativeStreamExpiredConsolePrivateSnapshot>;

// Edits the parsed record and writes it again, so the changed runtime is still well-formed text
// and the refusal comes from its meaning, not from the parser.
std::string runtimeWith(const std::function<void(NativeDisplayRuntimeRecord&)>& change) {
    NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(testing::stableRuntime());
    change(runtime);
    return nativeDisplayRuntimeJson(runtime);
}

// A profile still at its launch state with its runtime and owner journals.
class ExpiredConsoleEvaluationTest : public LinuxRootTest {
public:
    // Also called between the table's cases, so it has to assign all members anew and must not
    // rely on their earlier values.
    void SetUp() override {
        launch = testing::launchReceipt();
        profile = testing::preparedProfile(sha256Hex(nativeStreamLaunchJson(launch)));
        identity = protectNativeDisplayIdentity(testing::ownerRecord(launch.lease));
        snapshots = {{kPrivateRuntime, testing::stableRuntime()}, {kPrivateIdentity, identity}};
    }

    std::string reasonOf() const {
        std::string reason;
        const auto ledger = evaluateExpiredConsoleJournals(profile, launch, snapshots, false, &reason);
        // A result and a reason exclude each other: the reason stays empty exactly when there is a
        // ledger.
        EXPECT_EQ(ledger.has_value(), reason.empty()) << reason;
        return reason;
    }

    NativeStreamLaunchReceipt launch;
    NativeStreamProfileRecord profile;
    std::string identity;
    Snapshots snapshots;
};

TEST_F(ExpiredConsoleEvaluationTest, ALaunchStateProfileGivesTheLaunchLedger) {
    const auto ledger = deriveExpiredConsoleLedger(profile, launch, snapshots);
    ASSERT_TRUE(ledger.has_value());
    // Kind 0 is the launch ledger, which has the launch lease as its one entry and no outputs
    // beyond those of the launch.
    EXPECT_EQ(ledger->kind, 0);
    EXPECT_EQ(ledger->profileSha256, sha256Hex(nativeStreamProfileJson(profile)));
    ASSERT_EQ(ledger->leases.size(), 1u);
    EXPECT_EQ(ledger->leases[0].lease, launch.lease);
    EXPECT_EQ(ledger->leases[0].outputs, launch.outputs);
}

TEST_F(ExpiredConsoleEvaluationTest, TheFirstRefusalNamesTheReason) {
    struct Case {
        const char* name;
        std::function<void(ExpiredConsoleEvaluationTest&)> change;
        const char* reason;
    };
    const auto runtime = [](const std::function<void(NativeDisplayRuntimeRecord&)>& change) {
        // Captures the change by value, because the returned function runs later, when the
        // parameter reference may no longer be valid.
        return [=](ExpiredConsoleEvaluationTest& t) { t.snapshots[0].text = runtimeWith(change); };
    };
    // Together the cases follow the order of the evaluation: launch and phase, snapshot shape,
    // runtime, identity, then the paths by runtime phase. Where two reasons would apply, as with
    // both runtime and identity missing, the expected one is that of the earlier check.
    for (const Case& c : std::initializer_list<Case>{
             {"launch of another profile, before anything else",
              [](auto& t) {
                  t.profile.launchSha256 = std::string(64, 'f');
                  // Without snapshots the shape check would refuse too, so the expected name
                  // proves that the launch is compared first.
                  t.snapshots.clear();
              },
              "launch_mismatch"},
             {"restored profile without snapshots",
              [](auto& t) {
                  t.profile.phase = NativeStreamProfilePhase::restored;
                  // Again a second fault, which shows that the phase is tested before the number
                  // of snapshots.
                  t.snapshots.clear();
              },
              "profile_restored"},
             {"one snapshot", [](auto& t) { t.snapshots.pop_back(); }, "snapshot_shape"},
             {"six snapshots", [](auto& t) { t.snapshots.resize(6, {4, "x"}); }, "snapshot_shape"},
             {"a kind twice", [](auto& t) { t.snapshots.push_back(t.snapshots[1]); }, "snapshot_shape"},
             {"kind 5", [](auto& t) { t.snapshots.push_back({5, "x"}); }, "snapshot_shape"},
             {"kind -1", [](auto& t) { t.snapshots.push_back({-1, "x"}); }, "snapshot_shape"},
             {"an empty text", [](auto& t) { t.snapshots.push_back({4, ""}); }, "snapshot_shape"},
             {"no runtime and no identity", [](auto& t) { t.snapshots = {{2, "x"}, {4, "y"}}; }, "runtime_missing"},
             {"no identity", [](auto& t) { t.snapshots[1] = {4, "baseline"}; }, "identity_missing"},
             {"runtime unreadable", [](auto& t) { t.snapshots[0].text = "{"; }, "runtime_invalid"},
             {"identity unreadable", [](auto& t) { t.snapshots[1].text = "not protected"; }, "identity_invalid"},
             {"runtime of another device", runtime([](auto& r) { r.deviceInstanceId = "ROOT\\DISPLAY\\0002"; }), "runtime_instance"},
             {"reclaim present", [](auto& t) { t.snapshots.push_back({3, "reclaim"}); }, "reclaim_present"},
             {"runtime starting", runtime([](auto& r) { r.phase = "starting"; }), "runtime_not_stable"},
             {"runtime changing without a resize", runtime([](auto& r) { r.phase = "changing"; }), "settled_shape"},
             {"runtime of another generation", runtime([](auto& r) { r.generation = 4; }), "launch_runtime"},
             {"owner of another lease",
              [](auto& t) { t.snapshots[1].text = protectNativeDisplayIdentity(testing::ownerRecord(0x6000000000000007ULL)); },
              "launch_identity"},
             {"a lease moved without a receipt",
              [](auto& t) {
                  t.profile.phase = NativeStreamProfilePhase::active;
                  // The current lease now differs from the launch's entry lease, so the profile is
                  // no longer in its launch state and needs a receipt.
                  t.profile.current.generation = 4;
              },
              "viewport_missing"},
             {"an unreadable receipt", [](auto& t) {
                  t.profile.phase = NativeStreamProfilePhase::active;
                  t.profile.current.generation = 4;
                  // Kind 2 is the viewport receipt. The text is present but not a receipt, so the
                  // refusal moves from missing to invalid.
                  t.snapshots.push_back({2, "{}"});
              },
              "viewport_invalid"},
         }) {
        SCOPED_TRACE(c.name);
        // Restores the good state, as the case before has changed the fixture's own members.
        SetUp();
        c.change(*this);
        EXPECT_EQ(reasonOf(), c.reason);
    }
}

TEST_F(ExpiredConsoleEvaluationTest, PrivateSnapshotsAreReadThenEvaluated) {
    // Builds a journal access whose read gives a fixed text; an empty optional stands for a
    // journal that does not exist.
    const auto accessOf = [](std::optional<std::string> text) {
        NativeRuntimeJournalAccess access;
        access.read = [text] { return text; };
        return access;
    };
    std::vector<std::pair<std::int32_t, NativeRuntimeJournalAccess>> accesses = {
        {kPrivateRuntime, accessOf(testing::stableRuntime())}, {kPrivateIdentity, accessOf(identity)},
        {kPrivateViewportReceipt, accessOf(std::nullopt)}};
    std::string reason;
    const auto state = expiredConsolePrivateSnapshots(profile, launch, accesses, &reason);
    ASSERT_TRUE(state.has_value()) << reason;
    // Success is reported as the word ok, unlike the evaluation itself, which leaves the reason
    // empty.
    EXPECT_EQ(reason, "ok");
    EXPECT_EQ(state->privateDisplays, (std::array<std::uint64_t, 2>{0x1111, 0x2222}));
    // Three journals were offered and the absent receipt gives no snapshot, so two remain. Absence
    // is not an error for this kind.
    EXPECT_EQ(state->snapshots.size(), 2u);

    NativeRuntimeJournalAccess broken;
    // A read that throws is different from an absent journal: it refuses with the runtime's
    // reason, and the exception does not reach the caller.
    broken.read = []() -> std::optional<std::string> { throw std::runtime_error("native_display_journal_unreadable"); };
    accesses[0].second = broken;
    // The evaluation fills only an empty reason, so the ok from the first call is removed before
    // the string is used again.
    reason.clear();
    EXPECT_FALSE(expiredConsolePrivateSnapshots(profile, launch, accesses, &reason).has_value());
    EXPECT_EQ(reason, "runtime_invalid");
}

TEST_F(ExpiredConsoleEvaluationTest, AProofNeedsACompletedRecordOfThisProfile) {
    NativeStreamRetirementObservation observation;
    observation.scope = profile.scope;  // the profile's own logon: only a proof allows it
    observation.scope.session = 3;
    observation.scope.tick = 9000;
    observation.console = testing::qemuConsoleBinding();
    observation.topology = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    const std::string launchText = nativeStreamLaunchJson(launch);
    NativeStreamExpiredConsoleRecord record = testing::expiredRecord();
    // The record names the profile, the launch and the restored topology by digest. All three have
    // to be computed from the very objects handed to the check, and the phase has to be completed.
    record.profileSha256 = sha256Hex(nativeStreamProfileJson(profile));
    record.launchSha256 = sha256Hex(launchText);
    record.restoredSha256 = topologyFingerprintSha256(observation.topology);
    record.phase = "completed";
    const std::string completed = nativeStreamExpiredConsoleJson(record);
    const auto proof = verifyExpiredConsoleProof(profile, observation, launchText, completed);
    ASSERT_TRUE(proof.has_value());
    // The proof is tied to the exact record text, so the same record written with another phase
    // would have another digest.
    EXPECT_EQ(proof->expiredConsoleSha256, sha256Hex(completed));
    EXPECT_EQ(proof->geometry, observationGeometry(observation));

    record.phase = "prepared";
    EXPECT_FALSE(verifyExpiredConsoleProof(profile, observation, launchText, nativeStreamExpiredConsoleJson(record)));
    // The phase is put back first, so that the wrong topology digest is the one remaining reason
    // for the second failure.
    record.phase = "completed";
    record.restoredSha256 = std::string(64, '3');
    EXPECT_FALSE(verifyExpiredConsoleProof(profile, observation, launchText, nativeStreamExpiredConsoleJson(record)));
}

}  // namespace
}  // namespace host
