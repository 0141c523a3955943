/*
 * Runs the hold decision, the release gate and the launch record writer against record files kept
 * in memory and process states given by table. Fixture helpers build the launch and profile texts,
 * a restored profile pointing at its launch by digest. The tests then walk their rows through
 * these functions and compare the answer. MemoryFile can change its content between two reads,
 * which is how rows reproduce a race with another writer. Many refusal rows differ from an
 * accepted row in a single point, so the two are best read side by side.
 */
#include "display/journals/stream_profile/stream_profile_hold.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// One record file in memory; changeAfterRead swaps in new content after that many reads, the way
// a worker writing in another process would.
struct MemoryFile {
    explicit MemoryFile(std::optional<std::string> initial = std::nullopt) : text(std::move(initial)) {}

    // An empty optional stands for a file that does not exist, which differs from a file holding
    // an empty string.
    std::optional<std::string> text;
    int reads = 0;
    int writes = 0;
    // Zero turns the swap off, because reads is already 1 when it is first compared.
    int changeAfterRead = 0;
    std::optional<std::string> changedText;

    // Both lambdas capture this, so the returned access must not outlive the MemoryFile, and the
    // object must stay where it is while the access is in use.
    NativeRuntimeJournalAccess access() {
        return {[this]() -> std::optional<std::string> {
                    // The copy is taken before the swap, so the read that triggers the change
                    // still returns the old content. With changeAfterRead at 1, the first read
                    // gives the initial text and the second gives changedText.
                    const auto now = text;
                    if (++reads == changeAfterRead) text = changedText;
                    return now;
                },
                [this](const std::optional<std::string>& expected, const std::string& next) {
                    // This is the compare half of the compare-and-swap. An empty expected matches
                    // only a missing file, and a refused replace is not counted in writes.
                    if (expected != text) return false;
                    ++writes;
                    text = next;
                    return true;
                }};
    }
};

// Process id first, then creation time. The ids 100 and 90 are the keys under which the probe
// tables list these two services.
const NativeStreamProcessIdentity kService{100, 0x01d0000000000001};
const NativeStreamProcessIdentity kEarlierService{90, 0x01c0000000000001};

std::string launchText(NativeStreamLaunchReceipt r = testing::launchReceipt()) { return nativeStreamLaunchJson(r); }

// entry.servicePid is set together with service so that the receipt gives the same service process
// id in both places.
NativeStreamLaunchReceipt launchOf(const std::string& operation, NativeStreamProcessIdentity service = kService) {
    auto r = testing::launchReceipt();
    r.operation = operation;
    r.service = service;
    r.entry.servicePid = service.processId;
    return r;
}

NativeStreamProfileRecord profileIn(NativeStreamProfilePhase phase, std::string launchSha256) {
    auto r = testing::preparedProfile(std::move(launchSha256));
    r.phase = phase;
    r.revision = 3;
    // A stop counts as requested in any phase other than prepared and active, so a restored or
    // recovery profile built here carries true and an active one false.
    r.stopRequested = phase != NativeStreamProfilePhase::prepared && phase != NativeStreamProfilePhase::active;
    return r;
}

// Restored, naming launch by its digest; the operation is the launch fixture's unless given.
std::string restoredProfileOf(const std::string& launch, const std::string& operation = std::string(64, 'b')) {
    // The digest covers the exact launch text, so a launch that differs in one character is no
    // longer the one this profile names.
    auto r = profileIn(NativeStreamProfilePhase::restored, sha256Hex(launch));
    r.operation = operation;
    return nativeStreamProfileJson(r);
}

// States are looked up by process id alone, without the creation time. An id left out of the map
// answers unknown, so a table can express "cannot tell" simply by omitting the process.
NativeStreamProcessProbe probeOf(std::map<std::uint32_t, NativeStreamProcessState> states) {
    return [states](const NativeStreamProcessIdentity& p) {
        const auto it = states.find(p.processId);
        return it == states.end() ? NativeStreamProcessState::unknown : it->second;
    };
}

constexpr auto kGone = NativeStreamProcessState::gone;
constexpr auto kRunning = NativeStreamProcessState::running;
constexpr auto kUnknown = NativeStreamProcessState::unknown;

TEST(StreamProfileHoldTest, ReasonTable) {
    const std::string launch = launchText();
    const std::string otherOp = launchText(launchOf(std::string(64, 'e')));
    // This launch differs from the current one in both operation and service, so process 90 has to
    // be judged as well as the worker, process 200.
    const std::string earlier = launchText(launchOf(std::string(64, 'e'), kEarlierService));
    const std::string restoredOfLaunch = restoredProfileOf(launch);
    struct Case {
        const char* name;
        std::optional<std::string> profile;
        std::optional<std::string> launch;
        std::map<std::uint32_t, NativeStreamProcessState> states;
        std::string expected;
        // This member and those after it have defaults, so a row that stops at expected runs with
        // the current service, a working probe and files that do not change.
        NativeStreamProcessIdentity service = kService;
        bool noProbe = false;
        int launchChangesAfter = 0;
        int profileChangesAfter = 0;
    };
    // Row pairs isolate one cause. For example, the restored profile of this launch answers "none"
    // with worker 200 gone, and "launch_worker_alive" once the same worker is running or unknown:
    // a process that cannot be judged holds like a live one.
    const Case cases[] = {
        {"no service creation time", {}, {}, {}, "service_identity", {100, 0}},
        {"no service id", {}, {}, {}, "service_identity", {0, 5}},
        {"no probe", {}, {}, {}, "service_identity", kService, true},
        {"no records", {}, {}, {}, "none"},
        {"active profile", nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::active, sha256Hex(launch))),
         launch, {{200, kGone}}, "profile_not_restored"},
        {"prepared profile without launch", nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::prepared, "")),
         {}, {}, "profile_not_restored"},
        {"recovery profile", nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::recovery, sha256Hex(launch))),
         launch, {{200, kGone}}, "profile_not_restored"},
        {"restored schema 1 profile, no launch",
         nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::restored, "")), {}, {}, "none"},
        {"restored profile naming a launch that is missing", restoredOfLaunch, {}, {}, "profile_without_launch"},
        {"restored profile of this launch, worker gone", restoredOfLaunch, launch, {{200, kGone}}, "none"},
        {"same operation, another launch's digest", restoredProfileOf(otherOp), launch, {{200, kGone}},
         "launch_profile_mismatch"},
        {"other operation, worker gone", restoredOfLaunch, otherOp, {{200, kGone}}, "none"},
        {"worker running", restoredOfLaunch, launch, {{200, kRunning}}, "launch_worker_alive"},
        {"worker unknown", restoredOfLaunch, launch, {{200, kUnknown}}, "launch_worker_alive"},
        {"earlier service running", {}, earlier, {{90, kRunning}, {200, kGone}}, "launch_service_alive"},
        {"earlier service unknown", {}, earlier, {{200, kGone}}, "launch_service_alive"},
        {"earlier service and worker gone", {}, earlier, {{90, kGone}, {200, kGone}}, "none"},
        // The current service is never probed: it is running, yet the launch does not hold.
        {"launch of this service", {}, launch, {{100, kRunning}, {200, kGone}}, "none"},
        {"launch changes between reads", {}, earlier, {{90, kGone}, {200, kGone}}, "records_changed", kService, false, 1},
        {"profile changes between reads", restoredOfLaunch, launch, {{200, kGone}}, "records_changed", kService, false,
         0, 1},
        {"launch not canonical", {}, launch + " ", {{200, kGone}}, "records_unreadable"},
        {"profile not canonical", " " + restoredOfLaunch, launch, {{200, kGone}}, "records_unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile profile{c.profile};
        MemoryFile launchFile{c.launch};
        launchFile.changeAfterRead = c.launchChangesAfter;
        // The replacement is itself a well-formed launch, so the expected answer has to come from
        // the two reads differing and not from a text that fails to parse. Without the change, the
        // same inputs give "none".
        launchFile.changedText = launchText();
        profile.changeAfterRead = c.profileChangesAfter;
        // Here the change is the profile file disappearing after its first read, which must count
        // as a change just as new content does.
        profile.changedText = std::nullopt;
        const auto probe = c.noProbe ? NativeStreamProcessProbe{} : probeOf(c.states);
        EXPECT_EQ(streamProfileHoldReason(profile.access(), launchFile.access(), c.service, probe), c.expected);
        // A retired marker leaves the answer to the records.
        if (c.launchChangesAfter == 0 && c.profileChangesAfter == 0) {
            // Fresh files start again from the row's texts with their counters at zero. Rows with
            // a mid-read change are left out because these copies have no change set up, so they
            // would answer as if the records had stood still.
            MemoryFile profileAgain{c.profile};
            MemoryFile launchAgain{c.launch};
            EXPECT_EQ(nativeProfileHoldReason(false, [] { return std::optional<std::string>("retired"); },
                                              profileAgain.access(), launchAgain.access(), c.service, probe),
                      c.expected);
        }
    }
}

// Checks the order of the sources: display v2 is decided first, then the marker, and the records
// count only when the marker is retired or absent.
TEST(StreamProfileHoldTest, RetirementMarkerComesFirst) {
    const NativeRetirementPhaseRead prepared = [] { return std::optional<std::string>("prepared"); };
    const NativeRetirementPhaseRead retired = [] { return std::optional<std::string>("retired"); };
    const NativeRetirementPhaseRead absent = [] { return std::optional<std::string>(); };
    // Stands for a marker that cannot be read. The exception must not reach the caller but become
    // "retirement_invalid", the same answer as having no reader at all.
    const NativeRetirementPhaseRead broken = []() -> std::optional<std::string> {
        throw std::runtime_error("native_stream_journal_invalid");
    };
    // This profile holds on its own, so it shows whether the records were consulted. The display
    // v2 row passes it along with a prepared marker and still expects "none", so both are skipped
    // there.
    const std::string active = nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::active, ""));
    struct Case {
        const char* name;
        bool displayV2;
        NativeRetirementPhaseRead retirement;
        std::optional<std::string> profile;
        std::string expected;
    };
    const Case cases[] = {
        {"display v2 ignores a prepared marker", true, prepared, active, "none"},
        {"prepared marker", false, prepared, {}, "retirement_prepared"},
        {"unreadable marker", false, broken, {}, "retirement_invalid"},
        {"no reader", false, {}, {}, "retirement_invalid"},
        {"retired marker leaves it to the profile", false, retired, active, "profile_not_restored"},
        {"no marker leaves it to the profile", false, absent, active, "profile_not_restored"},
        {"retired marker and no records", false, retired, {}, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile profile{c.profile};
        // The launch file is missing in every row, so the expected answers come from the marker
        // and the profile alone.
        MemoryFile launch;
        EXPECT_EQ(nativeProfileHoldReason(c.displayV2, c.retirement, profile.access(), launch.access(), kService,
                                          probeOf({})),
                  c.expected);
    }
}

TEST(StreamProfileHoldTest, UnpreparedReleaseGate) {
    const std::string launch = launchText();
    // The baseline key matches the launch fixture, as the first row shows by being accepted with
    // generation 3. Refusal rows start from it and change one thing.
    const NativeStreamSessionKey key{"stream-1", std::string(64, 'b'), "ROOT\\DISPLAY\\0001", 2};
    struct Case {
        const char* name;
        NativeStreamSessionKey key;
        std::uint32_t generation = 3;
        bool launchExpected = true;
        bool releaseAllowed = true;
        std::optional<std::string> profile;
        std::optional<std::string> launch;
        // Rows that leave this out expect a refusal.
        bool expected = false;
        int launchChangesAfter = 0;
    };
    // Works on a copy, so a change made for one row cannot leak into the key of the next.
    auto withKey = [&](auto change) {
        NativeStreamSessionKey k = key;
        change(k);
        return k;
    };
    // A finished profile of operation "e…" naming a launch that is not the one on file. It must
    // not block the release, whereas a restored profile of the key's own operation does.
    const std::string otherRestored = restoredProfileOf(launchText(launchOf(std::string(64, 'e'))), std::string(64, 'e'));
    // The stream of 129 characters is tried with no launch expected and none on file. The second
    // row passes under those settings, so the length alone must cause the refusal; with a launch
    // present, a mismatch with its stream could hide that.
    const Case cases[] = {
        {"own launch, no profile", key, 3, true, true, {}, launch, true},
        {"no launch expected, none there", key, 3, false, true, {}, {}, true},
        {"release not allowed", key, 3, true, false, {}, launch},
        {"generation 0", key, 0, true, true, {}, launch},
        {"generation differs from the launch", key, 4, true, true, {}, launch},
        {"session 0xFFFFFFFF", withKey([](auto& k) { k.session = 0xFFFFFFFFu; }), 3, true, true, {}, launch},
        {"session 0", withKey([](auto& k) { k.session = 0; }), 3, true, true, {}, launch},
        {"upper-case operation", withKey([](auto& k) { k.operation = std::string(64, 'B'); }), 3, true, true, {},
         launch},
        {"stream of 129", withKey([](auto& k) { k.stream = std::string(129, 's'); }), 3, false, true, {}, {}},
        {"other device", withKey([](auto& k) { k.deviceInstanceId = "ROOT\\DISPLAY\\0002"; }), 3, true, true, {},
         launch},
        {"launch expected but missing", key, 3, true, true, {}, {}},
        {"restored profile of this operation", key, 3, true, true, restoredProfileOf(launch), launch},
        {"restored profile of another operation", key, 3, true, true, otherRestored, launch, true},
        {"active profile of another operation",
         key, 3, true, true,
         nativeStreamProfileJson([] {
             // The restored profile of the same foreign operation is accepted in the row before,
             // so it is the active phase that refuses here.
             auto r = profileIn(NativeStreamProfilePhase::active, "");
             r.operation = std::string(64, 'e');
             return r;
         }()),
         launch},
        {"launch rewritten meanwhile", key, 3, true, true, {}, launch, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile profile{c.profile};
        MemoryFile launchFile{c.launch};
        launchFile.changeAfterRead = c.launchChangesAfter;
        // With a change after read 3, the first three reads return the matching launch and the
        // fourth shows operation "f…". A gate that stopped reading after three would see nothing
        // new and accept, as in the first row.
        launchFile.changedText = launchText(launchOf(std::string(64, 'f')));
        EXPECT_EQ(unpreparedProfileReleasable(profile.access(), launchFile.access(), c.key, c.generation, kService,
                                              c.launchExpected, c.releaseAllowed, probeOf({{200, kGone}})),
                  c.expected);
        // The gate only answers a question: whatever the result, neither record may be written.
        EXPECT_EQ(profile.writes + launchFile.writes, 0);
    }
    // The launch's worker still running holds the display, so nothing is released.
    MemoryFile profile;
    // Same inputs as the accepted first row, apart from process 200 now running.
    MemoryFile launchFile{launch};
    EXPECT_FALSE(unpreparedProfileReleasable(profile.access(), launchFile.access(), key, 3, kService, true, true,
                                             probeOf({{200, kRunning}})));
}

TEST(StreamProfileHoldTest, LaunchRecordWrite) {
    const auto receipt = testing::launchReceipt();
    const std::string text = launchText();
    const std::string digest = sha256Hex(text);
    auto otherOp = launchOf(std::string(64, 'e'));
    // The worker is set to process 300 so that it differs from the one in the receipt being
    // written. The callback below can then tell that it was asked about the old launch's worker
    // and not the new one.
    otherOp.worker = {300, 0x01d0000000000003};
    const std::string oldOther = launchText(otherOp);
    struct Case {
        const char* name;
        std::optional<std::string> profile;
        std::optional<std::string> launch;
        // What the callback answers. The second and third rows differ in nothing else: the old
        // launch is replaced when its worker is gone and kept when it may still run.
        bool oldWorkerGone;
        bool written;
        int profileChangesAfter = 0;
    };
    const Case cases[] = {
        {"first launch", {}, {}, true, true},
        {"old launch of another operation, worker gone", restoredProfileOf(oldOther, otherOp.operation), oldOther, true, true},
        {"old launch whose worker may still run", restoredProfileOf(oldOther, otherOp.operation), oldOther, false, false},
        {"active profile", nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::active, sha256Hex(oldOther))),
         {}, true, false},
        {"restored profile of this operation", restoredProfileOf(text), {}, true, false},
        {"old launch of this operation with other content", {},
         launchText([] {
             // Same operation as the receipt but another worker, so the texts differ. This is not
             // a repeat of the same launch, and it is refused even though the old worker is
             // reported gone.
             auto r = testing::launchReceipt();
             r.worker = {300, 0x01d0000000000003};
             return r;
         }()),
         true, false},
        {"profile names the old launch's operation under another digest",
         nativeStreamProfileJson([&] {
             // The digest is not that of the old launch, so the restored profile does not vouch
             // for it and the old launch must stay.
             auto r = profileIn(NativeStreamProfilePhase::restored, std::string(64, 'a'));
             r.operation = otherOp.operation;
             return r;
         }()),
         oldOther, true, false},
        {"profile changes before the write", restoredProfileOf(oldOther, otherOp.operation), oldOther, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryFile profile{c.profile};
        profile.changeAfterRead = c.profileChangesAfter;
        // The first read sees the restored profile and the next one an active profile, which is
        // refused by itself in an earlier row. The writer therefore has to look at the profile
        // again before it replaces the launch.
        profile.changedText = nativeStreamProfileJson(profileIn(NativeStreamProfilePhase::active, ""));
        MemoryFile launch{c.launch};
        const auto result = writeStreamLaunchRecord(launch.access(), profile.access(), receipt,
                                                    [&](const NativeStreamProcessIdentity& p) {
                                                        EXPECT_EQ(p, otherOp.worker);
                                                        return c.oldWorkerGone;
                                                    });
        // Success returns the digest of the text written, the value a profile later uses to name
        // this launch.
        EXPECT_EQ(result, c.written ? std::optional<std::string>(digest) : std::nullopt);
        EXPECT_EQ(launch.writes, c.written ? 1 : 0);
        // A refusal must leave the file as it was, including leaving a missing one missing.
        if (!c.written) {
            EXPECT_EQ(launch.text, c.launch);
        }
    }
    // The same receipt twice: one write, one digest.
    MemoryFile profile;
    MemoryFile launch;
    // No callback is passed: with no old launch on file there is no worker to ask about.
    const auto first = writeStreamLaunchRecord(launch.access(), profile.access(), receipt, {});
    // The file now holds exactly this receipt's text, so the call returns its digest without
    // replacing anything.
    const auto second = writeStreamLaunchRecord(launch.access(), profile.access(), receipt, {});
    EXPECT_EQ(first, digest);
    EXPECT_EQ(second, digest);
    EXPECT_EQ(launch.writes, 1);
    EXPECT_EQ(launch.text, text);
    // A write the file does not keep is no launch.
    MemoryFile lost;
    auto access = lost.access();
    // This replace reports success but stores nothing, while read still goes to the empty file.
    // The expected empty result means the writer must read the launch back instead of relying on
    // the returned true.
    access.replace = [](const std::optional<std::string>&, const std::string&) { return true; };
    EXPECT_EQ(writeStreamLaunchRecord(access, profile.access(), receipt, {}), std::nullopt);
}

}  // namespace
}  // namespace host
