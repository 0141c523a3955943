/*
 * Runs the retirement against files in a scratch private folder, while the process states,
 * observation, owner check, lease check and clock come from fixture fields. SetUp builds a folder
 * that is ready to commit: live journals, their archives and a prepared marker that pins them. A
 * test then changes a field or a file, drives a new journal object over the folder, and checks the
 * reason and the bytes left on disk. Crashes are simulated by a wrapper that lets a set number of
 * writes through and refuses the rest, so a later journal object has only the files to resume
 * from.
 */
#include "display/recovery/retirement/retirement_journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "display/journals/owner_identity.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/recovery_testing.h"
#include "display/topology/ccd/ccd_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::launchReceipt;
using testing::ownerRecord;
using testing::stableRuntime;

using RetirementJournalState = NativeStreamProcessState;

// The tick at which the observation is taken. The default clock reads 100 later; cases that need a
// stale observation use 3001 later.
constexpr std::uint64_t kTaken = 50000;
// The executor named by the fixture's prepared record. Its two process ids are keys of the alive
// map, so a test ends this worker by setting alive[701] to gone.
constexpr NativeStreamProcessIdentity kService{700, 0x01d0000000000007ULL};
constexpr NativeStreamProcessIdentity kWorker{701, 0x01d0000000000008ULL};

#ifndef _WIN32
// The digest the outside tool gives for a file.
std::string outsideSha256(const std::filesystem::path& file) {
    // The quotes keep a path with spaces as one shell argument; the path itself must not contain a
    // single quote.
    const std::string command = "sha256sum '" + file.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char digest[65] = {};
    // sha256sum prints the 64 hex digits before the file name, so the first 64 bytes are the
    // digest. If the tool is missing or prints less, the string comes out shorter and the
    // comparison in the test fails.
    const std::size_t read = std::fread(digest, 1, 64, pipe);
    pclose(pipe);
    return std::string(digest, read);
}
#endif

// An observation the gate accepts for the fixture's record. Its logon is all 'd', unlike the
// launch's: the cases that change it to all 'c' are treated as the same logon and refused.
NativeStreamRetirementObservation newLogonObservation() {
    NativeStreamRetirementObservation o;
    o.scope.session = 3;
    o.scope.logon = std::string(64, 'd');
    o.scope.tick = kTaken;
    o.scope.foreign = {testing::consoleForeignEntry()};
    o.console = testing::qemuConsoleBinding();
    // The record's geometry is the digest of this 1024x768 topology, so a case that swaps in
    // 800x600 afterwards no longer matches the record.
    o.topology = testing::CcdBuilder{}.foreign(1, 0, 0, 1024, 768).data;
    return o;
}

// Counts the writes an Io makes and, once its budget is spent (a negative budget never is),
// drops every further one, as a service that died at that point would.
struct CrashingIo {
    // Held by pointer because the marker, the journals, the removal and the record writer each get
    // their own closure, and all of them must draw on one countdown.
    std::shared_ptr<int> budget;
    std::shared_ptr<int> writes = std::make_shared<int>(0);

    // With a budget of 2, two calls return true and bring it to 0; the third and all later ones
    // return false. With -1 neither test applies and writes are only counted. The closure copies
    // the pointers, so it stays valid after the CrashingIo that made it is gone.
    std::function<bool()> spender() const {
        return [budget = budget, writes = writes] {
            if (*budget == 0) return false;
            if (*budget > 0) --*budget;
            ++*writes;
            return true;
        };
    }
    NativeRuntimeJournalAccess wrap(NativeRuntimeJournalAccess access) const {
        // The capture takes the original replace before the assignment overwrites it; without that
        // copy the wrapper would have nothing to forward to.
        access.replace = [spend = spender(), inner = access.replace](const std::optional<std::string>& expected,
                                                                     const std::string& text) {
            // The budget is spent first, so an exhausted one leaves the file untouched and looks
            // to the caller like a refused write. A write that inner itself refuses has still been
            // counted.
            return spend() && inner(expected, text);
        };
        return access;
    }
    // Reads pass through unchanged, and so does writeHistory: archive copies made through it cost
    // no budget and are not counted.
    NativeStreamRetirementIo wrap(NativeStreamRetirementIo io) const {
        io.marker = wrap(io.marker);
        // Taken by reference so the wrapped access lands in io; a copy would leave the journals
        // writing outside the budget.
        for (auto& journal : io.journals) journal = wrap(journal);
        io.removeJournal = [spend = spender(), remove = io.removeJournal](std::size_t index, const std::string& expected) {
            return spend() && remove(index, expected);
        };
        io.writeRecord = [spend = spender(), record = io.writeRecord](std::string_view operation, std::string_view digest,
                                                                      const std::string& text) {
            return spend() && record(operation, digest, text);
        };
        return io;
    }
};

// The default state is one that commits, so each test can break a single thing and know what
// caused the refusal. Members are public because the case tables change them through a
// RetirementJournalTest reference, which protected access would not allow from a derived test
// class.
class RetirementJournalTest : public testing::PrivateFolderTest {
public:
    // Has to reset every field the tests change, since the table tests call it again for each
    // case. The order matters: the profile carries the launch text's digest, and the record takes
    // its pins from live and its geometry from observation.
    void SetUp() override {
        PrivateFolderTest::SetUp();
        launchText = nativeStreamLaunchJson(launchReceipt());
        profile = testing::preparedProfile(sha256Hex(launchText));
        // Positions follow retiredJournalFileName: 0 is the profile, 3 the protected owner, 5 the
        // baseline. An empty entry means the journal does not exist: the loops write no file and
        // no archive for it, and its pin stays empty.
        live = {nativeStreamProfileJson(profile), launchText, stableRuntime(),
                protectNativeDisplayIdentity(ownerRecord(0x6000000000000000ULL)), "", "baseline as it was"};
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
            if (!live[i].empty()) put(toUtf8(retiredJournalFileName(i)), live[i]);
        }
        observation = newLogonObservation();
        record = preparedRecord(kService, kWorker);
        // Not wrapped in a CrashingIo, so the writes made here never count against a test's
        // budget.
        NativeStreamRetirementIo io = nativeStreamRetirementFileAccess(privateFolder(), testing::kTrustAll);
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
            if (!live[i].empty()) {
                // Archives go under the record's operation, because that is where the gate looks
                // for proof of the pins; without them it answers records_missing.
                ASSERT_TRUE(io.writeHistory(record.operation, i, live[i]));
            }
        }
        ASSERT_TRUE(io.marker.replace(std::nullopt, nativeStreamRetirementJson(record)));

        ownerAccepted = leasesFree = true;
        now = kTaken + 100;
        alive = {{launchReceipt().service.processId, RetirementJournalState::gone}, {launchReceipt().worker.processId, RetirementJournalState::gone},
                 {kService.processId, RetirementJournalState::running}, {kWorker.processId, RetirementJournalState::running}};
        // Looks up the process id alone and ignores the rest of the identity. An id that is not in
        // the map is reported as unknown, not as gone.
        authority.processState = [this](const NativeStreamProcessIdentity& p) {
            const auto it = alive.find(p.processId);
            return it == alive.end() ? RetirementJournalState::unknown : it->second;
        };
        // This and the callbacks below read the fixture when called, so a change made after SetUp,
        // or between two gate checks, is seen. expiredConsoleProof is left unset, which is what
        // the "without proof" cases rely on.
        authority.observation = [this] { return std::optional(observation); };
        authority.owner = [this](const NativeStreamRetirementRecord&) { return ownerAccepted; };
        authority.leases = [this](const std::vector<std::uint64_t>&, const std::vector<std::uint64_t>&) { return leasesFree; };
        authority.now = [this] { return now; };
    }

    // Builds the record that prepare is expected to produce from the same inputs; one test
    // compares the two texts in full. It reads live, profile and observation, so those must be
    // filled in first.
    NativeStreamRetirementRecord preparedRecord(NativeStreamProcessIdentity service, NativeStreamProcessIdentity worker) const {
        NativeStreamRetirementRecord r;
        r.stream = profile.stream;
        r.profileOperation = profile.operation;
        r.deviceInstanceId = profile.deviceInstanceId;
        r.session = profile.session;
        r.operation = std::string(64, 'e');
        r.geometry = observationGeometry(observation);
        r.service = service;
        r.worker = worker;
        r.fresh = observation.scope;
        // The record keeps the scope without its foreign entries, although the observation itself
        // carries one.
        r.fresh.foreign.clear();
        r.console = observation.console;
        // Must differ from the launch's lease, 0x6000000000000000; a record that reuses that one
        // is refused as owner_unlinked.
        r.replacement = 0x6000000000000005ULL;
        // One more than the generation in stableRuntime, so 3 becomes 4. The stopped runtime must
        // carry the same number after the commit.
        r.generation = 4;
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) r.pins[i] = live[i].empty() ? "" : sha256Hex(live[i]);
        return r;
    }

    // Each call acts like a restarted service: a new object with its own budget that knows only
    // what the files say.
    NativeStreamRetirementJournal journal(int budget = -1) {
        CrashingIo crashing{std::make_shared<int>(budget)};
        return NativeStreamRetirementJournal(crashing.wrap(nativeStreamRetirementFileAccess(privateFolder(), testing::kTrustAll)));
    }

    // Relative to the private folder, as contents and put expect.
    std::filesystem::path history(std::size_t index) const {
        return std::filesystem::path("native-stream-history") / record.operation / retiredJournalFileName(index);
    }

    // Compares with the current record, so a test that commits a different one must assign it to
    // record first. Only the phase may differ from the prepared text; any other changed field
    // alters the bytes and fails.
    void expectRetired() {
        NativeStreamRetirementRecord retired = record;
        retired.phase = "retired";
        const std::string text = nativeStreamRetirementJson(retired);
        EXPECT_EQ(contents("native-stream-retirement.json"), text);
        // The archived record is named by the digest of its own text, so it can be found from the
        // marker's content alone.
        EXPECT_EQ(contents(std::filesystem::path("native-stream-history") / "records" / (sha256Hex(text) + ".record.json")), text);
        for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
            SCOPED_TRACE(toUtf8(retiredJournalFileName(i)));
            if (!live[i].empty()) {
                EXPECT_EQ(contents(history(i)), live[i]) << "archived byte for byte";
            }
        }
        // Only these three live files disappear. The owner and the runtime stay in place,
        // rewritten for the replacement lease and the stopped phase.
        for (const char* gone : {"native-stream-profile.json", "native-stream-launch.json", "native-display-baseline.json"}) {
            EXPECT_EQ(contents(gone), std::nullopt) << gone;
        }
        EXPECT_EQ(unprotectNativeDisplayIdentity(*contents("native-display.dpapi")).owner.ownerLease(), record.replacement);
        const NativeDisplayRuntimeRecord runtime = parseNativeDisplayRuntime(*contents("native-display-runtime.json"));
        EXPECT_EQ(runtime.phase, "stopped");
        EXPECT_EQ(runtime.generation, 4u);
    }

    ScopedLinuxRoot linuxRoot;
    std::string launchText;
    NativeStreamProfileRecord profile;
    std::array<std::string, kRetiredJournalCount> live;
    NativeStreamRetirementObservation observation;
    NativeStreamRetirementRecord record;
    std::map<std::uint32_t, RetirementJournalState> alive;
    NativeStreamRetirementAuthority authority;
    bool ownerAccepted = true;
    bool leasesFree = true;
    std::uint64_t now = kTaken + 100;
};

TEST_F(RetirementJournalTest, CommitRetiresAndASecondCommitFindsNothingToDo) {
    NativeStreamRetirementJournal retirement = journal();
    ASSERT_TRUE(retirement.canRetire(record, authority)) << retirement.reason();
    ASSERT_TRUE(retirement.commit(record, authority)) << retirement.reason();
    expectRetired();
    EXPECT_FALSE(journal().commit(record, authority)) << "a retired marker is not prepared any more";
}

TEST_F(RetirementJournalTest, ACrashAfterEveryWriteIsFinishedByTheNextRun) {
    // How many writes an uninterrupted commit makes, measured on a copy of the folder.
    const std::filesystem::path pristine = root / "pristine";
    // Copied before the measuring commit, which uses up the live folder. The copy must lie outside
    // folder, because the loop deletes that on each round.
    std::filesystem::copy(folder, pristine, std::filesystem::copy_options::recursive);
    CrashingIo counting{std::make_shared<int>(-1)};
    NativeStreamRetirementJournal measured(counting.wrap(nativeStreamRetirementFileAccess(privateFolder(), testing::kTrustAll)));
    ASSERT_TRUE(measured.commit(record, authority)) << measured.reason();
    const int writes = *counting.writes;
    // Rebinding the owner, stopping the runtime, removing three journals, archiving the retired
    // record and flipping the marker make seven. The check also keeps the loop below from passing
    // without having run.
    ASSERT_GE(writes, 7);

    // Stops short of writes, because a budget that covers them all would let the commit succeed.
    // With 7 writes, k runs from 1 to 6.
    for (int k = 1; k < writes; ++k) {
        SCOPED_TRACE("crash after write " + std::to_string(k));
        std::filesystem::remove_all(folder);
        std::filesystem::copy(pristine, folder, std::filesystem::copy_options::recursive);
        // The first k writes land and the next is dropped, so the commit has to report failure and
        // leave a partly retired folder behind.
        EXPECT_FALSE(journal(k).commit(record, authority));
        NativeStreamRetirementJournal rerun = journal();
        EXPECT_TRUE(rerun.commit(record, authority)) << rerun.reason();
        expectRetired();
    }
}

TEST_F(RetirementJournalTest, AnObservationThatAgesAfterTheFlipCannotUndoTheCommit) {
    // The clock passes the observation's freshness limit the moment the marker reads "retired".
    authority.now = [this] {
        // The jump is tied to the marker's content rather than to a number of clock reads, so it
        // falls exactly at the flip however often the gate asks. The age goes from 100 to 3001.
        const auto marker = contents("native-stream-retirement.json");
        return marker && parseNativeStreamRetirement(*marker).phase == "retired" ? kTaken + 3001 : kTaken + 100;
    };
    NativeStreamRetirementJournal retirement = journal();
    EXPECT_TRUE(retirement.commit(record, authority)) << retirement.reason();
    // A gate check that ran after the flip and failed would leave its code here, even if commit
    // still returned true.
    EXPECT_EQ(retirement.reason(), "");
    expectRetired();
}

TEST_F(RetirementJournalTest, GateReasons) {
    struct Case {
        const char* name;
        std::function<void(RetirementJournalTest&)> change;
        const char* reason;
    };
    // Most changes touch only one side of a comparison: "console moved" alters the observation
    // while the record keeps its old geometry. Process 200 is the launch's worker and 701 this
    // executor's.
    for (const Case& c : std::initializer_list<Case>{
             {"owner refused", [](auto& t) { t.ownerAccepted = false; }, "identity_rejected"},
             {"launch worker alive", [](auto& t) { t.alive[200] = RetirementJournalState::running; }, "original_process_alive"},
             {"own worker gone", [](auto& t) { t.alive[701] = RetirementJournalState::gone; }, "executor_not_running"},
             {"no observation", [](auto& t) { t.authority.observation = [] { return std::optional<NativeStreamRetirementObservation>(); }; },
              "observation_missing"},
             {"observation 3001 ms old", [](auto& t) { t.now = kTaken + 3001; }, "observation_stale"},
             {"same logon without proof", [](auto& t) { t.observation.scope.logon = std::string(64, 'c'); }, "logon_same"},
             {"console moved", [](auto& t) { t.observation.topology = testing::CcdBuilder{}.foreign(1, 0, 0, 800, 600).data; },
              "observation_changed"},
             {"driver still holds a lease", [](auto& t) { t.leasesFree = false; }, "leases_present"},
             {"replacement is the launch lease", [](auto& t) { t.record.replacement = 0x6000000000000000ULL; }, "owner_unlinked"},
             {"taken-over marker without its predecessor", [](auto& t) { t.record.previousSha256 = std::string(64, '1'); },
              "previous_marker"},
             {"missing authority", [](auto& t) { t.authority.now = nullptr; }, "failed"},
         }) {
        SCOPED_TRACE(c.name);
        // GoogleTest calls these once per test, so they are run by hand to give each case a new
        // folder and default fields. The last SetUp is matched by the framework's own TearDown.
        TearDown();
        SetUp();
        c.change(*this);
        NativeStreamRetirementJournal retirement = journal();
        EXPECT_FALSE(retirement.canRetire(record, authority));
        EXPECT_EQ(retirement.reason(), c.reason);
    }
    // A journal whose archives are gone has nothing to prove the files with.
    TearDown();
    SetUp();
    std::filesystem::remove_all(folder / "native-stream-history");
    NativeStreamRetirementJournal retirement = journal();
    EXPECT_FALSE(retirement.canRetire(record, authority));
    EXPECT_EQ(retirement.reason(), "records_missing");
}

TEST_F(RetirementJournalTest, AChangedLiveFileStopsTheCommitBeforeAnyDeletion) {
    put("native-display-baseline.json", "baseline changed since");
    EXPECT_FALSE(journal().pinsIntact(record));
    EXPECT_FALSE(journal().commit(record, authority));
    // The owner is the first thing a commit rewrites, so finding it unchanged as well shows that
    // the refusal came before any step.
    EXPECT_EQ(contents("native-stream-profile.json"), live[0]);
    EXPECT_EQ(contents("native-display.dpapi"), live[3]);
    // A reclaim record that appears after the preparation is not the retirement's either.
    put("native-display-baseline.json", live[5]);
    put("native-stream-reclaim.json", "late");
    EXPECT_FALSE(journal().pinsIntact(record));
}

TEST_F(RetirementJournalTest, TakeOverReownsAPreparedMarkerOfADeadExecutor) {
    // The marker of an earlier attempt whose worker died; this service stays.
    const NativeStreamRetirementRecord earlier = preparedRecord(kService, {699, 0x01d0000000000009ULL});
    const std::string earlierText = nativeStreamRetirementJson(earlier);
    put("native-stream-retirement.json", earlierText);
    alive[699] = RetirementJournalState::running;
    EXPECT_EQ(journal().takeOver(kService, kWorker, authority), std::nullopt) << "its worker still runs";
    EXPECT_EQ(contents("native-stream-retirement.json"), earlierText);

    alive[699] = RetirementJournalState::gone;
    NativeStreamRetirementJournal retirement = journal();
    const auto taken = retirement.takeOver(kService, kWorker, authority);
    ASSERT_TRUE(taken.has_value()) << retirement.reason();
    // The digest links the new marker to the one it replaced. The gate needs that predecessor in
    // the archive, and a record naming one that is not there is refused as previous_marker.
    EXPECT_EQ(taken->previousSha256, sha256Hex(earlierText));
    EXPECT_EQ(taken->worker, kWorker);
    const std::filesystem::path predecessor =
        folder / "native-stream-history" / "records" / (taken->previousSha256 + ".record.json");
    EXPECT_EQ(contents(std::filesystem::relative(predecessor, folder)), earlierText);
#ifndef _WIN32
    // Checked with a separate tool because the expected digest above comes from sha256Hex itself,
    // and an error in it would cancel out.
    EXPECT_EQ(outsideSha256(predecessor), taken->previousSha256) << "the archived predecessor is named by its sha256sum";
#endif
    EXPECT_EQ(contents("native-stream-retirement.json"), nativeStreamRetirementJson(*taken));
    // expectRetired builds its expected text from record, which must now carry the new worker and
    // the predecessor's digest.
    record = *taken;
    ASSERT_TRUE(journal().commit(record, authority));
    expectRetired();
}

TEST_F(RetirementJournalTest, PrepareArchivesThePinsAndWritesTheMarkerThatCommits) {
    // Leaves only the live journals, so the archives and marker found later must come from
    // prepare.
    std::filesystem::remove_all(folder / "native-stream-history");
    std::filesystem::remove(folder / "native-stream-retirement.json");
    NativeStreamRetirementJournal retirement = journal();
    const auto prepared = retirement.prepare(record.operation, record.replacement, kService, kWorker, authority);
    ASSERT_TRUE(prepared.has_value()) << retirement.reason();
    EXPECT_EQ(prepared->generation, 4u) << "the runtime's generation + 1";
    // Comparing the texts covers every serialized field, including the pins and the geometry.
    EXPECT_EQ(nativeStreamRetirementJson(*prepared), nativeStreamRetirementJson(record));
    EXPECT_EQ(contents("native-stream-retirement.json"), nativeStreamRetirementJson(record));
    for (std::size_t i = 0; i < kRetiredJournalCount; ++i) {
        if (!live[i].empty()) {
            EXPECT_EQ(contents(history(i)), live[i]);
        }
    }
    // Preparing again finds its own marker and archives.
    EXPECT_TRUE(journal().prepare(record.operation, record.replacement, kService, kWorker, authority).has_value());
    ASSERT_TRUE(journal().commit(*prepared, authority));
    expectRetired();
}

TEST_F(RetirementJournalTest, PrepareRefusals) {
    struct Case {
        const char* name;
        std::function<void(RetirementJournalTest&)> change;
        const char* reason;
    };
    // Rewrites only the live profile, from an edited copy. The fixture's profile and the other
    // journals stay as they were, so the edit alone causes the refusal.
    const auto reprofile = [](RetirementJournalTest& t, auto edit) {
        NativeStreamProfileRecord p = t.profile;
        edit(p);
        t.put("native-stream-profile.json", nativeStreamProfileJson(p));
    };
    for (const Case& c : std::initializer_list<Case>{
             {"no runtime", [](auto& t) { std::filesystem::remove(t.folder / "native-display-runtime.json"); }, "records_missing"},
             {"unreadable profile", [](auto& t) { t.put("native-stream-profile.json", "{"); }, "records_invalid"},
             {"restored profile",
              [&](auto& t) { reprofile(t, [](auto& p) {
                  p.phase = NativeStreamProfilePhase::restored;
                  p.stopRequested = true;
              }); }, "profile_restored"},
             {"another launch", [&](auto& t) { reprofile(t, [](auto& p) { p.launchSha256 = std::string(64, '7'); }); },
              "launch_mismatch"},
             {"runtime below the profile's lease",
              [&](auto& t) { reprofile(t, [](auto& p) {
                  p.phase = NativeStreamProfilePhase::active;
                  // The runtime in the fixture is at generation 3, so a profile whose lease says 9
                  // cannot belong to it.
                  p.current.generation = 9;
              }); }, "runtime_mismatch"},
             {"no observation",
              [](auto& t) { t.authority.observation = [] { return std::optional<NativeStreamRetirementObservation>(); }; },
              "observation_missing"},
             {"same logon without a proof", [](auto& t) { t.observation.scope.logon = std::string(64, 'c'); },
              "expired_console_proof"},
             {"observation 3001 ms old", [](auto& t) { t.now = kTaken + 3001; }, "observation_stale"},
             {"a prepared marker of another profile",
              [](auto& t) {
                  NativeStreamRetirementRecord other = t.record;
                  other.profileOperation = std::string(64, '5');
                  t.put("native-stream-retirement.json", nativeStreamRetirementJson(other));
              },
              "marker_conflict"},
             {"an archive copy that differs",
              [](auto& t) { t.put(t.history(5), "another baseline"); }, "archive_failed"},
             {"driver still holds a lease", [](auto& t) { t.leasesFree = false; }, "leases_present"},
         }) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Cleared before the change runs, because two of the cases put back a marker or an archive
        // copy of their own.
        std::filesystem::remove_all(folder / "native-stream-history");
        std::filesystem::remove(folder / "native-stream-retirement.json");
        c.change(*this);
        // Absent in most cases, but the conflict case has a foreign marker here that must survive
        // byte for byte.
        const auto before = contents("native-stream-retirement.json");
        NativeStreamRetirementJournal retirement = journal();
        EXPECT_EQ(retirement.prepare(record.operation, record.replacement, kService, kWorker, authority), std::nullopt);
        EXPECT_EQ(retirement.reason(), c.reason);
        EXPECT_EQ(contents("native-stream-retirement.json"), before) << "no marker written";
        EXPECT_EQ(contents("native-stream-profile.json").has_value(), true) << "nothing removed";
    }
}

TEST_F(RetirementJournalTest, PrepareReplacesOnlyAnArchivedRetiredMarkerOfAnotherProfile) {
    std::filesystem::remove_all(folder / "native-stream-history");
    NativeStreamRetirementRecord other = record;
    other.profileOperation = std::string(64, '5');
    // A different operation keeps the two retirements' archives in separate folders.
    other.operation = std::string(64, '6');
    other.phase = "retired";
    const std::string otherText = nativeStreamRetirementJson(other);
    put("native-stream-retirement.json", otherText);
    // The marker is the only copy of that finished retirement at this point, so replacing it would
    // lose the record.
    EXPECT_EQ(journal().prepare(record.operation, record.replacement, kService, kWorker, authority), std::nullopt)
        << "not archived";
    // Filed under the digest of its exact text, the same place a commit archives its own retired
    // marker; with it there, the same call is accepted.
    put(std::filesystem::path("native-stream-history") / "records" / (sha256Hex(otherText) + ".record.json"), otherText);
    NativeStreamRetirementJournal retirement = journal();
    ASSERT_TRUE(retirement.prepare(record.operation, record.replacement, kService, kWorker, authority).has_value())
        << retirement.reason();
    EXPECT_EQ(contents("native-stream-retirement.json"), nativeStreamRetirementJson(record));
}

}  // namespace
}  // namespace host
