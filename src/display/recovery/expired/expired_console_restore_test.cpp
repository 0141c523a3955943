/*
 * Runs the restore, its history chain, its topology checks, the proof exchange and the worker's
 * request handling against real journal files in a private folder and a simulated display. The
 * base fixture keeps the display in `machine`: observations read it and a successful apply
 * replaces it, so a restore can be followed from the switched-off console to the completed record.
 * Its callbacks read fixture fields when they are called, which lets a test set a status, a tick
 * or a refusal after SetUp. Two derived fixtures put the message exchange and the request handler
 * on top of the same state.
 */
#include "display/recovery/expired/expired_console_restore.h"
#include "display/recovery/expired/expired_restore_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/recovery/recovery_testing.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using ExpiredConsoleRestoreState = NativeStreamProcessState;
using Presence = NativeStreamExpiredConsolePresence;
using Stage = NativeStreamExpiredConsoleStage;

// The fixture's clock stands still at this tick. Observations are 50 ms old by default and proofs
// 100 ms old, so a test reaches an age limit by moving observedTick alone.
constexpr std::uint64_t kNow = 90000;
constexpr DisplayConfigLuid kConsoleAdapter{0x1001, 0};
const std::string kOperation(64, '9');
const NativeStreamExpiredConsoleExecutor kExecutor{{300, 0x01d0000000000005ULL}, {301, 0x01d0000000000006ULL}};
// Shares neither process with kExecutor, so a live record under this executor makes a restore a
// handoff, and the proof then has to report both earlier processes as gone.
const NativeStreamExpiredConsoleExecutor kPrevious{{400, 0x01d0000000000007ULL}, {401, 0x01d0000000000008ULL}};

// The console of a QEMU machine after its stream expired: the launch's displays are gone and the
// console path is still switched off. Applying a configuration makes it the machine's.
class ExpiredConsoleRestoreTest : public testing::PrivateFolderTest {
public:
    // Table tests call TearDown and SetUp again for each row, so counters, statuses, recorded
    // stages and callbacks are reset here by hand. A field left out would carry one row's
    // disturbance into the next.
    void SetUp() override {
        PrivateFolderTest::SetUp();
        access = {};
        stages.clear();
        refuseFrom.reset();
        observedTick = kNow - 50;
        validateStatus = applyStatus = 0;
        validations = applies = observations = 0;
        launch = testing::launchReceipt();
        // The profile is bound to the launch by the digest of the launch's exact text, so the
        // receipt has to be built first.
        profile = testing::preparedProfile(sha256Hex(nativeStreamLaunchJson(launch)));
        put("native-stream-launch.json", nativeStreamLaunchJson(launch));
        put("native-stream-profile.json", nativeStreamProfileJson(profile));
        machine = testing::CcdBuilder{}.inactive(kConsoleAdapter, 0, 0).data;

        const auto file = [this](const char* name) { return (folder / name).u16string(); };
        access.expiredConsoleJournal =
            nativeStreamExpiredConsoleFileAccess(file("native-stream-expired-console.json"), testing::kTrustAll);
        access.profileJournal = nativeStreamProfileFileAccess(file("native-stream-profile.json"), testing::kTrustAll);
        access.launchJournal = nativeStreamLaunchFileAccess(file("native-stream-launch.json"), testing::kTrustAll);
        access.historyJournal = [this](const std::string& sha256) {
            return nativeStreamExpiredConsoleHistoryAccess((folder / "native-stream-expired-history").u16string(), sha256,
                                                           testing::kTrustAll);
        };
        // The folder is made up front, so historyFiles() can list it even when a test archives
        // nothing.
        std::filesystem::create_directories(folder / "native-stream-expired-history");
        access.observe = [this] {
            ++observations;
            NativeStreamExpiredConsoleObservation o;
            o.ccd = machine;
            o.scope = {2, std::string(64, 'c'), observedTick, {}};
            // The scope lists the console as a foreign display only while its path is active. With
            // the console switched off the list stays empty; after an apply the next observation
            // gains the entry, in step with the paths.
            for (const DisplayConfigPath& p : compactActiveCcd(machine).paths)
                if (sameLuid(p.targetInfo.adapterId, kConsoleAdapter)) o.scope.foreign.push_back(testing::consoleForeignEntry());
            o.machineUuid = testing::qemuConsoleBinding().machineUuid;
            return o;
        };
        access.adapterIdentity = [](DisplayConfigLuid luid) -> std::optional<NativeConsoleAdapterIdentity> {
            NativeConsoleAdapterIdentity identity = testing::qemuConsoleBinding().adapter;
            if (sameLuid(luid, kConsoleAdapter)) return identity;
            return std::nullopt;
        };
        // Paths of other adapters get a default binding, so only the console's adapter is
        // recognised.
        access.foreignBinding = [](const DisplayConfigPath& path) {
            NativeForeignBinding f;
            if (sameLuid(path.targetInfo.adapterId, kConsoleAdapter)) f = testing::consoleForeignEntry();
            return f;
        };
        access.authority = [this](const NativeStreamExpiredConsoleAuthorityRequest& request)
            -> std::optional<NativeStreamExpiredConsoleAuthorityProof> {
            // The stage is recorded before the refusal is decided, so a refused request counts
            // too. refuseFrom is counted from 1: with 3, the two prepare requests pass, and the
            // first validate request and all after it are refused.
            stages.push_back(request.stage);
            if (refuseFrom && stages.size() >= *refuseFrom) return std::nullopt;
            return proofFor(request);
        };
        access.applyTopology = [this](const NativeCcdData& ccd, std::uint32_t flags) {
            (flags == kConfigureApply ? applies : validations)++;
            // Only an apply that reports 0 changes the machine. A validation leaves it alone, and
            // a failed apply leaves the console switched off, so a later restore starts from the
            // same topology.
            if (flags == kConfigureApply && applyStatus == 0) machine = ccd;
            return flags == kConfigureApply ? applyStatus : validateStatus;
        };
        access.now = [] { return kNow; };
    }

    // What the service vouches for: the launch's processes gone, this run's alive, the ledger's
    // lease and displays absent.
    NativeStreamExpiredConsoleAuthorityProof proofFor(const NativeStreamExpiredConsoleAuthorityRequest& r) const {
        NativeStreamExpiredConsoleAuthorityProof proof;
        proof.operation = r.record.operation;
        proof.profileSha256 = r.record.profileSha256;
        proof.launchSha256 = r.record.launchSha256;
        proof.reservation = std::string(64, '2');
        proof.executor = r.executor;
        proof.session = r.profile.session;
        proof.logon = r.profile.scope.logon;
        proof.tick = kNow - 100;
        proof.processes = {{r.launch.service, ExpiredConsoleRestoreState::gone}, {r.launch.worker, ExpiredConsoleRestoreState::gone},
                           {r.executor.service, ExpiredConsoleRestoreState::running}, {r.executor.worker, ExpiredConsoleRestoreState::running}};
        if (r.previous) {
            proof.processes.push_back({r.previous->worker, ExpiredConsoleRestoreState::gone});
            // A handoff can keep the service and change the worker alone. That service is already
            // listed as running, so adding it as gone would make the proof contradict itself.
            if (!(r.previous->service == r.executor.service)) proof.processes.push_back({r.previous->service, ExpiredConsoleRestoreState::gone});
        }
        // Walks the ledger lease by lease, so a proof names each lease and each of its displays,
        // all of them absent.
        for (const auto& lease : r.ledger.leases) {
            proof.leases.push_back({lease.lease, Presence::absent, 0, 0});
            for (const auto& output : lease.outputs) proof.displays.push_back({lease.lease, output.display, Presence::absent});
        }
        return proof;
    }

    NativeStreamExpiredConsoleRestoreResult restore() { return restoreExpiredConsole(access, kOperation, kExecutor); }

    // Revisions 1 .. n of this restore, alternating between two executors, archived as a chain;
    // the last one is the live record.
    NativeStreamExpiredConsoleRecord storeChain(std::uint32_t n, const NativeStreamExpiredConsoleExecutor& last) {
        const NativeStreamExpiredConsoleExecutor other = last == kPrevious ? kExecutor : kPrevious;
        // Counts back from the last revision, so the live record has the wanted executor: with n =
        // 3 the revisions run last, other, last. The executors alternate because the history
        // refuses a successor that changes neither executor nor phase.
        const auto executorOf = [&](std::uint32_t r) { return (n - r) % 2 == 0 ? last : other; };
        NativeStreamExpiredConsoleRecord record =
            prepareExpiredConsoleRecord(captureExpiredConsoleSnapshot(access), kOperation, executorOf(1));
        for (std::uint32_t r = 2; r <= n; ++r) {
            NativeStreamExpiredConsoleRecord next = record;
            next.executor = executorOf(r);
            // A chain that cannot be built is an error in the test's own setup, so it throws
            // rather than returning a shorter chain.
            if (!advanceExpiredConsoleRecord(access, record, next)) throw std::logic_error("chain");
            record = next;
        }
        // The last revision goes to the live file only. A chain of n therefore leaves n - 1 files
        // in the history folder, and a chain of 1 leaves none.
        put("native-stream-expired-console.json", nativeStreamExpiredConsoleJson(record));
        return record;
    }
    std::size_t historyFiles() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder / "native-stream-expired-history"))
            ++n;
        return n;
    }

    NativeStreamLaunchReceipt launch;
    NativeStreamProfileRecord profile;
    // The simulated display configuration, shared by the observe and applyTopology callbacks.
    NativeCcdData machine;
    NativeStreamExpiredConsoleTransactionAccess access;
    std::uint64_t observedTick = kNow - 50;
    std::vector<Stage> stages;
    // The number of the first authority request to refuse, counted from 1; without a value none is
    // refused.
    std::optional<std::size_t> refuseFrom;
    std::int32_t validateStatus = 0;
    std::int32_t applyStatus = 0;
    int validations = 0;
    int applies = 0;
    int observations = 0;
};

TEST_F(ExpiredConsoleRestoreTest, RestoresTheSuppressedConsoleAndCompletesRevisionTwo) {
    const auto result = restore();
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_TRUE(result.prepared && result.applyAttempted && result.restored && result.completed);
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(validations, 1);
    EXPECT_EQ(applies, 1);
    // A full run asks nine times. Prepare is proved before and after the decision on the stored
    // record; validate and apply are each proved before the topology is read and again before the
    // display call; complete is proved before the topology check, before the completed record is
    // written and at the very end.
    EXPECT_EQ(stages, (std::vector<Stage>{Stage::prepare, Stage::prepare, Stage::validate, Stage::validate,
                                          Stage::apply, Stage::apply, Stage::complete, Stage::complete,
                                          Stage::complete}));

    ASSERT_TRUE(result.record.has_value());
    EXPECT_EQ(result.record->phase, "completed");
    EXPECT_EQ(result.record->revision, 2u);
    const auto live = contents("native-stream-expired-console.json");
    ASSERT_TRUE(live.has_value());
    // The result's record and the live file are compared as text, because record equality would
    // not notice a different phase or revision.
    EXPECT_EQ(*live, nativeStreamExpiredConsoleJson(*result.record));
    // Revision 1 is archived under its own digest.
    const auto first = contents("native-stream-expired-history/" + result.record->previousSha256 + ".json");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(sha256Hex(*first), result.record->previousSha256);
    EXPECT_EQ(parseNativeStreamExpiredConsole(*first).phase, "prepared");

    // The console is back at the origin alone, as the profile found it.
    const NativeCcdData active = compactActiveCcd(machine);
    ASSERT_EQ(active.paths.size(), 1u);
    EXPECT_TRUE(sameLuid(active.paths[0].targetInfo.adapterId, kConsoleAdapter));
}

TEST_F(ExpiredConsoleRestoreTest, ALostFirstAuthorityWritesNothing) {
    // Refusing the very first request stops the run before the record, the archive and the display
    // calls, so the folder and the machine must be left as they were.
    refuseFrom = 1;
    const auto result = restore();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.reason, "native_stream_expired_console_authority_lost");
    EXPECT_EQ(expiredRestoreResultReason(result.reason), "restore_authority_lost");
    EXPECT_FALSE(result.prepared);
    EXPECT_FALSE(contents("native-stream-expired-console.json").has_value());
    EXPECT_EQ(historyFiles(), 0u);
    EXPECT_EQ(validations + applies, 0);
}

TEST_F(ExpiredConsoleRestoreTest, AnAlreadyRestoredConsoleIsNeitherValidatedNorApplied) {
    // An active console path at the origin is what a successful restore leads to. The run still
    // writes and completes its record but has no reason to touch the display.
    machine = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    const auto result = restore();
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(validations, 0);
    EXPECT_EQ(applies, 0);
    EXPECT_FALSE(result.applyAttempted);
    EXPECT_EQ(result.record->phase, "completed");
}

TEST_F(ExpiredConsoleRestoreTest, ARecordAtRevisionThirtyTwoCannotBeHandedOver) {
    // Revision 32 belongs to kPrevious, so a restore by kExecutor would need revision 33. The
    // advance refuses before it archives anything, which is why neither the live text nor the
    // number of history files may change.
    const NativeStreamExpiredConsoleRecord stored = storeChain(32, kPrevious);
    ASSERT_TRUE(verifyExpiredConsoleHistory(access, stored));
    const std::size_t archived = historyFiles();
    const auto result = restore();
    EXPECT_EQ(result.reason, "native_stream_expired_console_history_unacknowledged");
    EXPECT_EQ(expiredRestoreResultReason(result.reason), "restore_history");
    EXPECT_EQ(contents("native-stream-expired-console.json"), nativeStreamExpiredConsoleJson(stored));
    EXPECT_EQ(historyFiles(), archived);
    EXPECT_EQ(validations + applies, 0);
}

TEST_F(ExpiredConsoleRestoreTest, APreparedRecordOfAnEarlierWorkerIsArchivedAndHandedOver) {
    // A chain of one is just a live record without history. Taking it over makes revision 2 under
    // the new executor, and completing that makes revision 3, so both earlier revisions end up
    // archived.
    const NativeStreamExpiredConsoleRecord stored = storeChain(1, kPrevious);
    const std::string storedText = nativeStreamExpiredConsoleJson(stored);
    const auto result = restore();
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(stages.front(), Stage::handoff);
    EXPECT_EQ(result.record->revision, 3u) << "handoff, then completion";
    // Compared on its own because record equality leaves the executor out.
    EXPECT_EQ(result.record->executor, kExecutor);
    EXPECT_EQ(contents("native-stream-expired-history/" + sha256Hex(storedText) + ".json"), storedText);
    EXPECT_TRUE(verifyExpiredConsoleHistory(access, *result.record));
}

TEST_F(ExpiredConsoleRestoreTest, StepFailuresKeepWhatWasDone) {
    struct Case {
        const char* name;
        std::function<void(ExpiredConsoleRestoreTest&)> arrange;
        const char* reason;
        bool prepared;
        bool applyAttempted;
        std::uint32_t win32Error;
    };
    // `prepared` tells whether a row got past the record write. The two display failures and the
    // authority lost at the third request did; the changed console, the stale observation and the
    // foreign record stop before it. Only the refused apply sets applyAttempted, and win32Error
    // keeps the status of the call that failed.
    for (const Case& c : std::initializer_list<Case>{
             {"validate refused", [](auto& t) { t.validateStatus = 87; }, "native_stream_expired_console_validate_failed",
              true, false, 87},
             {"apply refused", [](auto& t) { t.applyStatus = 31; }, "native_stream_expired_console_apply_failed", true,
              true, 31},
             {"authority lost at validate", [](auto& t) { t.refuseFrom = 3; }, "native_stream_expired_console_authority_lost",
              true, false, 0},
             {"a completed record while the console shows the stream",
              [](auto& t) {
                  NativeStreamExpiredConsoleRecord r =
                      prepareExpiredConsoleRecord(captureExpiredConsoleSnapshot(t.access), kOperation, kExecutor);
                  NativeStreamExpiredConsoleRecord done = r;
                  done.phase = "completed";
                  // The advance archives the prepared revision and makes `done` revision 2, so the
                  // stored chain is intact and the switched-off console is the only thing that
                  // contradicts the completed record.
                  ASSERT_TRUE(advanceExpiredConsoleRecord(t.access, r, done));
                  t.put("native-stream-expired-console.json", nativeStreamExpiredConsoleJson(done));
              },
              "native_stream_expired_console_completed_topology_changed", false, false, 0},
             {"a stale observation", [](auto& t) { t.observedTick = kNow - 3001; }, "native_stream_expired_console_unverified",
              false, false, 0},
             {"another profile under the live record",
              [](auto& t) {
                  NativeStreamExpiredConsoleRecord r =
                      prepareExpiredConsoleRecord(captureExpiredConsoleSnapshot(t.access), kOperation, kExecutor);
                  // A changed contextSha256 makes the stored record unequal to the one prepared
                  // from the snapshot, so it is taken for another plan even though it parses.
                  r.contextSha256 = std::string(64, '3');
                  t.put("native-stream-expired-console.json", nativeStreamExpiredConsoleJson(r));
              },
              "native_stream_expired_console_unverified", false, false, 0},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        const auto result = restore();
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.prepared, c.prepared);
        EXPECT_EQ(result.applyAttempted, c.applyAttempted);
        EXPECT_EQ(result.win32Error, c.win32Error);
    }
}

TEST_F(ExpiredConsoleRestoreTest, ARestoreThatFailedAfterItsRecordResumesUnderTheSameExecutor) {
    // The first run writes its prepared record and then fails at the apply, which leaves revision
    // 1 in the live file and the machine unchanged.
    applyStatus = 31;
    ASSERT_EQ(restore().reason, "native_stream_expired_console_apply_failed");
    const auto prepared = contents("native-stream-expired-console.json");
    ASSERT_TRUE(prepared.has_value());
    applyStatus = 0;
    // Clears the stages of the failed run, so front() below shows the first request of the second
    // run.
    stages.clear();
    const auto result = restore();
    ASSERT_TRUE(result.ok) << result.reason;
    // The stored executor is the same, so this is no handoff and no new prepared revision is
    // written. Completion is revision 2 and points to the text the first run left.
    EXPECT_EQ(stages.front(), Stage::prepare);
    EXPECT_EQ(result.record->revision, 2u);
    EXPECT_EQ(result.record->previousSha256, sha256Hex(*prepared));
}

TEST_F(ExpiredConsoleRestoreTest, HistoryRules) {
    const NativeStreamExpiredConsoleRecord first =
        prepareExpiredConsoleRecord(captureExpiredConsoleSnapshot(access), kOperation, kExecutor);
    struct Case {
        const char* name;
        std::function<void(NativeStreamExpiredConsoleRecord&)> change;
        bool advances;
    };
    // The rows share one history folder. The first one archives `first`, and the later ones find
    // that identical copy and accept it, so a refusal comes from the successor and not from the
    // archive.
    for (const Case& c : std::initializer_list<Case>{
             {"a new executor", [](auto& r) { r.executor = kPrevious; }, true},
             {"completion", [](auto& r) { r.phase = "completed"; }, true},
             {"neither executor nor phase", [](auto&) {}, false},
             {"another plan", [](auto& r) { r.planSha256 = std::string(64, '3'); }, false},
         }) {
        SCOPED_TRACE(c.name);
        NativeStreamExpiredConsoleRecord next = first;
        c.change(next);
        EXPECT_EQ(advanceExpiredConsoleRecord(access, first, next), c.advances);
    }
    NativeStreamExpiredConsoleRecord done = first;
    done.phase = "completed";
    ASSERT_TRUE(advanceExpiredConsoleRecord(access, first, done));
    NativeStreamExpiredConsoleRecord reopened = done;
    // The executor changes as well, so the successor does differ from its predecessor; what is
    // refused is the step back from completed to prepared.
    reopened.phase = "prepared";
    reopened.executor = kPrevious;
    EXPECT_FALSE(advanceExpiredConsoleRecord(access, done, reopened)) << "completed is final";
    NativeStreamExpiredConsoleRecord missing = done;
    // The digest is well formed but names no archived revision, so the walk back fails at its
    // first step.
    missing.previousSha256 = std::string(64, '4');
    EXPECT_FALSE(verifyExpiredConsoleHistory(access, missing));
}

// The journals as the snapshot read them, and the console's topology as the checks see it.
TEST_F(ExpiredConsoleRestoreTest, SnapshotRefusals) {
    struct Case {
        const char* name;
        std::function<void(ExpiredConsoleRestoreTest&)> change;
    };
    // Adds a private journal that can be read but has no replace function. The text sits behind a
    // shared pointer owned by the callback, so it outlives the row that set it up.
    const auto listed = [](ExpiredConsoleRestoreTest& t, std::int32_t id, std::optional<std::string> text) {
        auto shared = std::make_shared<std::optional<std::string>>(std::move(text));
        t.access.privateJournals.push_back({id, NativeRuntimeJournalAccess{[shared] { return *shared; }, {}}});
    };
    // Apart from the removed profile, the rows break the list of private journals: an empty text,
    // one over 4096 bytes, an identity journal that is absent beside a runtime journal, and an id
    // that appears twice. No text and empty text are different states here, and both are refused.
    for (const Case& c : std::initializer_list<Case>{
             {"no profile", [](auto& t) { std::filesystem::remove(t.folder / "native-stream-profile.json"); }},
             {"an empty private journal",
              [&](auto& t) {
                  listed(t, kPrivateRuntime, std::string("x"));
                  listed(t, kPrivateIdentity, std::string());
              }},
             {"a runtime record over 4096 bytes",
              [&](auto& t) {
                  listed(t, kPrivateRuntime, std::string(4097, 'x'));
                  listed(t, kPrivateIdentity, std::string("x"));
              }},
             {"the identity journal absent",
              [&](auto& t) {
                  listed(t, kPrivateRuntime, std::string("x"));
                  listed(t, kPrivateIdentity, std::nullopt);
              }},
             {"an id listed twice",
              [&](auto& t) {
                  listed(t, kPrivateRuntime, std::string("x"));
                  listed(t, kPrivateRuntime, std::string("x"));
              }},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Fails with a different error if it is reached, so the expected text below also shows
        // that the snapshot refuses before it builds a ledger. It is assigned after SetUp, which
        // clears the access object.
        access.buildLedger = [](const auto&, const auto&, const auto&) -> std::optional<NativeStreamExpiredConsoleLedger> {
            throw std::logic_error("not reached");
        };
        c.change(*this);
        EXPECT_EQ(testing::errorText([&] { captureExpiredConsoleSnapshot(access); }), "native_stream_journal_invalid");
    }
}

TEST_F(ExpiredConsoleRestoreTest, AJournalCreatedOrChangedAfterTheSnapshotCountsAsChanged) {
    // Starts without a text, so the reclaim journal is listed but absent in the snapshot; the test
    // fills it in later through the same pointer.
    auto reclaim = std::make_shared<std::optional<std::string>>();
    access.privateJournals = {{kPrivateRuntime, {[] { return std::optional<std::string>("r"); }, {}}},
                              {kPrivateIdentity, {[] { return std::optional<std::string>("i"); }, {}}},
                              {kPrivateReclaim, {[reclaim] { return *reclaim; }, {}}}};
    // The ledger is tied to the stored profile and launch by their digests and holds the launch's
    // own lease and outputs.
    access.buildLedger = [this](const NativeStreamProfileRecord&, const NativeStreamLaunchReceipt&,
                                const std::vector<NativeStreamExpiredConsolePrivateSnapshot>&) {
        NativeStreamExpiredConsoleLedger ledger;
        ledger.profileSha256 = sha256Hex(nativeStreamProfileJson(profile));
        ledger.launchSha256 = sha256Hex(nativeStreamLaunchJson(launch));
        ledger.current = launch.entry;
        ledger.leases = {{launch.lease, launch.outputs}};
        return std::optional(ledger);
    };
    const NativeStreamExpiredConsoleSnapshot snapshot = captureExpiredConsoleSnapshot(access);
    // An absent journal is remembered by its id, which is how its later creation can be noticed.
    EXPECT_EQ(snapshot.absentPrivateIds, std::vector<std::int32_t>{kPrivateReclaim});
    EXPECT_TRUE(expiredConsoleJournalsUnchanged(access, snapshot));
    *reclaim = "created";
    EXPECT_FALSE(expiredConsoleJournalsUnchanged(access, snapshot));
    *reclaim = std::nullopt;
    // The reclaim journal is absent again at this point, so the extra space alone makes the
    // difference: journals are compared by their bytes, not by what they parse to.
    put("native-stream-profile.json", nativeStreamProfileJson(profile) + " ");
    EXPECT_FALSE(expiredConsoleJournalsUnchanged(access, snapshot));
}

TEST_F(ExpiredConsoleRestoreTest, TopologyRules) {
    struct Case {
        const char* name;
        std::function<void(ExpiredConsoleRestoreTest&)> change;
        const char* error;  // empty: accepted
    };
    // An observation may be 3000 ms old but not 3001, and it may not lie even 1 ms ahead of the
    // clock. The rows with an error text must fail in the topology check itself, since the
    // snapshot before it is taken outside the guarded call.
    for (const Case& c : std::initializer_list<Case>{
             {"the suppressed console", [](auto&) {}, ""},
             {"an observation 3000 ms old", [](auto& t) { t.observedTick = kNow - 3000; }, ""},
             {"an observation 3001 ms old", [](auto& t) { t.observedTick = kNow - 3001; },
              "native_stream_expired_console_unverified"},
             {"an observation from the future", [](auto& t) { t.observedTick = kNow + 1; },
              "native_stream_expired_console_unverified"},
             {"an active path on the virtual display adapter",
              [](auto& t) {
                  t.machine = testing::CcdBuilder{}.inactive(kConsoleAdapter, 0, 0).foreign(2, 0, 0, 800, 600).data;
                  // The old callback is copied before it is replaced, and the new one holds that
                  // copy; calling through the access object would make it call itself.
                  const auto adapter = t.access.adapterIdentity;
                  t.access.adapterIdentity = [adapter](DisplayConfigLuid luid) {
                      // Asked for the console's adapter whatever the argument, so the optional has
                      // a value and can be altered. For LowPart 0x1002 it is then turned into the
                      // virtual display adapter.
                      auto identity = adapter(kConsoleAdapter);
                      if (luid.LowPart == 0x1002) {
                          identity->adapterLuid = luid;
                          identity->instanceId = u"ROOT\\DISPLAY\\0001";
                      }
                      return identity;
                  };
                  const auto observe = t.access.observe;
                  t.access.observe = [observe] {
                      auto o = observe();
                      NativeForeignBinding f = testing::consoleForeignEntry();
                      f.sourceAdapterLow = f.targetAdapterLow = 0x1002;
                      // Replaces the list with an entry for the added path, so the path is
                      // accounted for as a foreign display and the adapter it sits on is what gets
                      // it refused.
                      o.scope.foreign = {f};
                      return o;
                  };
              },
              "native_stream_expired_console_unverified"},
             {"a source mode index naming a target mode",
              [](auto& t) {
                  t.machine = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
                  // The console is otherwise in its restored state, so the wrong mode index alone
                  // causes the error, which is a topology error and not the general unverified
                  // one.
                  t.machine.paths[0].sourceInfo.modeInfoIdx = 1;
              },
              "native_topology_mode_invalid"},
             {"another machine",
              [](auto& t) {
                  const auto observe = t.access.observe;
                  t.access.observe = [observe] {
                      auto o = observe();
                      o.machineUuid = "11111111-2222-3333-4444-555555555555";
                      return o;
                  };
              },
              "native_stream_expired_console_unverified"},
             {"the console path gone",
              [](auto& t) { t.machine = testing::CcdBuilder{}.inactive(kConsoleAdapter, 1, 1).data; },
              "native_stream_expired_console_unverified"},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        const NativeStreamExpiredConsoleSnapshot snapshot = captureExpiredConsoleSnapshot(access);
        const std::string error = testing::errorText([&] {
            // The expectations after this line run only for accepted rows, because a refused one
            // leaves through the exception. The accepted console is not restored yet, and its plan
            // has the one path switched on, although the machine reports it inactive.
            const NativeStreamExpiredConsoleTopology topology = verifyExpiredConsoleTopology(access, snapshot);
            EXPECT_FALSE(topology.restored);
            ASSERT_EQ(topology.plan.paths.size(), 1u);
            EXPECT_TRUE(pathActive(topology.plan.paths[0]));
        });
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ExpiredConsoleRestoreTest, TheRestoredConsoleNeedsNoPlan) {
    machine = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    const NativeStreamExpiredConsoleTopology topology =
        verifyExpiredConsoleTopology(access, captureExpiredConsoleSnapshot(access));
    EXPECT_TRUE(topology.restored);
    // Nothing has to change, so the plan is simply the topology that was observed.
    EXPECT_EQ(topology.plan, topology.observed);

    // Restored but not at the origin: neither the stream's nor the recorded topology.
    machine = testing::CcdBuilder{}.foreign(1, 1920, 0, 1024, 768).data;
    EXPECT_EQ(testing::errorText([&] { verifyExpiredConsoleTopology(access, captureExpiredConsoleSnapshot(access)); }),
              "native_stream_expired_console_unverified");
}

// The worker's exchange over a pipe it shares with nobody: one request, one frame back.
class ExpiredAuthorityExchangeTest : public ExpiredConsoleRestoreTest {
public:
    void SetUp() override {
        ExpiredConsoleRestoreTest::SetUp();
        request = {};
        exchange = {};
        sent.clear();
        reply.reset();
        answerEdit = [](auto&) {};
        mayOperate = serviceRunning = true;
        // The request is built from a real snapshot, so its record, launch, profile and ledger fit
        // together and a test can spoil one part at a time.
        const NativeStreamExpiredConsoleSnapshot snapshot = captureExpiredConsoleSnapshot(access);
        request.record = prepareExpiredConsoleRecord(snapshot, kOperation, kExecutor);
        request.launch = snapshot.launch;
        request.profile = snapshot.profile;
        request.ledger = snapshot.ledger;
        request.executor = kExecutor;
        request.stage = Stage::validate;
        exchange.executor = kExecutor;
        exchange.mayOperate = [this] { return mayOperate; };
        exchange.serviceRunning = [this] { return serviceRunning; };
        // A fixed value in place of randomness makes the nonce predictable: the SHA-256 of these
        // 32 characters followed by the operation.
        exchange.randomHex = [] { return std::string(32, 'a'); };
        exchange.send = [this](const std::string& text) {
            sent.push_back(text);
            return true;
        };
        exchange.receive = [this](std::int64_t timeoutMs) -> std::optional<std::string> {
            EXPECT_EQ(timeoutMs, 3000);
            if (!reply) {
                // The answer takes its nonce and record digest from the text actually sent, so a
                // fault in the request's serialisation would show up as a mismatch here.
                const NativeStreamExpiredAuthorityMessage asked = parseExpiredAuthorityRequest(sent.back());
                NativeStreamExpiredProofMessage answer{asked.nonce, sha256Hex(nativeStreamExpiredConsoleJson(asked.record)),
                                                       proofFor(request)};
                answerEdit(answer);
                return expiredProofMessageJson(answer);
            }
            return reply;
        };
    }
    std::optional<NativeStreamExpiredConsoleAuthorityProof> ask() { return requestExpiredConsoleProof(exchange, request); }

    NativeStreamExpiredConsoleAuthorityRequest request;
    ExpiredAuthorityExchange exchange;
    std::vector<std::string> sent;
    // A raw frame to return in place of the generated answer, for replies that are too long or of
    // another kind.
    std::optional<std::string> reply;
    // Changes the generated answer before it is serialised; it does nothing unless a test sets it.
    std::function<void(NativeStreamExpiredProofMessage&)> answerEdit = [](auto&) {};
    bool mayOperate = true;
    bool serviceRunning = true;
};

TEST_F(ExpiredAuthorityExchangeTest, AMatchingProofIsReturned) {
    const auto proof = ask();
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->operation, kOperation);
    ASSERT_EQ(sent.size(), 1u);
    const NativeStreamExpiredAuthorityMessage asked = parseExpiredAuthorityRequest(sent[0]);
    EXPECT_EQ(asked.nonce, sha256Hex(std::string(32, 'a') + kOperation));
    EXPECT_EQ(asked.stage, Stage::validate);
    EXPECT_TRUE(asked.record == request.record);
}

TEST_F(ExpiredAuthorityExchangeTest, RefusedExchanges) {
    struct Case {
        const char* name;
        std::function<void(ExpiredAuthorityExchangeTest&)> change;
        bool asks;
    };
    // `asks` separates refusals before the request is sent from refusals of the answer. An
    // executor other than the exchange's own, a stopped service or a worker that may not operate
    // must leave `sent` empty; the other rows send one request and reject what comes back.
    for (const Case& c : std::initializer_list<Case>{
             {"the worker may no longer operate", [](auto& t) { t.mayOperate = false; }, false},
             {"the service is gone", [](auto& t) { t.serviceRunning = false; }, false},
             {"another executor", [](auto& t) { t.request.executor = kPrevious; }, false},
             {"another nonce", [](auto& t) { t.answerEdit = [](auto& a) { a.nonce = std::string(64, '1'); }; }, true},
             {"another record",
              [](auto& t) { t.answerEdit = [](auto& a) { a.recordSha256 = std::string(64, '1'); }; }, true},
             {"a proof of another operation",
              [](auto& t) { t.answerEdit = [](auto& a) { a.proof.operation = std::string(64, '1'); }; }, true},
             {"no frame in time", [](auto& t) { t.exchange.receive = [](std::int64_t) { return std::nullopt; }; }, true},
             {"a frame over 32768 bytes", [](auto& t) { t.reply = std::string(32769, ' '); }, true},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        EXPECT_FALSE(ask().has_value());
        EXPECT_EQ(sent.size(), c.asks ? 1u : 0u);
    }
}

TEST_F(ExpiredAuthorityExchangeTest, AnotherMessageInThePlaceOfTheProofEndsTheRestore) {
    reply = std::string(R"({"type":"worker.profile.expired.restore","sessionId":"s"})");
    // A frame that is no proof message throws instead of returning nothing, and inside a restore
    // that exception becomes the unverified result.
    EXPECT_EQ(testing::errorText([&] { ask(); }), "native_stream_journal_invalid");
}

// The worker's handling of the service's restore request, over the same machine.
class ExpiredRestoreRequestTest : public ExpiredConsoleRestoreTest {
public:
    void SetUp() override {
        ExpiredConsoleRestoreTest::SetUp();
        sent.clear();
        retained = 0;
        deadline = 0;
        request = {};
        request.profileJournal = access.profileJournal;
        request.configuredDeviceId = [] { return std::string("ROOT\\DISPLAY\\0001"); };
        request.machineUuid = [] { return std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"); };
        request.workerSession = [] { return std::optional<std::uint32_t>(2); };
        request.mayOperate = [](const NativeStreamProfileRecord&) { return true; };
        request.historyFolderReady = [] { return true; };
        // Counts the calls, so the refusal tests can show that the handler turned the request down
        // before it retained the executor.
        request.retainExecutor = [this] {
            ++retained;
            return kExecutor;
        };
        request.transaction = [this](const NativeStreamProfileRecord&, const NativeStreamExpiredConsoleExecutor& executor,
                                     std::int64_t deadlineMs) {
            EXPECT_EQ(executor, kExecutor);
            deadline = deadlineMs;
            return access;
        };
        request.steadyNow = [] { return std::int64_t{1000}; };
        request.send = [this](const std::string& text) {
            sent.push_back(text);
            return true;
        };
        // Starts as the valid request for the stored profile; the tests then change single members
        // through setMember, which also adds a member that is not there yet.
        message = parseControlJson(expiredRestoreRequestText(profile, kOperation));
    }
    bool serve() { return serveExpiredConsoleRestore(request, message); }
    void setMember(const char* key, Json value) { std::get<JsonObject>(message)[key] = std::move(value); }

    ExpiredRestoreRequestAccess request;
    Json message;
    std::vector<std::string> sent;
    int retained = 0;
    std::int64_t deadline = 0;
};

TEST_F(ExpiredRestoreRequestTest, ARestoredConsoleIsReportedWithTheDigestOfItsCompletedRecord) {
    EXPECT_TRUE(serve());
    // The steady clock is fixed at 1000 ms, so the transaction has to receive 23000 as its
    // deadline.
    EXPECT_EQ(deadline, 1000 + 22000);
    ASSERT_EQ(sent.size(), 1u);
    const auto live = contents("native-stream-expired-console.json");
    ASSERT_TRUE(live.has_value());
    // The whole frame is compared, member order included, and the marker is the digest of the live
    // file as completion left it.
    EXPECT_EQ(sent[0], "{\"type\":\"worker.profile.expired.result\",\"sessionId\":\"stream-1\",\"operation\":\"" +
                           kOperation + "\",\"ok\":true,\"markerSha256\":\"" + sha256Hex(*live) +
                           "\",\"reason\":\"succeeded\"}");
    const ExpiredRestoreVerdict verdict = judgeExpiredRestoreFrame(parseControlJson(sent[0]), "stream-1", kOperation);
    // A success leaves the outcome empty and passes on the marker; the failure test below gets its
    // wire reason in the outcome.
    EXPECT_FALSE(verdict.outcome.has_value());
    EXPECT_EQ(verdict.markerSha256, sha256Hex(*live));
}

TEST_F(ExpiredRestoreRequestTest, AFailedRestoreIsReportedUnderItsWireReasonAndEndsTheWorker) {
    refuseFrom = 1;
    // The handler returns false and yet sends a result, unlike the refusals in the next test,
    // which send nothing.
    EXPECT_FALSE(serve());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "{\"type\":\"worker.profile.expired.result\",\"sessionId\":\"stream-1\",\"operation\":\"" +
                           kOperation + "\",\"ok\":false,\"markerSha256\":\"\",\"reason\":\"restore_authority_lost\"}");
    EXPECT_EQ(judgeExpiredRestoreFrame(parseControlJson(sent[0]), "stream-1", kOperation).outcome, "restore_authority_lost");
}

TEST_F(ExpiredRestoreRequestTest, RequestsTheWorkerCannotVouchForGetNoResult) {
    struct Case {
        const char* name;
        std::function<void(ExpiredRestoreRequestTest&)> change;
    };
    // The rows cover members of the message that disagree with the profile and surroundings of the
    // worker that do. In each of them no frame is sent, no executor is retained and no record is
    // written, so a refused request leaves no trace.
    for (const Case& c : std::initializer_list<Case>{
             {"another profile digest", [](auto& t) { t.setMember("journalSha256", std::string(64, '0')); }},
             {"another stream", [](auto& t) { t.setMember("sessionId", std::string("stream-2")); }},
             {"another profile operation", [](auto& t) { t.setMember("profileOperation", std::string(64, 'c')); }},
             {"another device", [](auto& t) { t.setMember("deviceInstanceId", std::string("ROOT\\DISPLAY\\0002")); }},
             {"an operation that is no digest", [](auto& t) { t.setMember("operation", std::string("9")); }},
             {"another configured device",
              [](auto& t) { t.request.configuredDeviceId = [] { return std::string("ROOT\\DISPLAY\\0002"); }; }},
             {"another machine",
              [](auto& t) { t.request.machineUuid = [] { return std::string("11111111-2222-3333-4444-555555555555"); }; }},
             {"no session", [](auto& t) { t.request.workerSession = [] { return std::optional<std::uint32_t>(); }; }},
             {"the worker may not operate the display",
              [](auto& t) { t.request.mayOperate = [](const NativeStreamProfileRecord&) { return false; }; }},
             {"no history folder", [](auto& t) { t.request.historyFolderReady = [] { return false; }; }},
             {"no profile", [](auto& t) { std::filesystem::remove(t.folder / "native-stream-profile.json"); }},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        EXPECT_FALSE(serve());
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(retained, 0);
        EXPECT_FALSE(contents("native-stream-expired-console.json").has_value());
    }
    TearDown();
    SetUp();
    // Kept out of the table because an unknown member throws from the handler, while the rows
    // above return false.
    setMember("extra", Json(true));
    EXPECT_EQ(testing::errorText([&] { serve(); }), "native_stream_journal_invalid") << "a seventh member";
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace host
