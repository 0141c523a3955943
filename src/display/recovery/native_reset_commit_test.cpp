#include "display/recovery/native_reset_commit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "display/journals/runtime_record.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// ---- The archive, on real files of the build's platform. ----

class NativeResetArchive : public LinuxRootTest {
public:
    // Sets up an empty private folder under the test root and the platform's file functions, with
    // only the move replaced.
    NativeResetArchive() : folder(root.path() / "ProgramData" / "private") {
        fs::create_directories(folder);
        files = platformJournalFileSystem();
        // Copied before the move is replaced; the wrapper calls this copy and so does not call
        // itself.
        const JournalFileSystem real = files;
        files.move = [this, real](const std::u16string& from, const std::u16string& to, bool replace) {
            // The count is raised before the comparison, so a refused move counts as an attempt
            // too.
            if (++moves == failingMove) return false;
            return real.move(from, to, replace);
        };
    }
    void write(const std::string& name) {
        std::ofstream(folder / name) << "{\"journal\":\"" << name << "\"}";
    }
    // The id is fixed so that archived() can name the target, and the predicate accepts every
    // path.
    std::string archive(std::uint64_t& moved) {
        return archiveNativeJournals(folder.u16string(), "20261219T090000Z-0123abcd", moved,
                                     [](const std::u16string&) { return true; }, files, platformRecoveryFileSystem());
    }
    fs::path archived(const std::string& name) const {
        return folder / "native-recovery-reset" / "20261219T090000Z-0123abcd" / name;
    }

    fs::path folder;
    JournalFileSystem files;
    // Attempts over the life of the fixture, not per archive call; a test that archives twice must
    // set it back to aim at a move again.
    int moves = 0;
    // Counted from 1. The default 0 never matches, since the first attempt is already number 1.
    int failingMove = 0;
};

// Five of the eight journals exist, so the three absent ones must be skipped without failing the
// archive. The owner record is not in the journal list and has to stay.
TEST_F(NativeResetArchive, MovesEveryJournalPresentInOrderAndKeepsTheOwnerRecord) {
    const std::vector<std::string> present = {"native-stream-profile.json", "native-stream-launch.json",
                                              "native-stream-retirement.json", "native-display-baseline.json",
                                              "native-display-runtime.json"};
    for (const std::string& name : present) write(name);
    write("native-display.dpapi");
    // A starting value no outcome here would give, so the check shows that the function sets the
    // count itself.
    std::uint64_t moved = 99;
    EXPECT_EQ(archive(moved), "moved");
    EXPECT_EQ(moved, 5u);
    for (const std::string& name : present) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(fs::exists(archived(name)));
        EXPECT_FALSE(fs::exists(folder / name));
    }
    EXPECT_TRUE(fs::exists(folder / "native-display.dpapi"));
    // The same id is used again although its folder exists; with no journals left the function
    // returns before it looks at folders.
    EXPECT_EQ(archive(moved), "nothing_to_move");
    EXPECT_EQ(moved, 0u);
}

// The files are moved in the order of the journal list: profile and launch go through, and the
// third attempt, reclaim, is refused.
TEST_F(NativeResetArchive, TheThirdOfFiveMovesFailingLeavesTwoMoved) {
    for (const char* name : {"native-stream-profile.json", "native-stream-launch.json", "native-stream-reclaim.json",
                             "native-stream-retirement.json", "native-display-runtime.json"})
        write(name);
    failingMove = 3;
    std::uint64_t moved = 0;
    EXPECT_EQ(archive(moved), "move_partial");
    EXPECT_EQ(moved, 2u);
    EXPECT_TRUE(fs::exists(archived("native-stream-launch.json")));
    EXPECT_TRUE(fs::exists(folder / "native-stream-reclaim.json"));
    EXPECT_TRUE(fs::exists(folder / "native-display-runtime.json")) << "nothing after the failed move";

    // The first move failing moves nothing.
    moves = 0;
    // Reclaim, retirement and runtime are still in the folder, so the refused first attempt is the
    // one for reclaim.
    failingMove = 1;
    EXPECT_EQ(archive(moved), "backup_failed");
    EXPECT_EQ(moved, 0u);
}

// Each case must be refused in the checking pass, so both journals stay and not even the archive's
// parent folder is made.
TEST_F(NativeResetArchive, RefusesBeforeMovingAnything) {
    struct Case {
        const char* name;
        // setup changes the files; run makes the call, so a case can also change the folder, the
        // id or the predicate.
        std::function<void(NativeResetArchive&)> setup;
        std::function<std::string(NativeResetArchive&, std::uint64_t&)> run;
    };
    const auto plain = [](NativeResetArchive& t, std::uint64_t& moved) { return t.archive(moved); };
    const Case cases[] = {
        {"a journal that is a folder", [](NativeResetArchive& t) { fs::create_directories(t.folder / "native-stream-launch.json"); },
         plain},
        {"an untrusted journal", [](NativeResetArchive&) {},
         [](NativeResetArchive& t, std::uint64_t& moved) {
             // The runtime journal is last in the list and the profile is first. The profile
             // staying in place shows that all journals are checked before the first is moved.
             return archiveNativeJournals(t.folder.u16string(), "20261219T090000Z-0123abcd", moved,
                                          [](const std::u16string& path) { return !path.ends_with(u"runtime.json"); },
                                          t.files, platformRecoveryFileSystem());
         }},
        {"a folder not named private", [](NativeResetArchive&) {},
         [](NativeResetArchive& t, std::uint64_t& moved) {
             // The parent is named "ProgramData"; the predicate accepts it, so the name alone
             // causes the refusal.
             return archiveNativeJournals(t.folder.parent_path().u16string(), "20261219T090000Z-0123abcd", moved,
                                          [](const std::u16string&) { return true; }, t.files, platformRecoveryFileSystem());
         }},
        {"an archive id with a separator", [](NativeResetArchive&) {},
         [](NativeResetArchive& t, std::uint64_t& moved) {
             // The dots are what the id check refuses here; '-' and 'a' are both allowed.
             return archiveNativeJournals(t.folder.u16string(), "..-a", moved, [](const std::u16string&) { return true; },
                                          t.files, platformRecoveryFileSystem());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case, so that a journal turned into a folder by one case
        // does not reach the next.
        fs::remove_all(folder);
        fs::create_directories(folder);
        write("native-stream-profile.json");
        write("native-display-runtime.json");
        c.setup(*this);
        std::uint64_t moved = 7;
        EXPECT_EQ(c.run(*this, moved), "backup_failed");
        EXPECT_EQ(moved, 0u);
        EXPECT_TRUE(fs::exists(folder / "native-stream-profile.json"));
        EXPECT_FALSE(fs::exists(folder / "native-recovery-reset"));
    }
}

TEST(NativeResetArchiveId, IsTheUtcTimeAndEightHexDigits) {
    const std::string id = nativeResetArchiveId();
    // 8 date digits, 'T', 6 time digits and 'Z' make 16 characters; the dash and 8 hex digits
    // bring it to 25.
    ASSERT_EQ(id.size(), 25u) << id;
    EXPECT_EQ(id[8], 'T');
    EXPECT_EQ(id[15], 'Z');
    EXPECT_EQ(id[16], '-');
    // Starts at 17, just past the dash.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 17), std::string::npos) << id;
    // Both calls can fall within one second, so the difference has to come from the random digits.
    EXPECT_NE(id, nativeResetArchiveId());
}

// ---- The driver's word on the recorded leases. ----

struct FakeDriver {
    // Every lease query in order, repeats included, so its size shows how many passes were made.
    std::vector<std::uint64_t> asked;
    int states = 0;
    // As constructed it reports no outputs and zero counts, which agree with each other; cases
    // edit it to break one rule.
    virtual_display::driver::StateReply state;
    // The functions capture this object, so it must outlive them.
    DriverLeaseQueries queries() {
        DriverLeaseQueries q;
        q.hello = [] { return virtual_display::driver::ProtocolReply{}; };
        q.lease = [this](std::uint64_t owner) {
            asked.push_back(owner);
            virtual_display::driver::LeaseReply reply;
            // Echoes the id asked about and leaves the other fields at their defaults, which the
            // lease check takes as released.
            reply.leaseId = owner;
            return reply;
        };
        q.outputs = [this] {
            ++states;
            return state;
        };
        return q;
    }
};

// Five leases make windows of 4 and 1. Each is asked about twice, so 2 x 4 + 2 x 1 gives 10
// queries, with one output list per window.
TEST(NativeResetDriverLeases, WalksTheLeasesInWindowsOfFour) {
    const NativeResetLeaseSet five{{0x6000000000000001, 0x6000000000000002, 0x6000000000000003, 0x6000000000000004,
                                    0x6000000000000005},
                                   {101, 102}};
    FakeDriver driver;
    EXPECT_EQ(nativeResetDriverLeaseState(driver.queries(), five), "absent");
    EXPECT_EQ(driver.states, 2) << "one output list per window";
    EXPECT_EQ(driver.asked.size(), 10u) << "each window asked before and after its output list";

    struct Case {
        const char* name;
        std::function<void(FakeDriver&, NativeResetLeaseSet&)> change;
    };
    // Each case spoils one thing in a setup that otherwise gives "absent".
    const Case cases[] = {
        {"no lease", [](FakeDriver&, NativeResetLeaseSet& s) { s.leaseIds.clear(); }},
        {"the same display id twice", [](FakeDriver&, NativeResetLeaseSet& s) { s.ownerIds = {101, 101}; }},
        {"an output on an owner display", [](FakeDriver& d, NativeResetLeaseSet&) {
             // Kind 1, no lease, output 102. The counts agree, so only the match with the second
             // owner display can refuse it.
             d.state.kind1Count = d.state.entryCount = 1;
             d.state.entries = {{1, 0, 102}};
         }},
        {"an output of a recorded lease", [](FakeDriver& d, NativeResetLeaseSet&) {
             // The fifth lease is in the second window, so the first window passes and the refusal
             // comes from the second.
             d.state.kind2Count = d.state.entryCount = 1;
             d.state.entries = {{2, 0x6000000000000005, 7}};
         }},
        {"counters that disagree", [](FakeDriver& d, NativeResetLeaseSet&) {
             // The total of 1 fits the single entry, but the entry is of kind 2 while the count
             // names kind 1, so only the per-kind tally refuses it.
             d.state.kind1Count = d.state.entryCount = 1;
             d.state.entries = {{2, 0, 7}};
         }},
        {"an error word", [](FakeDriver& d, NativeResetLeaseSet&) { d.state.flags = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver d;
        NativeResetLeaseSet set = five;
        c.change(d, set);
        EXPECT_EQ(nativeResetDriverLeaseState(d.queries(), set), "present");
    }
    // Neither the lease nor the output id is in the set, and the counts agree.
    FakeDriver foreign;
    foreign.state.kind1Count = foreign.state.entryCount = 1;
    foreign.state.entries = {{1, 0x6000000000000009, 7}};
    EXPECT_EQ(nativeResetDriverLeaseState(foreign.queries(), five), "absent") << "another owner's output is no obstacle";
}

// ---- The commit at the native display service. ----

struct ServiceWorld {
    // The functions capture this object, so each test declares the world before the service that
    // uses them.
    NativeDisplayServiceAccess access() {
        NativeDisplayServiceAccess a;
        a.tick = [] { return std::uint64_t{100000}; };
        a.processId = 4212;
        a.readConfig = [this] { return parseControlJson(config); };
        a.runtimeFile.read = [this] { return runtimeText; };
        // Writes only if the caller's expected text is still the current one; an empty optional
        // stands for no file.
        a.runtimeFile.replace = [this](const std::optional<std::string>& expected, const std::string& text) {
            if (expected != runtimeText) return false;
            runtimeText = text;
            return true;
        };
        a.writeState = [this](const std::string& text, bool) {
            states.push_back(parseControlJson(text));
            return true;
        };
        return a;
    }
    NativeResetIoFactory io() {
        return [this](const std::string& device) {
            // Noted on each factory call, which lets a test count how often the device was bound.
            devices.push_back(device);
            NativeResetIo bound;
            bound.readLeases = [] { return std::optional<NativeResetLeaseSet>(NativeResetLeaseSet{{0x6000000000000001}, {1, 2}}); };
            bound.driverLeaseState = [this](const NativeResetLeaseSet&) { return driver; };
            bound.archive = [this](std::uint64_t& moved) {
                moved = archiveMoved;
                // A full archive takes the runtime record away as well; without this the commit
                // would still find it and write no successor. Other codes leave the text alone.
                if (archiveCode == "moved") runtimeText.reset();
                return archiveCode;
            };
            return bound;
        };
    }
    static std::string runtime(std::uint32_t generation) {
        return nativeDisplayRuntimeJson({"ROOT\\DISPLAY\\0001", "recovery", generation, {{"0", 1920, 1080}}, ""});
    }
    // False as well when no state has been published, as for a commit refused at its preflight.
    bool lastRecoveryRequired() const {
        return !states.empty() && jsonMember(&states.back(), "recoveryRequired") == Json(true);
    }

    std::string config = R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
    std::optional<std::string> runtimeText = runtime(6);
    std::vector<Json> states;
    std::vector<std::string> devices;
    std::string driver = "absent";
    std::string archiveCode = "moved";
    std::uint64_t archiveMoved = 3;
};

// Generation 6 is archived and the next record starts at 7, in phase "stopped".
TEST(NativeResetServiceCommit, ArchivesAndStartsTheRuntimeOneGenerationOn) {
    ServiceWorld w;
    std::optional<std::string>& runtimeText = w.runtimeText;
    const std::vector<std::string>& devices = w.devices;
    const auto io = [&w] { return w.io(); };
    const auto lastRecoveryRequired = [&w] { return w.lastRecoveryRequired(); };
    NativeDisplayService service(w.access());
    EXPECT_EQ(nativeResetServicePreflight(service, io()).sdk, "absent");
    const NativeResetCommit commit = commitNativeReset(service, io());
    EXPECT_TRUE(commit.ready);
    EXPECT_EQ(commit.moved, 3u);
    EXPECT_EQ(commit.steps, (std::vector<NativeResetStep>{{"archive", "moved", true}, {"reinitialize", "reinitialized", true}}));
    ASSERT_TRUE(runtimeText);
    const NativeDisplayRuntimeRecord next = parseNativeDisplayRuntime(*runtimeText);
    EXPECT_EQ(next.phase, "stopped");
    EXPECT_EQ(next.generation, 7u);
    EXPECT_FALSE(lastRecoveryRequired());
    // Three bindings: the separate preflight, the commit's own preflight, and the archive.
    EXPECT_EQ(devices, (std::vector<std::string>(3, "ROOT\\DISPLAY\\0001")));
    // The test needs the mutex for the locked views, and can take it only because the commit has
    // released it.
    std::lock_guard<std::mutex> lock(service.mutex());
    EXPECT_FALSE(service.recoveryViewLocked().bound);
    // The record on file is at 7, but the unbound service itself reports 0.
    EXPECT_EQ(service.recoveryViewLocked().generation, 0u);
}

// Covers refusals before the archive, an archive that stops partway, and a reset that succeeds
// without writing a new runtime record.
TEST(NativeResetServiceCommit, OutcomesOtherThanACleanArchive) {
    struct Case {
        const char* name;
        std::function<void(ServiceWorld&, NativeDisplayService&)> setup;
        std::vector<NativeResetStep> steps;
        bool recoveryRequired;
        bool runtimeWritten;
    };
    const Case cases[] = {
        {"a partial archive", [](auto& t, auto&) { t.archiveCode = "move_partial"; },
         {{"archive", "move_partial", false}}, true, false},
        {"a reservation", [](auto&, NativeDisplayService& s) {
             // The lock ends with this lambda; still held, it would block the commit. The hold
             // returns before the driver is asked, so the "sdk" step shows the starting value
             // "present" although the fake driver would say "absent".
             std::lock_guard<std::mutex> lock(s.mutex());
             s.setReservationLocked("stream-1");
         }, {{"pending", "reservation_held", false}, {"sdk", "present", false}}, false, false},
        {"the native display mode off", [](auto& t, auto&) {
             // The id is valid, so the explicit false is what gives "not_selected".
             t.config = R"({"enabled":false,"deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
         }, {{"sdk", "not_selected", false}}, false, false},
        {"a lease still present", [](auto& t, auto&) { t.driver = "present"; }, {{"sdk", "present", false}}, false, false},
        {"the last generation", [](auto& t, auto&) { t.runtimeText = ServiceWorld::runtime(0xFFFFFFFE); },
         {{"archive", "moved", true}, {"reinitialize", "reinitialized", true}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceWorld w;
        NativeDisplayService service(w.access());
        c.setup(w, service);
        // Taken after setup, which may have replaced the text.
        const std::optional<std::string> kept = w.runtimeText;
        const NativeResetCommit commit = commitNativeReset(service, w.io());
        EXPECT_EQ(commit.steps, c.steps);
        // The last step decides: the commit is ready exactly when that step succeeded.
        EXPECT_EQ(commit.ready, c.steps.back().ok);
        EXPECT_EQ(w.lastRecoveryRequired(), c.recoveryRequired);
        if (c.runtimeWritten) {
            EXPECT_TRUE(w.runtimeText);
        } else if (commit.ready) {
            EXPECT_FALSE(w.runtimeText) << "archived, and no generation left to write";
        } else {
            // A refused or partial reset must leave the runtime text as it was.
            EXPECT_EQ(w.runtimeText, kept);
        }
    }
}

}  // namespace
}  // namespace host
