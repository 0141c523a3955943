/*
 * Runs the authority check against a proof that keeps all its rules, then spoils one thing at a
 * time and looks for a refusal. SetUp builds a request, a matching proof and the three callbacks
 * the check is given. The callbacks read the fixture's members when they are called, so a test
 * changes proof, now or unchanged and then calls ask(). The token lives in the fixture and carries
 * over from one ask() to the next, which is how the reservation rule is tested.
 */
#include "display/recovery/expired/expired_authority_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/journals/owner_identity.h"
#include "display/recovery/expired/expired_console_evaluation.h"
#include "display/recovery/recovery_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using ExpiredAuthorityCheckState = NativeStreamProcessState;
using Presence = NativeStreamExpiredConsolePresence;

// Must stay above 3001: the age cases subtract that much from it in unsigned arithmetic, and a
// smaller value would wrap.
constexpr std::uint64_t kNow = 90000;

// A restore at its validate stage: the launch's processes gone, the executor's alive, and the
// launch's lease with its two displays absent.
class ExpiredAuthorityCheckTest : public LinuxRootTest {
public:
    // ProofRules calls this again before each case, so members are assigned whole and never
    // appended to. A second call leaves request.previous, now, unchanged and token as they were.
    void SetUp() override {
        request.launch = testing::launchReceipt();
        // The profile names its launch by the digest of the launch's JSON, so the launch has to be
        // filled in first.
        request.profile = testing::preparedProfile(sha256Hex(nativeStreamLaunchJson(request.launch)));
        const std::vector<NativeStreamExpiredConsolePrivateSnapshot> snapshots = {
            {kPrivateRuntime, testing::stableRuntime()},
            {kPrivateIdentity, protectNativeDisplayIdentity(testing::ownerRecord(request.launch.lease))}};
        // Derived from the same profile and launch as the request, so the leases and displays the
        // check looks for are the ones the proof lists below.
        const auto ledger = deriveExpiredConsoleLedger(request.profile, request.launch, snapshots);
        ASSERT_TRUE(ledger.has_value());
        request.ledger = *ledger;
        request.record = testing::expiredRecord();
        request.executor = request.record.executor;
        request.stage = NativeStreamExpiredConsoleStage::validate;

        // Copied from the request, so that the proof answers exactly this record, executor,
        // session and logon.
        proof.operation = request.record.operation;
        proof.profileSha256 = request.record.profileSha256;
        proof.launchSha256 = request.record.launchSha256;
        // The request holds no reservation to compare with; the first accepted proof supplies it.
        proof.reservation = std::string(64, '2');
        proof.executor = request.executor;
        proof.session = request.profile.session;
        proof.logon = request.profile.scope.logon;
        // 100 ms old, well inside the 3000 ms that a proof stays fresh.
        proof.tick = kNow - 100;
        // The cases below reach these entries by index: 0 and 1 are the launch's service and
        // worker, 2 and 3 the executor's. Keep the order.
        proof.processes = {{request.launch.service, ExpiredAuthorityCheckState::gone}, {request.launch.worker, ExpiredAuthorityCheckState::gone},
                           {request.executor.service, ExpiredAuthorityCheckState::running}, {request.executor.worker, ExpiredAuthorityCheckState::running}};
        proof.leases = {{request.launch.lease, Presence::absent, 0, 0}};
        proof.displays = {{request.launch.lease, 0x1111, Presence::absent}, {request.launch.lease, 0x2222, Presence::absent}};

        // Returns a copy of the proof as it stands at the call, so a change made after SetUp still
        // reaches the check.
        access.authority = [this](const NativeStreamExpiredConsoleAuthorityRequest&)
            -> std::optional<NativeStreamExpiredConsoleAuthorityProof> { return proof; };
        access.now = [this] { return now; };
        access.journalsUnchanged = [this] { return unchanged; };
    }
    bool ask() { return requestExpiredConsoleAuthority(access, request, token); }

    NativeStreamExpiredConsoleAuthorityRequest request;
    NativeStreamExpiredConsoleAuthorityProof proof;
    ExpiredAuthorityAccess access;
    std::uint64_t now = kNow;
    bool unchanged = true;
    std::string token;
};

TEST_F(ExpiredAuthorityCheckTest, TheFirstProofFixesTheReservationForEveryLaterStage) {
    ASSERT_TRUE(ask());
    EXPECT_EQ(token, proof.reservation);
    // A well-formed but different reservation: everything else still passes, so the refusal comes
    // from the token alone. The refused proof must not overwrite the token either.
    proof.reservation = std::string(64, '3');
    EXPECT_FALSE(ask()) << "a changed reservation";
    EXPECT_EQ(token, std::string(64, '2'));
}

TEST_F(ExpiredAuthorityCheckTest, ProofRules) {
    struct Case {
        const char* name;
        std::function<void(ExpiredAuthorityCheckTest&)> change;
        bool accepted;
    };
    // The first two cases pin the limit: at 90000 a tick of 87000 is exactly 3000 ms old and
    // passes, while 86999 is refused.
    for (const Case& c : std::initializer_list<Case>{
             {"3000 ms old", [](auto& t) { t.proof.tick = kNow - 3000; }, true},
             {"3001 ms old", [](auto& t) { t.proof.tick = kNow - 3001; }, false},
             {"a tick later than now", [](auto& t) { t.proof.tick = kNow + 1; }, false},
             {"the launch's service alive", [](auto& t) { t.proof.processes[0].state = ExpiredAuthorityCheckState::running; }, false},
             {"the executor's worker unknown", [](auto& t) { t.proof.processes[3].state = ExpiredAuthorityCheckState::unknown; }, false},
             {"the launch's worker not listed", [](auto& t) { t.proof.processes.erase(t.proof.processes.begin() + 1); },
              false},
             {"a lease with one temporary display", [](auto& t) { t.proof.leases[0].temporaryDisplays = 1; }, false},
             {"a lease with a pending departure", [](auto& t) { t.proof.leases[0].pendingDepartures = 1; }, false},
             {"a display present", [](auto& t) { t.proof.displays[1].state = Presence::present; }, false},
             {"a display missing", [](auto& t) { t.proof.displays.pop_back(); }, false},
             {"another executor", [](auto& t) { t.proof.executor.worker = {802, 5}; }, false},
             {"another record", [](auto& t) { t.proof.operation = std::string(64, '8'); }, false},
             {"another logon", [](auto& t) { t.proof.logon = std::string(64, 'e'); }, false},
             {"the journals changed", [](auto& t) { t.unchanged = false; }, false},
             {"no proof", [](auto& t) {
                  // An empty answer counts as a refusal, not an error. The next SetUp puts the
                  // usual callback back.
                  t.access.authority = [](const NativeStreamExpiredConsoleAuthorityRequest&) {
                      return std::optional<NativeStreamExpiredConsoleAuthorityProof>();
                  };
              },
              false},
             {"a handoff whose earlier worker is gone",
              [](auto& t) {
                  // The earlier executor shares its service with the present one, so only its
                  // worker needs a further entry, the fifth.
                  t.request.previous = NativeStreamExpiredConsoleExecutor{t.request.executor.service, {803, 6}};
                  t.proof.processes.push_back({{803, 6}, ExpiredAuthorityCheckState::gone});
              },
              true},
             {"a handoff whose earlier worker is alive",
              [](auto& t) {
                  t.request.previous = NativeStreamExpiredConsoleExecutor{t.request.executor.service, {803, 6}};
                  t.proof.processes.push_back({{803, 6}, ExpiredAuthorityCheckState::running});
              },
              false},
         }) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case's changes to the proof and callbacks. The handoff cases stand
        // last because request.previous outlives this call.
        SetUp();
        now = kNow;
        unchanged = true;
        // A token left by an accepted case would fail the emptiness test of the next refused one.
        token.clear();
        c.change(*this);
        EXPECT_EQ(ask(), c.accepted);
        EXPECT_EQ(token.empty(), !c.accepted) << "only an accepted proof fixes the token";
    }
}

}  // namespace
}  // namespace host
