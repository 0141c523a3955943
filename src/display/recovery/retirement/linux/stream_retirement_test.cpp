/*
 * Runs stream-profile retirement and the expired-console reservation against real journal files in
 * a private folder, with a native display service over a simulated driver. The fixture starts in a
 * state where retirement succeeds, and the table tests then break one condition per case and look
 * at the reason in the trace and at the files. Process states, the clock, the scope check and the
 * driver's presence are read through callbacks at call time, so a test can change them between two
 * calls. Two derived fixtures start from a retirement left unfinished after its marker was
 * flipped, and from a profile waiting for its expired-console restore.
 */
#include "display/recovery/retirement/stream_retirement.h"

#include <gtest/gtest.h>

#include <map>

#include "display/journals/journal_values.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/recovery_testing.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/expired/expired_console_proof.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/recovery_trace.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/virtual/driver/control_client.h"
#include "display/virtual/driver/linux/simulated_control_driver.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using StreamRetirementState = NativeStreamProcessState;
using virtual_display::driver::ControlTransport;

// Tick stamped on the observation. The service's clock is set relative to it: kTaken + 100 counts
// as fresh, kTaken + 3001 as too old.
constexpr std::uint64_t kTaken = 50000;
// The executor's service and worker. They must differ from the launch's processes, because
// canRetire refuses an executor that is one of them.
constexpr NativeStreamProcessIdentity kService{700, 0x01d0000000000007ULL};
constexpr NativeStreamProcessIdentity kWorker{701, 0x01d0000000000008ULL};
// The lease the fake generator hands out. It has to differ from the archived owner's lease and
// from the launch's, or canRetire refuses with "owner_unlinked".
constexpr std::uint64_t kReplacement = 0x6000000000000abcULL;

// Holds no state of its own: every call goes to the simulated driver, so a transport opened later
// sees the same driver as an earlier one.
class SimulatedTransport final : public ControlTransport {
public:
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        return virtual_display::driver::simulatedDriverCall(ioctl, input, inputSize, output, outputSize, bytesReturned,
                                                            windowsError);
    }
};

// A private folder holding a stream profile whose service and worker died, a native display
// service over it and the simulated driver.
class StreamRetirementTest : public testing::PrivateFolderTest {
public:
    void SetUp() override {
        PrivateFolderTest::SetUp();
        // The trace is process-wide, so a reason left by an earlier test would otherwise be read
        // as this test's result.
        nativeRecoveryTrace().clear();
        config = R"({"deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
        driverPresent = scopeAccepted = true;
        randomStatus = 0;
        states.clear();
        // The profile is built from the hash of this text, so the same string has to go to the
        // launch file; writing a different text would break the link between the two.
        const std::string launchText = nativeStreamLaunchJson(testing::launchReceipt());
        profile = testing::preparedProfile(sha256Hex(launchText));
        put("native-stream-profile.json", nativeStreamProfileJson(profile));
        put("native-stream-launch.json", launchText);
        put("native-display-runtime.json", testing::stableRuntime());
        put("native-display.dpapi", protectNativeDisplayIdentity(testing::ownerRecord(0x6000000000000000ULL)));
        // Plain text instead of a baseline record: retirement is expected to succeed with it in
        // place.
        put("native-display-baseline.json", "baseline as it was");

        observation.scope.session = 3;
        // Differs from the profile's logon, which is 64 times 'c', so by default no
        // expired-console proof is needed.
        observation.scope.logon = std::string(64, 'd');
        observation.scope.tick = kTaken;
        observation.scope.foreign = {testing::consoleForeignEntry()};
        observation.console = testing::qemuConsoleBinding();
        observation.topology = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;

        // 100 and 200 are the processes that died with the profile; the executor's two are
        // running. Retirement needs exactly this split.
        alive = {{100, StreamRetirementState::gone}, {200, StreamRetirementState::gone}, {kService.processId, StreamRetirementState::running},
                 {kWorker.processId, StreamRetirementState::running}};
        // Looks the state up on each call, so changing the map takes effect at once. A process id
        // that is not in the map is unknown, which counts neither as gone nor as running.
        processState = [this](const NativeStreamProcessIdentity& p) {
            const auto it = alive.find(p.processId);
            return it == alive.end() ? StreamRetirementState::unknown : it->second;
        };
        scopeCheck = [this](const NativeRecoveryScope&) { return scopeAccepted; };

        recovery.privateFolder = privateFolder();
        recovery.trusted = testing::kTrustAll;
        recovery.self = [] { return kService; };
        // A copy: a test that later replaces processState, as the "no process probe" case does,
        // leaves this probe as it was.
        recovery.probe = processState;
        recovery.freshLease = [this] {
            // The status is reported by exception, so a failing generator never yields a lease.
            if (randomStatus != 0) throw WindowsOperationError("Create fresh display lease", randomStatus);
            return kReplacement;
        };

        tick = [] { return kTaken + 100; };
        NativeDisplayServiceAccess a;
        // Calls the member through this rather than copying it, so a test can set a new tick after
        // the service has been built.
        a.tick = [this] { return tick(); };
        a.processId = kService.processId;
        a.readConfig = [this] { return config.empty() ? Json() : parseControlJson(config); };
        // A null transport is how the service learns that there is no driver.
        a.openTransport = [this](const std::string&) -> std::unique_ptr<ControlTransport> {
            if (!driverPresent) return nullptr;
            return std::make_unique<SimulatedTransport>();
        };
        a.runtimeFile = nativeRuntimeFileAccess((folder / "native-display-runtime.json").u16string(), testing::kTrustAll);
        // Keeps every state text the service publishes, in order, so a test can look at the last
        // one.
        a.writeState = [this](const std::string& text, bool) {
            states.push_back(text);
            return true;
        };
        // emplace destroys an earlier service first, which lets the table tests call SetUp again
        // for each case.
        service.emplace(std::move(a));
    }

    // Passes the current members on each call, so a changed config, observation or callback
    // applies to the next call without a new service.
    bool retire() {
        return retireStreamProfile(*service, recovery, profile, kWorker, observation, processState, scopeCheck);
    }
    std::string retirementSlot() const { return nativeRecoveryTrace().slotText(kRecoveryRetirement); }
    // recoveryViewLocked is called with the service's mutex held; the string is returned by value,
    // so it can be used after the lock is released.
    std::string reservation() {
        std::lock_guard<std::mutex> lock(service->mutex());
        return service->recoveryViewLocked().reservation;
    }

    ScopedLinuxRoot linuxRoot;
    std::function<std::uint64_t()> tick;
    NativeStreamProfileRecord profile;
    NativeStreamRetirementObservation observation;
    std::map<std::uint32_t, StreamRetirementState> alive;
    std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)> processState;
    std::function<bool(const NativeRecoveryScope&)> scopeCheck;
    bool scopeAccepted = true;
    StreamRecoveryAccess recovery;
    std::uint32_t randomStatus = 0;
    std::string config;
    bool driverPresent = true;
    std::vector<std::string> states;
    std::optional<NativeDisplayService> service;
};

// Walks the whole route: retire, two completions that must be refused, then one that succeeds
// after the worker has gone.
TEST_F(StreamRetirementTest, RetiresThenCompletesOnceTheWorkerIsGone) {
    ASSERT_TRUE(retire()) << retirementSlot();
    EXPECT_EQ(retirementSlot(), "ok");
    EXPECT_EQ(contents("native-stream-profile.json"), std::nullopt);
    EXPECT_EQ(contents("native-stream-launch.json"), std::nullopt);
    const NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(*contents("native-display-runtime.json"));
    EXPECT_EQ(runtime.phase, "stopped");
    // The record's generation is the runtime's plus one, so a runtime archived at 3 is stopped at
    // 4.
    EXPECT_EQ(runtime.generation, 4u) << "the archived generation + 1";
    EXPECT_EQ(unprotectNativeDisplayIdentity(*contents("native-display.dpapi")).owner.ownerLease(), kReplacement);
    EXPECT_EQ(reservation(), profile.stream) << "held for the profile until the completion";
    ASSERT_FALSE(states.empty());
    EXPECT_NE(states.back().find("\"leaseActive\":false"), std::string::npos);
    EXPECT_EQ(parseNativeStreamRetirement(*contents("native-stream-retirement.json")).phase, "retired");

    // Completion needs both the caller's word that the worker exited and a probe that says it is
    // gone. Each of these two calls lacks one of them or both, and the reservation has to survive
    // them.
    EXPECT_FALSE(completeStreamProfileRetirement(*service, recovery, profile, false)) << "the worker did not exit";
    EXPECT_FALSE(completeStreamProfileRetirement(*service, recovery, profile, true)) << "the worker still runs";
    EXPECT_EQ(reservation(), profile.stream);
    alive[kWorker.processId] = StreamRetirementState::gone;
    EXPECT_TRUE(completeStreamProfileRetirement(*service, recovery, profile, true));
    EXPECT_EQ(reservation(), "");
}

TEST_F(StreamRetirementTest, AnObservationThatAgesPastItsLimitAfterTheFlipStillRetires) {
    // The worker's observation turns stale the moment the marker reads "retired".
    tick = [this] {
        // Reads the marker file each time the clock is asked, so the age jumps from 100 to 3001
        // right at the flip, with no hook in the code under test.
        const auto marker = contents("native-stream-retirement.json");
        return marker && parseNativeStreamRetirement(*marker).phase == "retired" ? kTaken + 3001 : kTaken + 100;
    };
    // Works because commit() asks for no further observation after replacing the marker; a check
    // placed after the flip would make this call fail.
    ASSERT_TRUE(retire()) << retirementSlot();
    EXPECT_EQ(retirementSlot(), "ok");
    EXPECT_EQ(reservation(), profile.stream) << "the service took the stopped runtime over";
    EXPECT_EQ(service->failureReason(), "");
    alive[kWorker.processId] = StreamRetirementState::gone;
    EXPECT_TRUE(completeStreamProfileRetirement(*service, recovery, profile, true));
    EXPECT_EQ(reservation(), "");
}

// What a run that flipped the marker and never completed leaves: the retired marker and the
// completed restore of the profile it retired, live, with nothing reserving the display.
class RetiredProfileFinishTest : public StreamRetirementTest {
public:
    // Builds that state by hand, on top of the base fixture's files.
    void SetUp() override {
        StreamRetirementTest::SetUp();
        for (const char* name : {"native-stream-profile.json", "native-stream-launch.json", "native-display-baseline.json"}) {
            std::filesystem::remove(folder / name);
        }
        expired = testing::expiredRecord();
        expired.phase = "completed";
        retired = testing::retiredRecord();
        // The marker names the restore by the hash of its text, so the phase has to be set to
        // "completed" before this line; a later change to the record would break the link.
        retired.expiredConsoleSha256 = sha256Hex(nativeStreamExpiredConsoleJson(expired));
        put("native-stream-expired-console.json", nativeStreamExpiredConsoleJson(expired));
        put("native-stream-retirement.json", nativeStreamRetirementJson(retired));
    }
    // The archive's file name is the SHA-256 of the record's text. The same text therefore finds
    // its own copy again, and a different text under that name is a conflict.
    std::filesystem::path archived() const {
        return std::filesystem::path("native-stream-expired-history") /
               (sha256Hex(nativeStreamExpiredConsoleJson(expired)) + ".json");
    }
    // Three answers: true when the restore was archived, false when that was tried and refused,
    // and no value when there is nothing for this retirement to finish.
    std::optional<bool> finish() { return finishRetiredProfile(*service, recovery); }

    NativeStreamExpiredConsoleRecord expired;
    NativeStreamRetirementRecord retired;
};

TEST_F(RetiredProfileFinishTest, TheCompletedRestoreGoesToItsArchiveAndTheTraceSaysSo) {
    const std::string text = nativeStreamExpiredConsoleJson(expired);
    EXPECT_EQ(finish(), std::optional<bool>(true));
    EXPECT_EQ(contents("native-stream-expired-console.json"), std::nullopt);
    // The archived copy is the live record byte for byte, as its name is the hash of that text.
    EXPECT_EQ(contents(archived()), text);
    EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryPath), "expired_retirement");
    EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryRetirement), "ok");
    EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryWorker), "succeeded");
    EXPECT_EQ(contents("native-stream-retirement.json"), nativeStreamRetirementJson(retired)) << "the marker stays";
    // Emptied so that the "none" read below shows that the second call recorded nothing.
    nativeRecoveryTrace().clear();
    EXPECT_EQ(finish(), std::nullopt) << "nothing left to finish";
    EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryWorker), "none");
}

// The cases without a value must leave the trace untouched as well as the record; the one that
// holds false is a real attempt that failed.
TEST_F(RetiredProfileFinishTest, LeavesWhatIsNotThisRetirementsToFinish) {
    struct Case {
        const char* name;
        std::function<void(RetiredProfileFinishTest&)> change;
        std::optional<bool> result;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no marker", [](auto& t) { std::filesystem::remove(t.folder / "native-stream-retirement.json"); }, std::nullopt},
             {"a prepared marker",
              [](auto& t) {
                  NativeStreamRetirementRecord prepared = t.retired;
                  prepared.phase = "prepared";
                  t.put("native-stream-retirement.json", nativeStreamRetirementJson(prepared));
              },
              std::nullopt},
             {"a restore still prepared",
              [](auto& t) {
                  NativeStreamExpiredConsoleRecord prepared = t.expired;
                  prepared.phase = "prepared";
                  t.put("native-stream-expired-console.json", nativeStreamExpiredConsoleJson(prepared));
              },
              std::nullopt},
             {"another profile's restore",
              [](auto& t) {
                  // Only the profile hash changes, so the record is well-formed and completed but
                  // belongs to a different profile than the marker.
                  NativeStreamExpiredConsoleRecord other = t.expired;
                  other.profileSha256 = std::string(64, '5');
                  t.put("native-stream-expired-console.json", nativeStreamExpiredConsoleJson(other));
              },
              std::nullopt},
             {"the display still reserved by the run",
              [](auto& t) {
                  std::lock_guard<std::mutex> lock(t.service->mutex());
                  t.service->setReservationLocked("stream-1");
              },
              std::nullopt},
             {"an archived copy that differs", [](auto& t) { t.put(t.archived(), "another text"); }, false},
         }) {
        SCOPED_TRACE(c.name);
        // The test framework has already run SetUp once and runs TearDown after the loop, so
        // calling them in this order keeps them paired while every case starts from fresh files.
        TearDown();
        SetUp();
        c.change(*this);
        // Read after the change, because some cases rewrite or replace the live record themselves.
        const auto before = contents("native-stream-expired-console.json");
        EXPECT_EQ(finish(), c.result);
        EXPECT_EQ(contents("native-stream-expired-console.json"), before) << "the live record stays";
        // This asks whether c.result holds a value, not whether it is true: the last case holds
        // false and so expects "complete_rejected", while the empty ones expect "none".
        EXPECT_EQ(nativeRecoveryTrace().slotText(kRecoveryWorker), c.result ? "complete_rejected" : "none");
    }
}

// Each case starts from the state that retires successfully and breaks one condition, so the code
// in the trace can be put down to that change alone.
TEST_F(StreamRetirementTest, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(StreamRetirementTest&)> change;
        const char* code;
    };
    // Several codes are those canRetire gives: "identity_rejected" when the owner check says no,
    // "leases_present" when the driver still shows something. Setting the logon to 64 times 'c'
    // makes it the profile's own, and then a missing proof gives "expired_console_proof".
    for (const Case& c : std::initializer_list<Case>{
             {"mode off", [](auto& t) { t.config = R"({"enabled":false,"deviceInstanceId":"ROOT\\DISPLAY\\0001"})"; },
              "not_selected"},
             {"no config", [](auto& t) { t.config.clear(); }, "not_selected"},
             {"reserved for another stream",
              [](auto& t) {
                  std::lock_guard<std::mutex> lock(t.service->mutex());
                  t.service->setReservationLocked("stream-2");
              },
              "reservation_conflict"},
             {"reserved by an expired-console authority of another worker",
              [](auto& t) {
                  std::lock_guard<std::mutex> lock(t.service->mutex());
                  t.service->setReservationLocked("stream-1");
                  // The authority names worker 702 while the retirement runs for worker 701, so a
                  // reservation under "stream-1" does not help.
                  t.service->setExpiredConsoleAuthorityLocked({true, kService, {702, 1}, std::string(64, 'a')});
              },
              "reservation_conflict"},
             {"no process probe", [](auto& t) { t.processState = nullptr; }, "failed"},
             {"another device", [](auto& t) { t.config = R"({"deviceInstanceId":"ROOT\\DISPLAY\\0002"})"; },
              "instance_mismatch"},
             {"no driver", [](auto& t) { t.driverPresent = false; }, "transport_unavailable"},
             {"the fresh scope refused", [](auto& t) { t.scopeAccepted = false; }, "identity_rejected"},
             {"same logon without a proof", [](auto& t) { t.observation.scope.logon = std::string(64, 'c'); },
              "expired_console_proof"},
             {"the driver still shows a display",
              [](auto&) {
                  // SetUp does not remove this driver file, so a case placed after this one could
                  // still meet the display.
                  writeMachineFile("virtual-display-driver.json",
                                   R"({"leases":[{"id":"7","timeoutMs":15000,"expiresAt":999999999999,"outputs":[{"id":"4369","width":800,"height":600,"target":0,"slot":0}]}]})",
                                   "test driver");
              },
              "leases_present"},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        EXPECT_FALSE(retire());
        EXPECT_EQ(retirementSlot(), c.code);
        // Only live files are compared. prepare() archives its copies before canRetire runs, so a
        // refusal may leave history files behind.
        EXPECT_EQ(contents("native-stream-profile.json"), nativeStreamProfileJson(profile)) << "nothing removed";
        EXPECT_EQ(parseNativeDisplayRuntime(*contents("native-display-runtime.json")).phase, "stable");
        // An empty reason sets an ordinary refusal apart from the generator failure in the next
        // test, which does mark the service.
        EXPECT_EQ(service->failureReason(), "");
    }
}

// The replacement lease is an input to prepare(), so without one there can be no marker, and the
// last line checks that none was written.
TEST_F(StreamRetirementTest, AFailingGeneratorMarksTheProfileForRecovery) {
    randomStatus = 0xC0000001u;
    EXPECT_FALSE(retire());
    EXPECT_EQ(retirementSlot(), "failed");
    EXPECT_EQ(service->failureReason(), "native_stream_profile_recovery_required");
    EXPECT_EQ(contents("native-stream-retirement.json"), std::nullopt);
}

TEST_F(StreamRetirementTest, ASecondCallOfTheSameExecutorCommitsItsOwnPreparedMarker) {
    // The first attempt wrote its prepared marker, then the owner check refused.
    int ownerChecks = 0;
    // canRetire asks the owner check twice. The two accepted calls cover the first canRetire in
    // prepare(), the marker is written, and the third call, which opens the second canRetire, is
    // refused.
    scopeCheck = [&](const NativeRecoveryScope&) { return ++ownerChecks <= 2; };
    EXPECT_FALSE(retire());
    EXPECT_EQ(parseNativeStreamRetirement(*contents("native-stream-retirement.json")).phase, "prepared");
    // Throws if it is called, which proves that the retry takes the replacement lease from its
    // prepared marker and does not draw a new one.
    recovery.freshLease = []() -> std::uint64_t { throw std::runtime_error("not asked again"); };
    scopeCheck = [](const NativeRecoveryScope&) { return true; };
    ASSERT_TRUE(retire()) << retirementSlot();
    EXPECT_EQ(parseNativeStreamRetirement(*contents("native-stream-retirement.json")).phase, "retired");
}

// With random bytes of zero the result is the bare floor, 0x6000000000000000, so the floor comes
// from the function and not from the generator.
TEST(FreshReplacementLease, SetsTheFloorAndReportsTheGeneratorsStatus) {
    CryptoAccess crypto;
    crypto.genRandom = [](std::span<std::uint8_t> out) {
        for (auto& b : out) b = 0;
        return 0;
    };
    EXPECT_EQ(freshReplacementLease(crypto), 0x6000000000000000ULL);
    // The status is negative as a signed 32-bit value; the cast keeps its bits, so it compares
    // equal to the unsigned code below.
    crypto.genRandom = [](std::span<std::uint8_t>) { return static_cast<std::int32_t>(0xC000000Du); };
    try {
        freshReplacementLease(crypto);
        // Without this the test would pass when nothing is thrown.
        ADD_FAILURE() << "no exception";
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(e.code, 0xC000000Du) << "the status BCryptGenRandom returned";
    }
}

// Uses the same dead profile, but reserves the display for a restore instead of retiring the
// profile.
class ExpiredConsoleReservationTest : public StreamRetirementTest {
public:
    void SetUp() override {
        StreamRetirementTest::SetUp();
        std::filesystem::remove(folder / "native-display-baseline.json");
    }
    bool reserve() {
        return reserveExpiredConsoleRestore(*service, recovery, profile, kWorker, processState, scopeCheck);
    }
    // Returns a copy taken under the mutex, so one view can be compared with a later one.
    NativeDisplayService::RecoveryView view() {
        std::lock_guard<std::mutex> lock(service->mutex());
        return service->recoveryViewLocked();
    }
    // The first record a restore of this profile writes, for the ledger the journals give.
    NativeStreamExpiredConsoleRecord firstRecord() {
        // The hashes come from the files as they are now, so the record matches what the service
        // will read; a test that changes a file has to build the record again.
        const auto launch = parseNativeStreamLaunch(*contents("native-stream-launch.json"));
        const auto state = expiredConsolePrivateSnapshots(profile, launch,
                                                          privateJournalAccesses(privateFolder(), testing::kTrustAll), nullptr);
        EXPECT_TRUE(state.has_value());
        NativeStreamExpiredConsoleRecord record = testing::expiredRecord();
        record.profileSha256 = sha256Hex(*contents("native-stream-profile.json"));
        record.launchSha256 = sha256Hex(*contents("native-stream-launch.json"));
        // EXPECT_TRUE does not stop the function, so the missing case is handled here instead of
        // reading an empty optional.
        record.ledgerSha256 = state ? sha256Hex(expiredConsoleLedgerJson(state->ledger, state->snapshots)) : "";
        record.executor = {kService, kWorker};
        return record;
    }
    std::optional<NativeStreamExpiredConsoleAuthorityProof> authority(const NativeStreamExpiredConsoleRecord& record) {
        return expiredConsoleAuthority(*service, recovery, record, processState, scopeCheck);
    }
};

TEST_F(ExpiredConsoleReservationTest, AReservationBindsTheProofsToItsExecutorUntilItIsAbandoned) {
    ASSERT_TRUE(reserve());
    const auto reserved = view();
    EXPECT_EQ(reserved.reservation, profile.stream);
    EXPECT_TRUE(reserved.authority.pending);
    EXPECT_EQ(reserved.authority.worker, kWorker);
    EXPECT_TRUE(isSha256Hex(reserved.authority.digest));
    EXPECT_NE(states.back().find("\"recoveryRequired\":true"), std::string::npos);
    // The pending reservation blocks even the same worker for the same profile.
    EXPECT_FALSE(reserve()) << "one restore at a time";

    const NativeStreamExpiredConsoleRecord record = firstRecord();
    const auto proof = authority(record);
    ASSERT_TRUE(proof.has_value());
    // The proof carries the digest of the reservation it was given under, which ties it to this
    // one restore.
    EXPECT_EQ(proof->reservation, reserved.authority.digest);
    EXPECT_EQ(proof->operation, record.operation);
    ASSERT_EQ(proof->processes.size(), 4u);
    EXPECT_EQ(proof->processes[0].state, StreamRetirementState::gone);
    EXPECT_EQ(proof->processes[3].state, StreamRetirementState::running);
    ASSERT_EQ(proof->leases.size(), 1u);
    EXPECT_EQ(proof->leases[0].state, NativeStreamExpiredConsolePresence::absent);
    EXPECT_EQ(proof->displays.size(), 2u);
    EXPECT_FALSE(expiredAuthorityProofJson(*proof).empty());

    // Each case changes one field of a record that was just accepted, so a refusal shows that the
    // authority is bound to that field.
    struct Case {
        const char* name;
        std::function<void(NativeStreamExpiredConsoleRecord&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"another executor", [](auto& r) { r.executor.worker = {702, 9}; }},
             {"a second revision with no record written", [](auto& r) { r.revision = 2; }},
             {"another ledger", [](auto& r) { r.ledgerSha256 = std::string(64, '3'); }},
             {"another profile text", [](auto& r) { r.profileSha256 = std::string(64, '3'); }},
         }) {
        SCOPED_TRACE(c.name);
        NativeStreamExpiredConsoleRecord changed = record;
        c.change(changed);
        EXPECT_EQ(authority(changed), std::nullopt);
    }
    // The reservation is still held here; the refusal comes from the process state alone.
    alive[kWorker.processId] = StreamRetirementState::gone;
    EXPECT_EQ(authority(record), std::nullopt) << "the executor's worker has gone";

    // The last argument says whether the worker is known to be finished. With false the
    // reservation has to stay, since the worker could still be changing the display.
    EXPECT_FALSE(abandonExpiredReservation(*service, profile, false)) << "not while the worker may still act";
    EXPECT_EQ(view().reservation, profile.stream);
    EXPECT_TRUE(abandonExpiredReservation(*service, profile, true));
    EXPECT_EQ(view().reservation, "");
    EXPECT_FALSE(view().authority.pending);
    // Running again, so the dead worker can no longer explain the refusal that follows; only the
    // dropped authority can.
    alive[kWorker.processId] = StreamRetirementState::running;
    EXPECT_EQ(authority(record), std::nullopt) << "the authority went with the reservation";
}

// One broken condition per case is enough to refuse, and a refusal must leave both the reservation
// and the authority as they were.
TEST_F(ExpiredConsoleReservationTest, NoReservationWhileAnythingStillActsForTheProfile) {
    struct Case {
        const char* name;
        std::function<void(ExpiredConsoleReservationTest&)> change;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"the display reserved",
              [](auto& t) {
                  std::lock_guard<std::mutex> lock(t.service->mutex());
                  t.service->setReservationLocked("stream-2");
              }},
             {"the launch's worker alive", [](auto& t) { t.alive[200] = StreamRetirementState::running; }},
             {"the restore's worker gone", [](auto& t) { t.alive[kWorker.processId] = StreamRetirementState::gone; }},
             {"the scope refused", [](auto& t) { t.scopeAccepted = false; }},
             {"another device", [](auto& t) { t.config = R"({"deviceInstanceId":"ROOT\\DISPLAY\\0002"})"; }},
             {"a changed profile file", [](auto& t) { t.put("native-stream-profile.json", "{}"); }},
             {"the driver still shows a display",
              [](auto&) {
                  // As in the refusals test, SetUp does not take this file away again.
                  writeMachineFile("virtual-display-driver.json",
                                   R"({"leases":[{"id":"7","timeoutMs":15000,"expiresAt":999999999999,"outputs":[{"id":"4369","width":800,"height":600,"target":0,"slot":0}]}]})",
                                   "test driver");
              }},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.change(*this);
        // Read after the change: the first case sets "stream-2" itself, so comparing with an empty
        // reservation would be wrong there.
        const std::string before = view().reservation;
        EXPECT_FALSE(reserve());
        EXPECT_EQ(view().reservation, before);
        EXPECT_FALSE(view().authority.pending);
    }
}

}  // namespace
}  // namespace host
