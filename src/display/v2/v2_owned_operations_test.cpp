/*
 * Drives the count change, the start, resize and restore of a stream session, and the JSON reports
 * built from their results, against a simulated machine. A session gets its access functions from
 * a DisplayV2World, so what the operations do to the topology, the provider and the state file
 * shows up in that world's members, which the tests read afterwards. The world also takes the
 * faults: a false provider answer, failed resizes, a refused validation or a change made during an
 * apply. Order matters within a session: a start writes the record and makes the session active, a
 * resize needs that active session, and a restore uses the record up. Deadlines are counted from
 * the world's own clock.
 */
#include "display/v2/v2_owned_operations.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/v2/v2_restore.h"
#include "display/v2/v2_session_changes.h"
#include "display/v2/v2_topology.h"
#include "display/v2/v2_world_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::DisplayV2World;
using testing::countChangeWorld;
using testing::kVirtualAdapter;
using testing::ownedTarget;

using Layout = std::vector<std::string>;

// activeLayout() gives its entries in text order, where "4097:..." comes before "8192:...".
// Expected layouts are written in reading order and pass through here before the comparison; a
// layout of one entry needs no sorting.
Layout sorted(Layout layout) {
    std::sort(layout.begin(), layout.end());
    return layout;
}

// The session starts inactive and without a record. It works on the world passed in by reference,
// so tests declare the world first and keep it for as long as the session is used.
DisplayV2Session sessionOn(DisplayV2World& world) {
    DisplayV2Session session;
    session.access = world.access();
    return session;
}

// The foreign monitor's source mode gets another width, as a user's change would make it.
void resizeForeign(DisplayV2World& world, std::uint32_t width) {
    // Writes straight into the world's current topology, so no configure call is recorded for it.
    // Inactive paths are skipped, as are those on the virtual adapter, which carry the owned
    // monitors.
    for (const DisplayConfigPath& p : world.current.paths) {
        if (!pathActive(p) || p.targetInfo.adapterId.LowPart == kVirtualAdapter.LowPart) continue;
        world.current.modes[sourceModeIndex(p)].sourceMode.width = width;
    }
}

// Each case asks to go from one owned monitor to two. On success the foreign monitor moves right
// by the new monitor's width, from x 1920 to 1920 + 1280 = 3200. On failure the count and the
// layout must both be back as they were.
TEST(DisplayV2CountChange, OutcomesOfTheProviderAndTheWorld) {
    struct Case {
        const char* name;
        // Left empty for the case without a fault, hence the check before it is called.
        std::function<void(DisplayV2World&)> fault;
        bool ok;
        std::int32_t stage;
        const char* reason;
        std::int32_t foreignChange;
        Layout layout;
        // The counts asked of the provider, in order: {2} for a change that holds, {2, 1} when the
        // rollback asks for the previous count again.
        std::vector<std::uint32_t> countRequests;
    };
    // Entries starting with 8192 are owned monitors and those with 4097 the foreign one, followed
    // by position and size. Failing cases must end in this same layout.
    const Layout before = {"8192:0@0,0 1920x1080", "4097:0@1920,0 1920x1080"};
    const Case cases[] = {
        {"two monitors, the foreign one moves right", {}, true, 0, "", 0,
         {"8192:0@0,0 1920x1080", "8192:1@1920,0 1280x720", "4097:0@3200,0 1920x1080"}, {2}},
        {"the provider names monitor 2",
         [](DisplayV2World& w) {
             // Replaces the provider's answer for every count, so it must also answer count 1
             // correctly, or the rollback would fail too.
             w.countAnswer = [](std::uint32_t count) {
                 std::vector<NativeDisplayTarget> t = {ownedTarget(0, 1920, 1080)};
                 if (count == 2) {
                     t.push_back(ownedTarget(1, 1280, 720));
                     // Two monitors come back as asked, but the second is called "2" where "1" is
                     // expected. The right number of monitors is not enough; the ids have to match
                     // as well.
                     t.back().id = "2";
                 }
                 return t;
             };
         },
         false, 4, "display_v2_sdk_count_mismatch", 0, before, {2, 1}},
        {"monitor 0 changed its size",
         [](DisplayV2World& w) {
             w.countAnswer = [](std::uint32_t count) {
                 // Monitor 0 is 1280 wide just in the answer for count 2. When the rollback asks
                 // for count 1 it is 1920 wide again, which lets the old layout return.
                 std::vector<NativeDisplayTarget> t = {ownedTarget(0, count == 2 ? 1280 : 1920, 1080)};
                 if (count == 2) t.push_back(ownedTarget(1, 1280, 720));
                 return t;
             };
         },
         false, 4, "display_v2_sdk_count_mismatch", 0, before, {2, 1}},
        {"the foreign monitor is resized mid-change",
         [](DisplayV2World& w) {
             // The monitor takes no other mode while owned "1" shows beside it.
             w.afterApply = [](DisplayV2World& world) {
                 // The key identifies the monitor without its size, so 0x0 serves for the lookup.
                 // Once the rollback has removed owned "1" this no longer matches, and the foreign
                 // monitor can keep its recorded width.
                 for (const DisplayConfigPath& p : world.current.paths)
                     if (pathActive(p) && targetKeyOf(p) == targetKeyOf(ownedTarget(1, 0, 0))) resizeForeign(world, 1280);
             };
         },
         false, 8, "display_v2_foreign_changed", 3, before, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each case, since faults, requests and the state file would otherwise
        // carry over into the next one.
        DisplayV2World world = countChangeWorld();
        if (c.fault) c.fault(world);
        DisplayV2Session session = sessionOn(world);
        session.access.skipForeignAdapter = {};  // the count change compares every foreign display
        DisplayV2ChangeResult result;
        runOwnedDisplayCountChange(session, result, "count-7", 2, false, world.clock + 20000, 10000);
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.stage, c.stage);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.foreignChange, c.foreignChange);
        EXPECT_EQ(world.activeLayout(), sorted(c.layout));
        EXPECT_EQ(world.countRequests, c.countRequests);
        // Success and a restored failure both leave no record behind.
        EXPECT_FALSE(world.stateFile.has_value());
        EXPECT_FALSE(result.stateKept);
        // A restore is attempted exactly when the change failed, and outcome 1 then goes with the
        // layout being back.
        EXPECT_EQ(result.restoreAttempted, !c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.restore.outcome, 1);
        }
    }
}

// The world starts with one owned monitor. Asking for 1 succeeds at once with stage 0, while 0 and
// 3 are refused with stage 9. In all three cases the provider is not asked, the topology is not
// touched and no record is written.
TEST(DisplayV2CountChange, NothingHappensForTheCountInForceOrAnInvalidOne) {
    for (std::uint32_t count : {0u, 1u, 3u}) {
        SCOPED_TRACE(count);
        DisplayV2World world = countChangeWorld();
        DisplayV2Session session = sessionOn(world);
        DisplayV2ChangeResult result;
        runOwnedDisplayCountChange(session, result, "count-1", count, false, world.clock + 20000, 10000);
        EXPECT_EQ(result.ok, count == 1);
        EXPECT_EQ(result.stage, count == 1 ? 0 : 9);
        EXPECT_TRUE(world.configureFlags.empty());
        EXPECT_TRUE(world.countRequests.empty());
        EXPECT_FALSE(world.stateFile.has_value());
    }
}

// The console-less machine of a stream session: a foreign monitor, owned "0" and "1" published.
DisplayV2World streamWorld() {
    DisplayV2World world;
    world.current = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).virtualCandidates().data;
    // Both monitors are 1920x1080 at first. This is the size the start records for monitor 0 and
    // the restore later asks the provider to bring back.
    world.owned = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1920, 1080)};
    return world;
}

// Follows one session through its whole life: start at 2560x1440, resize to 1920x1200, restore.
TEST(DisplayV2StreamChanges, StartResizeAndRestoreBringTheMachineBack) {
    DisplayV2World world = streamWorld();
    const Layout before = world.activeLayout();
    DisplayV2Session session = sessionOn(world);
    DisplayV2ChangeResult result;
    int confirms = 0;
    // The first call makes confirms 1 and returns false, so the operation runs again; the second
    // makes it 2 and returns true. That gives one confirm retry.
    startOwnedDisplayV2(session, result, "s-1", 2560, 1440, false, world.clock + 30000, [&] { return ++confirms > 1; });
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(result.confirmRetries, 1);
    EXPECT_TRUE(session.active);
    // The session's monitor alone shows; the record holds the machine as it was.
    EXPECT_EQ(world.activeLayout(), Layout({"8192:0@0,0 2560x1440"}));
    // Must stop the test when there is no record, because the next line dereferences the optional.
    ASSERT_TRUE(world.stateFile.has_value());
    const DisplayV2State record = parseDisplayV2State(*world.stateFile);
    EXPECT_EQ(record.session, "s-1");
    // The record holds the provider's size from before the start, 1920, and not the 2560 just
    // applied. A restore could not undo the resize otherwise.
    EXPECT_EQ(record.owned.front().width, 1920u);

    changeOwnedDisplaySizeV2(session, result, 1920, 1200, world.clock + 30000, {});
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(world.activeLayout(), Layout({"8192:0@0,0 1920x1200"}));
    EXPECT_EQ(*world.stateFile, displayV2StateJson(record)) << "resizes keep the first record";

    const DisplayV2RestoreResult restore = restoreDisplayV2Topology(session, 12000);
    EXPECT_EQ(restore.outcome, 1);
    EXPECT_EQ(restore.expected, 1u);
    EXPECT_EQ(world.activeLayout(), before);
    // One request for each size, although the start ran twice: the rerun finds monitor 0 at
    // 2560x1440 already and does not ask again. The last request is the restore returning to the
    // recorded size.
    EXPECT_EQ(world.resizeRequests, std::vector<std::string>({"0:2560x1440", "0:1920x1200", "0:1920x1080"}));
    EXPECT_FALSE(world.stateFile.has_value());
    EXPECT_FALSE(session.active);
    EXPECT_EQ(displayV2RestoredJson(restore),
              "{\"type\":\"worker.v2.restored\",\"outcome\":1,\"stage\":0,\"error\":0,\"expected\":1,\"missing\":0,"
              "\"missingOwned\":0,\"fallback\":0,\"consoleExpected\":false,\"consoleActive\":false,\"stale\":0,"
              "\"remapped\":false}");
}

// First the track lists that must be refused with stage 1 before the topology or the state file is
// touched, then a start, a resize and a restore with two tracks.
TEST(DisplayV2StreamChanges, TrackStartAndResizeOnBothOwnedMonitors) {
    struct Case {
        const char* name;
        std::vector<DisplayV2Output> tracks;
        std::size_t owned;
        const char* reason;
    };
    // Ids have to count from "0", each track needs an owned monitor, and tracks may not overlap.
    // In the last case track "1" begins at x 1000, inside track "0", which reaches to 1920.
    const Case refused[] = {
        {"ids 1 and 2", {{"1", 1920, 1080, 0, 0}, {"2", 1280, 720, 1920, 0}}, 2, "display_v2_group_invalid"},
        {"two tracks, one owned monitor", {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1920, 0}}, 1,
         "display_v2_group_mismatch"},
        {"overlapping tracks", {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1000, 0}}, 2, "display_v2_group_invalid"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        DisplayV2World world = streamWorld();
        // The world starts with two owned monitors, so a count of 1 drops monitor "1".
        world.owned.resize(c.owned);
        DisplayV2Session session = sessionOn(world);
        DisplayV2ChangeResult result;
        startOwnedTracksV2(session, result, "t-1", c.tracks, false, world.clock + 30000, {});
        EXPECT_EQ(result.stage, 1);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_TRUE(world.configureFlags.empty());
        EXPECT_FALSE(world.stateFile.has_value());
    }

    DisplayV2World world = streamWorld();
    const Layout before = world.activeLayout();
    DisplayV2Session session = sessionOn(world);
    DisplayV2ChangeResult result;
    // Track "1" is listed first on purpose: size and place go by id, not by position in the list.
    const std::vector<DisplayV2Output> start = {{"1", 1280, 720, 1920, 0}, {"0", 1920, 1080, 0, 0}};
    startOwnedTracksV2(session, result, "t-1", start, false, world.clock + 30000, {});
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(world.activeLayout(), sorted({"8192:0@0,0 1920x1080", "8192:1@1920,0 1280x720"}));
    // Track "0" grows from 1920 to 2560 wide, so track "1" has to move to x 2560 to stay beside it
    // without overlapping.
    const std::vector<DisplayV2Output> next = {{"0", 2560, 1440, 0, 0}, {"1", 1280, 720, 2560, 0}};
    changeOwnedDisplaySizesV2(session, result, next, world.clock + 30000, {}, false);
    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_EQ(world.activeLayout(), sorted({"8192:0@0,0 2560x1440", "8192:1@2560,0 1280x720"}));
    EXPECT_EQ(restoreDisplayV2Topology(session, 12000).outcome, 1);
    EXPECT_EQ(world.activeLayout(), before);
}

// An unsupported size must be refused before anything is recorded or applied, which is why no
// restore follows. This is checked for a start and then for a session already running.
TEST(DisplayV2StreamChanges, RefusedSizesChangeNothingAndRestoreNothing) {
    struct Case {
        std::uint32_t width, height;
        bool refused;
    };
    // 7681 is one too wide, 199 one too low and 4322 two too high. 7680x4320 meets every limit
    // exactly, as 7680 * 4320 = 33177600, and must be accepted.
    for (const Case c : {Case{7681, 4320, true}, Case{320, 199, true}, Case{7680, 4322, true}, Case{7680, 4320, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        DisplayV2World world = streamWorld();
        DisplayV2Session session = sessionOn(world);
        session.access.sizeSupported = [](std::uint32_t w, std::uint32_t h) {
            return w >= 320 && w <= 7680 && h >= 200 && h <= 4320 && std::uint64_t{w} * h <= 33177600;
        };
        DisplayV2ChangeResult result;
        startOwnedDisplayV2(session, result, "s-1", c.width, c.height, false, world.clock + 30000, {});
        EXPECT_EQ(result.ok, !c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(result.stage, 4);
        EXPECT_EQ(result.reason, "unsupported_display_mode");
        EXPECT_EQ(result.windowsError, 50);
        EXPECT_TRUE(result.unsupportedMode);
        EXPECT_FALSE(result.restoreAttempted);
        EXPECT_TRUE(world.configureFlags.empty());
        EXPECT_FALSE(world.stateFile.has_value());
    }
    // The same size refused to a running session leaves its record and layout alone.
    DisplayV2World world = streamWorld();
    DisplayV2Session session = sessionOn(world);
    DisplayV2ChangeResult result;
    startOwnedDisplayV2(session, result, "s-1", 1920, 1080, false, world.clock + 30000, {});
    ASSERT_TRUE(result.ok) << result.reason;
    const Layout during = world.activeLayout();
    const std::optional<std::string> record = world.stateFile;
    // Swapped in after the start, so the start passes and the later resize to width 7681 is
    // refused.
    session.access.sizeSupported = [](std::uint32_t w, std::uint32_t) { return w <= 7680; };
    changeOwnedDisplaySizeV2(session, result, 7681, 4320, world.clock + 30000, {});
    EXPECT_EQ(result.reason, "unsupported_display_mode");
    EXPECT_FALSE(result.restoreAttempted);
    EXPECT_EQ(world.activeLayout(), during);
    EXPECT_EQ(world.stateFile, record);
    // A refused resize does not end the session; its record stays in place for a later restore.
    EXPECT_TRUE(session.active);
}

TEST(DisplayV2StreamChanges, ResizeWithoutAnOwnedLayoutIsRefused) {
    DisplayV2World world = streamWorld();
    DisplayV2Session session = sessionOn(world);
    DisplayV2ChangeResult result;
    changeOwnedDisplaySizeV2(session, result, 1920, 1080, world.clock + 30000, {});
    EXPECT_EQ(result.stage, 1);
    EXPECT_EQ(result.reason, "display_v2_inactive");
    EXPECT_TRUE(world.configureFlags.empty());
    EXPECT_FALSE(world.stateFile.has_value());
}

TEST(DisplayV2StreamChanges, AProviderThatNeverAnswersEndsTheStartAndRestores) {
    DisplayV2World world = streamWorld();
    const Layout before = world.activeLayout();
    // Three failures use up the first attempt and both retries, hence sdkRetries 2 below. With one
    // failure fewer the last attempt would go through.
    world.resizeFailures = 3;
    DisplayV2Session session = sessionOn(world);
    DisplayV2ChangeResult result;
    int confirms = 0;
    // Would say yes on its first call, so confirms serves purely to count the calls, and 0 shows
    // that a failed change is not put to it.
    startOwnedDisplayV2(session, result, "s-1", 2560, 1440, false, world.clock + 30000, [&] { return ++confirms > 0; });
    EXPECT_EQ(result.reason, "display_v2_sdk_resize_failed");
    EXPECT_EQ(result.sdkRetries, 2);
    EXPECT_EQ(confirms, 0) << "a failed change is not confirmed again";
    EXPECT_TRUE(result.restoreAttempted);
    EXPECT_EQ(result.restore.outcome, 1);
    EXPECT_EQ(world.activeLayout(), before);
}

TEST(DisplayV2Restore, RefusedValidationTriesAgainAllowingChanges) {
    DisplayV2World world = streamWorld();
    const Layout before = world.activeLayout();
    DisplayV2Session session = sessionOn(world);
    DisplayV2ChangeResult result;
    startOwnedDisplayV2(session, result, "s-1", 1920, 1080, false, world.clock + 30000, {});
    ASSERT_TRUE(result.ok) << result.reason;
    // Drops the flags recorded by the start, so that the comparison below sees the restore's calls
    // alone.
    world.configureFlags.clear();
    world.rejectValidations = 1;
    const DisplayV2RestoreResult restore = restoreDisplayV2Topology(session, 12000);
    EXPECT_EQ(restore.outcome, 1);
    // The first validation is refused. The second adds 0x400, which allows changes, and the apply
    // keeps that bit while replacing validate (0x40) with apply (0x80).
    EXPECT_EQ(world.configureFlags, std::vector<std::uint32_t>({0x8060, 0x8460, 0x84A0}));
    EXPECT_EQ(world.activeLayout(), before);
    EXPECT_FALSE(world.stateFile.has_value());
}

// Both cases give outcome 0 and leave the topology alone. An unreadable record is also taken out
// of the state file and its text kept unchanged in badFile, so the next restore does not meet it
// again.
TEST(DisplayV2Restore, NothingRecordedOrAnUnreadableRecord) {
    DisplayV2World world = streamWorld();
    DisplayV2Session session = sessionOn(world);
    EXPECT_EQ(restoreDisplayV2Topology(session, 12000).outcome, 0);
    EXPECT_TRUE(world.configureFlags.empty());

    world.stateFile = "{\"schema\":\"zorvane-display-v2\",\"version\":1 }";
    EXPECT_EQ(restoreDisplayV2Topology(session, 12000).outcome, 0);
    EXPECT_FALSE(world.stateFile.has_value());
    EXPECT_EQ(world.badFile, "{\"schema\":\"zorvane-display-v2\",\"version\":1 }");
    EXPECT_TRUE(world.configureFlags.empty());
}

// Compares whole JSON texts, so field names, their order and the limits on numbers are all fixed
// here. Changing any of them in a report breaks this test.
TEST(DisplayV2StreamChanges, StartedReportsFollowTheResult) {
    DisplayV2ChangeResult failed;
    failed.stage = 8;
    // Both error values are set to show which one is reported: nativeError becomes the foreign
    // change, 3, and not the Windows error, 31.
    failed.windowsError = 31;
    failed.foreignChange = 3;
    // Above the limit on purpose: 70 is reported as 64, just as restore stage 12 below is reported
    // as 9.
    failed.foreignCount = 70;
    failed.restoreAttempted = true;
    failed.restore.outcome = 1;
    failed.restore.stage = 12;
    EXPECT_EQ(tracksStartedJson("s", failed, false, true, "{}"),
              "{\"type\":\"worker.v2.tracks.started\",\"sessionId\":\"s\",\"ok\":false,\"nativeStage\":8,"
              "\"nativeError\":3,\"consoleRemoved\":false,\"consoleProof\":false,\"consoleIdentified\":false,"
              "\"foreignCount\":64,\"restoreAttempted\":true,\"restored\":true,\"restoreStage\":9,"
              "\"desktopAvailable\":true,\"display\":{}}");
    DisplayV2ChangeResult ok;
    ok.ok = true;
    // Set although the change succeeded, to show that this report carries no restore fields.
    ok.restoreAttempted = true;
    EXPECT_EQ(workerV2StartedJson("s", ok, true, false, "{\"a\":1}"),
              "{\"type\":\"worker.v2.started\",\"sessionId\":\"s\",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,"
              "\"consoleRemoved\":false,\"consoleProof\":false,\"consoleIdentified\":false,\"foreignCount\":0,"
              "\"desktopAvailable\":false,\"display\":{\"a\":1}}");
    // The same failed result in a third report, which adds the request's ids and epoch. The
    // command is placed in the text as a JSON object, not as a quoted string.
    StreamResize viewport;
    viewport.sessionId = "s";
    viewport.requestId = "r-1";
    viewport.resizeId = "z";
    viewport.epoch = 1;
    EXPECT_EQ(initialViewportV2ResultJson(viewport, failed, false, true, "{}", "{\"type\":\"session.start\"}"),
              "{\"type\":\"worker.initial.result\",\"sessionId\":\"s\",\"requestId\":\"r-1\",\"resizeId\":\"z\","
              "\"epoch\":1,\"ok\":false,\"nativeStage\":8,\"nativeError\":3,\"consoleRemoved\":false,"
              "\"consoleProof\":false,\"consoleIdentified\":false,\"foreignCount\":64,\"desktopAvailable\":true,"
              "\"display\":{},\"nativeReason\":0,\"unchanged\":false,\"command\":{\"type\":\"session.start\"}}");
    // A change that succeeded but whose stream did not restart reads as failed, never stage 0.
    EXPECT_EQ(displayV2NativeStage(ok, false), 9u);
}

TEST(DisplayV2TrackResults, ResizeResultCountersAndMerge) {
    NativeTrackResize resize;
    resize.sessionId = "s";
    resize.requestId = "r";
    resize.resizeId = "z";
    resize.topologyEpoch = 3;
    resize.fps = 30;
    // The sixth value belongs to the track alone; trackResizeOutputs leaves it out and passes on
    // id, size and place.
    resize.tracks = {{"0", 1920, 1080, 0, 0, 2}};
    DisplayV2ChangeResult result;
    result.stage = 8;
    result.windowsError = 31;
    result.foreignChange = 4;
    // Goes over the report's limit and comes out as 64; the 5000 deferred packets passed below
    // come out as 1024.
    result.sdkRetries = 100;
    result.consoleRemoved = true;
    const std::string text = tracksResizeResultJson(resize, result, false, true, "{}", 5000);
    EXPECT_EQ(text, "{\"type\":\"worker.tracks.resize.result\"," + nativeTrackResizeFields(resize) +
                        ",\"ok\":false,\"nativeStage\":8,\"nativeError\":4,\"nativeReason\":0,\"consoleReturned\":true,"
                        "\"profileStage\":0,\"desktopAvailable\":true,\"sdkRetries\":64,\"confirmRetries\":0,"
                        "\"deferredPackets\":1024,\"display\":{}}");
    // The counters written by the report must be read back unchanged, so writer and parser have to
    // agree on names and limits.
    EXPECT_EQ(parseResizeRetryCounters(parseControlJson(text)), (ResizeRetryCounters{64, 0, 1024}));
    // The parser does not round or cap: a fraction, a negative number and 1025, one above the
    // limit, leave the counters at their defaults.
    EXPECT_EQ(parseResizeRetryCounters(
                  parseControlJson(R"({"sdkRetries":2.5,"confirmRetries":-1,"deferredPackets":1025})")),
              ResizeRetryCounters{});

    // The merged start keeps a larger maximum and raises a smaller one to the largest track.
    const Json merged = mergeTrackResizeRequest(parseControlJson(R"({"type":"session.start","maxWidth":3840,"maxHeight":720})"), resize);
    // 3840 is larger than the track's 1920 and stays, while the height of 720 is raised to the
    // track's 1080. Epoch and request id come from the resize.
    EXPECT_EQ(jsonNumber(&jsonMember(&merged, "maxWidth"), 0), 3840);
    EXPECT_EQ(jsonNumber(&jsonMember(&merged, "maxHeight"), 0), 1080);
    EXPECT_EQ(jsonNumber(&jsonMember(&merged, "topologyEpoch"), 0), 3);
    EXPECT_EQ(jsonString(&jsonMember(&merged, "requestId")), "r");
    EXPECT_EQ(trackResizeOutputs(resize), std::vector<DisplayV2Output>({{"0", 1920, 1080, 0, 0}}));
}

}  // namespace
}  // namespace host
