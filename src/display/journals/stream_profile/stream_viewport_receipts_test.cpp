/*
 * These tests check the receipt writers, parsers and record rules, and the predicates that weigh a
 * receipt against a profile, a runtime record, a baseline and an observed topology. They build on
 * World, which derives a profile, its baseline and matching receipts from one resize request, so
 * the digests and leases agree until a test changes something. The usual pattern is to build a
 * valid receipt, alter it or one of the inputs beside it, and expect acceptance or refusal. A
 * change that would also break a digest often has that digest computed again, so that the rule
 * under test is what refuses. The large-cancel test uses a real temporary file; the other tests
 * keep their texts in memory.
 */
#include "display/journals/stream_profile/stream_viewport_receipts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "display/journals/journal_testing.h"
#include "display/journals/runtime_record.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/journals/stream_profile/stream_receipt_checks.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/topology_baseline.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::consoleForeignEntry;
using testing::errorText;
using testing::kLaunchAdapter;
using testing::launchTargets;
using testing::qemuConsoleBinding;
using testing::withReplaced;

// One stream id serves the requests and the profile alike, so a refusal in these tests never comes
// from a stream mismatch.
constexpr const char* kStream = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResizeId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The default asks for 2560x1440 on an output that World builds at 1920x1080, so it is a real
// change. Tests that want a request equal to the current size pass 1920 and 1080.
StreamResize singleRequest(std::uint32_t width = 2560, std::uint32_t height = 1440, const char* monitor = "0") {
    return StreamResize{kStream, "req-1", kResizeId, monitor, width, height, 60, 2};
}

// The defaults repeat the sizes World already has, 1920x1080 beside 1280x720, so a commit of them
// leaves the targets unchanged. Widening the first track needs x1 moved as well: 2560 wide goes
// with x1 at 2560, or the two tracks would overlap.
NativeTrackResize tracksRequest(std::uint32_t width0 = 1920, std::uint32_t width1 = 1280, std::int32_t x1 = 1920) {
    // The epoch is 2 because canonicalResizeRequestText refuses a tracks request of the initial
    // topology; with 1 here World could not even be built from it.
    NativeTrackResize t{kStream, "req-2", kResizeId, 2, 60, {}};
    t.tracks.push_back(NativeTrack{"0", width0, 1080, 0, 0, 1});
    t.tracks.push_back(NativeTrack{"1", width1, 720, x1, 0, 1});
    return t;
}

// A foreign monitor's scope entry; pad lengthens its device paths.
NativeForeignBinding foreignEntry(std::uint32_t n, std::size_t pad) {
    NativeForeignBinding f;
    // The adapter number follows n, so the scope entry and the monitor in the topology can be
    // matched: n = 2 gives 0x1002, the adapter the moved-monitor test looks for.
    f.sourceAdapterLow = f.targetAdapterLow = 0x1000 + n;
    f.sourcePath = f.targetPath = "//?/PCI#VEN_" + std::to_string(n) + "#" + std::string(pad, 'x');
    f.monitorPath = "//?/DISPLAY#MON" + std::to_string(n) + "#" + std::string(pad, 'y');
    f.complete = true;
    return f;
}

// An active console stream with `request` pending, the baseline the service keeps while it runs,
// and what the worker sees: the stream layout with the console switched off. Extra foreign
// monitors sit to the right of everything and make the texts large.
struct World {
    // The three members belong together: the baseline is taken from the profile's layout, and
    // baselineText holds the exact bytes whose digest the receipts carry. After changing the
    // baseline, write its text again before building a receipt.
    NativeStreamProfileRecord profile;
    NativeBaselineRecord baseline;
    std::string baselineText;

    // The request is stored in the profile only as a digest. A receipt built from this World for a
    // different request therefore fails the record check, which is why the tests pass the same
    // request to the constructor and to the receipt builder.
    explicit World(const NativeResizeRequest& request, std::uint32_t extraMonitors = 0, std::size_t pad = 8) {
        CcdBuilder topology;
        // The outputs stand edge to edge. The console covers x 0 to 1024, the first stream output
        // 1024 to 2944 and the second 2944 to 4224, which is where the extra monitors start.
        topology.foreign(1, 0, 0, 1024, 768)
            .active(kLaunchAdapter, 0, 7, 1024, 0, 1920, 1080)
            .active(kLaunchAdapter, 1, 8, 2944, 0, 1280, 720);
        NativeStreamProfileRecord& r = profile;
        r.stream = kStream;
        r.operation = std::string(64, 'b');
        r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
        r.session = 2;
        r.entry = r.current = NativeDisplayLease{100, 3, launchTargets()};
        r.scope.session = 2;
        r.scope.logon = std::string(64, 'c');
        r.scope.tick = 5000;
        // The console has to stay the first entry, because runningScope drops the front one. The
        // extra monitors are appended after it.
        r.scope.foreign = {consoleForeignEntry()};
        for (std::uint32_t k = 0; k < extraMonitors; ++k) {
            // Monitor k sits at 4224 + 1024 * k, so k = 2 gives x 6272 and no two overlap.
            // Numbering starts at 2 because 1 is the console.
            topology.foreign(2 + k, 4224 + 1024 * static_cast<std::int32_t>(k), 0, 1024, 768);
            r.scope.foreign.push_back(foreignEntry(2 + k, pad));
        }
        r.console = qemuConsoleBinding();
        // The console named here, adapter 0x1001, is the foreign monitor 1 added to the builder
        // above. The layout must exist before the next line, which hashes the profile payload that
        // contains it.
        r.profile = streamProfileLayoutSuppressingConsole(topology.data, launchTargets(),
                                                          DisplayV2Console{{0x1001, 0}, {0x1001, 0}, 0, 0});
        r.profileSha256 = sha256Hex(streamProfilePayloadJson(r.profile));
        r.launchSha256 = std::string(64, 'a');
        r.phase = NativeStreamProfilePhase::active;
        r.revision = 2;
        r.resizeSequence = 1;
        // This makes the resize pending: an operation digest, the SHA-256 of the canonical request
        // text, and a sequence equal to resizeSequence. The receipts copy the operation and must
        // carry a request that hashes to the same digest.
        r.resize = NativeStreamProfileResize{std::string(64, 'd'), sha256Hex(canonicalResizeRequestText(request)), 1};

        baseline.deviceInstanceId = r.deviceInstanceId;
        // Generation 3 matches the lease in the profile. A cancel is valid only while its current
        // lease has the baseline's generation.
        baseline.generation = 3;
        const auto targets = launchTargets();
        const auto* single = std::get_if<StreamResize>(&request);
        // A single request names its own monitor. A tracks request names several, so output "0" is
        // passed for it.
        baseline.topology = validateTopologyBaseline(r.profile.layout, targets, single ? single->monitor : "0");
        // The default tick of 6000 is the point from which a cancel's age is measured; the
        // receipts use 7000, which is 1000 later.
        baseline.scope = runningScope();
        // Written once and kept, since the digests, the cancel's embedded baseline and
        // matchesBaseline all work on these exact bytes.
        baselineText = nativeTopologyBaselineJson(baseline);
    }

    // The scope while the stream runs: the console is off, the other foreign monitors stay.
    NativeRecoveryScope runningScope(std::uint64_t tick = 6000) const {
        NativeRecoveryScope s = profile.scope;
        // Relies on the console being the front entry and on the list not being empty; the
        // constructor guarantees both.
        s.foreign.erase(s.foreign.begin());
        s.tick = tick;
        return s;
    }

    // Only the lease follows the argument. The topology stays the profile's original layout, so a
    // test that expects a resized output to be seen must replace it, as the viewport commit check
    // does.
    NativeStreamProfileEvidence evidence(const NativeDisplayLease& lease) const {
        return NativeStreamProfileEvidence{profile.stream,  profile.operation, profile.deviceInstanceId, profile.session,
                                           lease,           runningScope(7000), profile.console,        profile.profile.layout};
    }

    // The text depends on the generation as well as on the sizes. Two leases with equal targets
    // but generations 3 and 4 give different texts and digests, which lets the tests tell a record
    // from before the change from one after it.
    std::string runtimeText(const NativeDisplayLease& lease) const {
        NativeDisplayRuntimeRecord runtime{profile.deviceInstanceId, "stable", lease.generation, {}, ""};
        for (const NativeDisplayTarget& t : lease.targets) runtime.outputs.push_back({t.id, t.width, t.height});
        return nativeDisplayRuntimeJson(runtime);
    }

    // Fills the members that the three receipt kinds have in common. The profile must still have
    // its resize, because the operation is read from it without a test. The kind's own leases,
    // scope and runtime digest are left to the caller.
    template <class Receipt>
    void fillShared(Receipt& r) const {
        r.deviceInstanceId = profile.deviceInstanceId;
        r.profileOperation = profile.operation;
        r.resizeOperation = profile.resize->operation;
        // The digest is taken from the text just stored, not from a second serialisation, so the
        // two agree by construction. A test that replaces profileBefore has to renew the digest
        // too.
        r.profileBefore = nativeStreamProfileJson(profile);
        r.profileBeforeSha256 = sha256Hex(r.profileBefore);
        r.baselineSha256 = sha256Hex(baselineText);
        // The lowest lease value the record accepts; the parser test shows 5fffffffffffffff, one
        // less, being refused.
        r.lease = 0x6000000000000000ull;
        // One output for each of the two targets, with distinct connectors. Dropping one or
        // repeating a connector makes the receipt invalid.
        r.outputs = {NativeStreamLaunchOutput{0x6000000000000001ull, 0}, NativeStreamLaunchOutput{0x6000000000000002ull, 1}};
    }

    // Builds a commit that was applied, moving the lease from generation 3 to 4. The requested
    // size goes to the first target whatever monitor the request names, so a caller resizing
    // monitor "1" must set the targets itself.
    NativeStreamViewportCommit viewportCommit(const StreamResize& request) const {
        NativeStreamViewportCommit c;
        c.request = request;
        fillShared(c);
        c.before = profile.current;
        c.after = NativeDisplayLease{100, 4, launchTargets()};
        c.after.targets[0].width = request.width;
        c.after.targets[0].height = request.height;
        // Has to come after the new size is set, because the digest covers the outputs' sizes. A
        // test that changes the after lease and then checks it against a runtime text must compute
        // this again.
        c.runtimeSha256 = sha256Hex(runtimeText(c.after));
        c.scope = runningScope(7000);
        // A viewport commit whose scope still lists a foreign monitor is refused, so the entries
        // of any extra monitors are removed here.
        c.scope.foreign.clear();
        return c;
    }

    // In a cancel the lease does not move: current stays at generation 3 and the scope keeps the
    // foreign monitors. It carries the whole baseline text besides the digest, so it can be
    // checked without the baseline file.
    NativeStreamViewportCancelEvidence cancel(const NativeResizeRequest& request) const {
        NativeStreamViewportCancelEvidence c;
        c.request = request;
        fillShared(c);
        c.baseline = baselineText;
        c.current = profile.current;
        c.runtimeSha256 = sha256Hex(runtimeText(c.current));
        c.scope = runningScope(7000);
        return c;
    }

    // Both tracks resized in place and placed as the request puts them.
    NativeStreamTrackCommitEvidence trackCommit(const NativeTrackResize& request) const {
        NativeStreamTrackCommitEvidence c;
        c.request = request;
        fillShared(c);
        c.before = profile.current;
        c.after = NativeDisplayLease{100, 4, launchTargets()};
        for (std::size_t i = 0; i < 2; ++i) {
            c.after.targets[i].width = request.tracks[i].width;
            c.after.targets[i].height = request.tracks[i].height;
            // Placements are relative to the first track, which puts the primary output at 0,0.
            // With the second track at x -1280 and the first at 0, the second placement is x
            // -1280, left of the primary.
            c.placements.push_back(NativeOutputPlacement{std::to_string(i), request.tracks[i].x - request.tracks[0].x,
                                                         request.tracks[i].y - request.tracks[0].y, i == 0});
        }
        c.runtimeSha256 = sha256Hex(runtimeText(c.after));
        c.scope = runningScope(7000);
        c.scope.foreign.clear();
        return c;
    }
};

// The text must equal what the request's own field writer gives, since the profile stores its
// digest and a single changed byte would break the link between profile and receipt. The refused
// inputs are a tracks request of epoch 1 and a request id containing a quote.
TEST(StreamViewportReceipts, CanonicalRequestText) {
    EXPECT_EQ(canonicalResizeRequestText(singleRequest()), streamResizeFields(singleRequest()));
    EXPECT_EQ(canonicalResizeRequestText(tracksRequest()), nativeTrackResizeFields(tracksRequest()));
    NativeTrackResize initial = tracksRequest();
    initial.topologyEpoch = 1;
    EXPECT_EQ(errorText([&] { canonicalResizeRequestText(initial); }), "native_stream_journal_invalid");
    StreamResize quoted = singleRequest();
    quoted.requestId = "a\"b";
    EXPECT_EQ(errorText([&] { canonicalResizeRequestText(quoted); }), "native_stream_journal_invalid");
}

TEST(StreamViewportReceipts, ViewportCommitRoundTripsAndDispatches) {
    const World world(singleRequest());
    const NativeStreamViewportCommit commit = world.viewportCommit(singleRequest());
    const std::string text = nativeStreamViewportCommitJson(commit);
    EXPECT_TRUE(text.starts_with("{\"schema\":1,\"kind\":\"native-stream-viewport-commit\",\"request\":{\"sessionId\":"));
    // Text is compared after parsing and writing again, so a member lost or altered on the way
    // shows up without comparing the structures field by field.
    EXPECT_EQ(nativeStreamViewportCommitJson(parseNativeStreamViewportCommit(text)), text);
    EXPECT_EQ(parseViewportReceipt(text).index(), 0u);

    // Each row makes one edit to a valid text. A wrong kind is refused by the dispatcher with its
    // own error; the other edits reach the viewport commit parser, which accepts neither an added
    // space nor an unknown member.
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"extra space", withReplaced(text, "\"rollback\":false", "\"rollback\": false"), "native_stream_journal_invalid"},
        {"extra member", withReplaced(text, "\"rollback\":false", "\"rollback\":false,\"x\":1"), "native_stream_journal_invalid"},
        {"kind one letter off", withReplaced(text, "viewport-commit", "viewport-commix"),
         "native_stream_viewport_receipt_invalid"},
        {"lease below the driver range", withReplaced(text, "\"lease\":\"6000000000000000\"", "\"lease\":\"5fffffffffffffff\""),
         "native_stream_journal_invalid"},
        {"connector none", withReplaced(text, "\"connector\":1}", "\"connector\":4294967295}"), "native_stream_journal_invalid"},
        {"same connector twice", withReplaced(text, "\"connector\":1}", "\"connector\":0}"), "native_stream_journal_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText([&] { parseViewportReceipt(c.text); }), c.error);
    }
}

TEST(StreamViewportReceipts, ViewportCommitRecordRules) {
    // The pending request is 2560x1440 on monitor "0" and the before lease has generation 3, so
    // the rows below can be read against those values.
    const World world(singleRequest());
    struct Case {
        const char* name;
        std::function<void(NativeStreamViewportCommit&)> change;
        bool valid;
    } cases[] = {
        {"as built", [](NativeStreamViewportCommit&) {}, true},
        {"after size not the request's", [](NativeStreamViewportCommit& c) { c.after.targets[0].width = 1920; }, false},
        {"rollback keeping the before sizes",
         [](NativeStreamViewportCommit& c) {
             // A rollback must end with the sizes it began with, while the generation may still
             // rise, here from 3 to 4. The next row sets the flag but keeps 2560x1440, and is
             // refused.
             c.rollback = true;
             c.after.targets = c.before.targets;
         },
         true},
        {"rollback with a changed size", [](NativeStreamViewportCommit& c) { c.rollback = true; }, false},
        {"lower after generation", [](NativeStreamViewportCommit& c) { c.after.generation = 2; }, false},
        {"other service", [](NativeStreamViewportCommit& c) { c.after.servicePid = 101; }, false},
        {"scope with a foreign entry", [](NativeStreamViewportCommit& c) { c.scope.foreign = {consoleForeignEntry()}; }, false},
        {"profile digest off", [](NativeStreamViewportCommit& c) { c.profileBeforeSha256 = std::string(64, 'e'); }, false},
        {"other resize operation", [](NativeStreamViewportCommit& c) { c.resizeOperation = std::string(64, 'e'); }, false},
        {"request not the pending one", [](NativeStreamViewportCommit& c) { c.request.width = 2048; c.after.targets[0].width = 2048; }, false},
        {"before not the profile's lease", [](NativeStreamViewportCommit& c) { c.before.generation = 2; }, false},
        {"profile stopping",
         [&](NativeStreamViewportCommit& c) {
             // The stopped profile is written out and its digest renewed, so text and digest still
             // agree and the refusal comes from the stop request itself.
             NativeStreamProfileRecord p = world.profile;
             p.stopRequested = true;
             c.profileBefore = nativeStreamProfileJson(p);
             c.profileBeforeSha256 = sha256Hex(c.profileBefore);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh commit for each row keeps one row's change from leaking into the next.
        NativeStreamViewportCommit commit = world.viewportCommit(singleRequest());
        c.change(commit);
        EXPECT_EQ(errorText([&] { validateViewportCommitRecord(commit); }).empty(), c.valid);
    }
    // Monitor "1" needs a second target; monitor "0" with two targets is fine (above).
    const World second(singleRequest(2560, 1440, "1"));
    NativeStreamViewportCommit commit = second.viewportCommit(singleRequest(2560, 1440, "1"));
    // The builder put the requested size on the first target, so the targets are reset and the
    // size goes to the second, the one monitor "1" means.
    commit.after.targets = commit.before.targets;
    commit.after.targets[1].width = 2560;
    commit.after.targets[1].height = 1440;
    EXPECT_EQ(errorText([&] { validateViewportCommitRecord(commit); }), "");
    // With one target left in the before lease, the request names a monitor that lease does not
    // have.
    commit.before.targets.pop_back();
    EXPECT_EQ(errorText([&] { validateViewportCommitRecord(commit); }), "native_stream_journal_invalid");
}

TEST(StreamViewportReceipts, CancelRulesForBothRequestKinds) {
    // The tick rows mark both ends of the allowed window. The baseline was taken at 6000, so 6000
    // + 90000 = 96000 is still accepted, while 96001 and 5999 are not.
    struct Case {
        const char* name;
        NativeResizeRequest request;
        std::function<void(NativeStreamViewportCancelEvidence&)> change;
        const char* error;
    } cases[] = {
        {"single", singleRequest(1920, 1080), [](auto&) {}, ""},
        {"tracks", tracksRequest(), [](auto&) {}, ""},
        {"tick 90000 after the baseline's", singleRequest(1920, 1080), [](auto& c) { c.scope.tick = 6000 + 90000; }, ""},
        {"tick 90001 after", singleRequest(1920, 1080), [](auto& c) { c.scope.tick = 6000 + 90001; },
         "native_stream_journal_invalid"},
        {"tick before the baseline's", singleRequest(1920, 1080), [](auto& c) { c.scope.tick = 5999; },
         "native_stream_journal_invalid"},
        {"current generation not the baseline's", singleRequest(1920, 1080), [](auto& c) { c.current.generation = 4; },
         "native_stream_journal_invalid"},
        {"baseline one byte off its digest", singleRequest(1920, 1080),
         [](auto& c) { c.baseline = withReplaced(c.baseline, "\"generation\":3", "\"generation\":3 "); },
         "native_stream_journal_invalid"},
        {"one output for two targets", tracksRequest(), [](auto& c) { c.outputs.pop_back(); }, "native_stream_journal_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // World is built again from each row's request because the profile holds that request's
        // digest; one shared World would refuse the rows of the other kind.
        const World world(c.request);
        NativeStreamViewportCancelEvidence cancel = world.cancel(c.request);
        c.change(cancel);
        EXPECT_EQ(errorText([&] { validateViewportCancelRecord(cancel); }), c.error);
        // Only the valid rows are written, since the writer checks the record first and would
        // throw for the rest.
        if (*c.error == '\0') {
            const std::string text = nativeStreamViewportCancelJson(cancel);
            EXPECT_EQ(nativeStreamViewportCancelJson(parseNativeStreamViewportCancel(text)), text);
            EXPECT_EQ(parseViewportReceipt(text).index(), 2u);
        }
    }
}

TEST(StreamViewportReceipts, CancelRequestKindMustFitTheRequest) {
    const World world(singleRequest(1920, 1080));
    const std::string text = nativeStreamViewportCancelJson(world.cancel(singleRequest(1920, 1080)));
    // "Single" is no known request kind and gets an error of its own. In the second edit "tracks"
    // is a known kind, but the members that follow are those of a single request, so the text
    // fails as an invalid journal.
    EXPECT_EQ(errorText([&] { parseViewportReceipt(withReplaced(text, "\"requestKind\":\"single\"", "\"requestKind\":\"Single\""));
              }),
              "native_stream_cancel_request_invalid");
    EXPECT_EQ(errorText([&] { parseViewportReceipt(withReplaced(text, "\"requestKind\":\"single\"", "\"requestKind\":\"tracks\""));
              }),
              "native_stream_journal_invalid");
}

// A cancel carries both the profile and the baseline text: on a machine with many monitors it is
// larger than a control message may be, and must still be written, read back and accepted.
TEST(StreamViewportReceipts, LargeCancelIsWrittenReadBackAndAccepted) {
    // Each extra monitor has three paths with 300 characters of padding, so 24 of them add 21,600
    // characters to a scope. The profile, the baseline and the cancel each hold such a scope.
    const World world(singleRequest(1920, 1080), 24, 300);
    const NativeStreamViewportCancelEvidence cancel = world.cancel(singleRequest(1920, 1080));
    const std::string text = nativeStreamViewportCancelJson(cancel);
    ASSERT_GT(text.size(), 70000u);
    // The upper bound is the cap of the receipt file. If the fixture grew past it, the writer
    // would refuse the text and the test would no longer show a large receipt being accepted.
    ASSERT_LE(text.size(), 131072u);

    // The random suffix gives each run its own directory, so runs side by side do not meet in one
    // file. The file name itself is fixed, because the access refuses any other.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zorvane-receipt-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::u16string path = (dir / "native-stream-viewport-commit.json").u16string();
    const NativeRuntimeJournalAccess access = nativeStreamViewportReceiptFileAccess(path, [](const std::u16string&) { return true; });
    // The directory was just created, so there is no earlier text to name and the first argument
    // is empty.
    EXPECT_TRUE(access.replace(std::nullopt, text));
    const std::optional<std::string> back = access.read();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, text);
    const NativeStreamViewportReceipt receipt = parseViewportReceipt(*back);
    ASSERT_EQ(receipt.index(), 2u);
    // The cancel read back is put through the full check against the profile, the observed state
    // and the runtime text, which shows that its size costs it nothing beyond the file access.
    EXPECT_TRUE(viewportCancelConsistent(world.profile, world.evidence(world.profile.current), singleRequest(1920, 1080),
                                         std::get<2>(receipt), world.runtimeText(world.profile.current), false));
    // The commit-only access refuses a cancel.
    const NativeRuntimeJournalAccess commits = nativeStreamViewportCommitFileAccess(path, [](const std::u16string&) { return true; });
    // The first argument is the text the file holds and the second is the same text, so the
    // refusal is about the receipt's kind and not about a differing file.
    EXPECT_FALSE(commits.replace(text, text));
    std::filesystem::remove_all(dir);
}

TEST(StreamViewportReceipts, TrackCommitRecordRules) {
    // The rows cover placements, generations and rollback. A new generation is accepted even when
    // the sizes did not change, as in the first row, but a changed size without a new generation
    // is refused.
    struct Case {
        const char* name;
        NativeTrackResize request;
        std::function<void(NativeStreamTrackCommitEvidence&)> change;
        bool valid;
    } cases[] = {
        {"side by side", tracksRequest(), [](auto&) {}, true},
        // A request cannot overlap itself; a rolled-back commit's placements can.
        {"rolled back to an overlap at x 1919",
         tracksRequest(),
         [](auto& c) {
             // After the rollback the first output is 1920 wide again, covering x 0 to 1919. A
             // second output starting at 1919 shares one pixel column with it, so the placements
             // are refused although the sizes are right.
             c.rollback = true;
             c.after.targets = c.before.targets;
             c.placements[1].x = 1919;
         },
         false},
        {"second track left of the first", tracksRequest(1920, 1280, -1280), [](auto&) {}, true},
        {"primary not at the origin", tracksRequest(), [](auto& c) { c.placements[0].primary = false; }, false},
        {"two at the origin", tracksRequest(), [](auto& c) { c.placements[1].x = 0; }, false},
        {"unchanged targets keep the generation",
         tracksRequest(),
         [](auto& c) { c.after.generation = c.before.generation; },
         true},
        {"changed size needs a new generation",
         tracksRequest(2560, 1280, 2560),
         [](auto& c) { c.after.generation = c.before.generation; },
         false},
        {"rollback ignores the request's positions",
         tracksRequest(2560, 1280, 2560),
         [](auto& c) {
             // The request wanted the second track at x 2560, but the restored first output is
             // only 1920 wide, so 1920 is where the second one belongs. This row is valid because
             // a rollback is not held to the requested positions.
             c.rollback = true;
             c.after.targets = c.before.targets;
             c.placements[1].x = 1920;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const World world(c.request);
        NativeStreamTrackCommitEvidence commit = world.trackCommit(c.request);
        c.change(commit);
        EXPECT_EQ(errorText([&] { validateTrackCommitRecord(commit); }).empty(), c.valid);
        if (c.valid) {
            const std::string text = nativeStreamTrackCommitJson(commit);
            EXPECT_EQ(nativeStreamTrackCommitJson(parseNativeStreamTrackCommit(text)), text);
            EXPECT_EQ(parseViewportReceipt(text).index(), 1u);
        }
    }
}

TEST(StreamViewportReceipts, TrackCommitMatchesOnlyItsBaseline) {
    const World world(tracksRequest());
    NativeStreamTrackCommitEvidence commit = world.trackCommit(tracksRequest());
    const NativeOwnedPlacements asRequested = [](const NativeTopologyBaseline&, std::span<const NativeTrack> tracks) {
        std::vector<NativeOutputPlacement> out;
        for (const NativeTrack& t : tracks) out.push_back({t.id, t.x - tracks[0].x, t.y - tracks[0].y, out.empty()});
        return out;
    };
    EXPECT_TRUE(commit.matchesBaseline(world.baselineText, asRequested));
    // The added space leaves the JSON meaning the same but changes the digest, so the match is on
    // the exact text.
    EXPECT_FALSE(commit.matchesBaseline(world.baselineText + " ", asRequested));
    const NativeOwnedPlacements onePixelOff = [&](const NativeTopologyBaseline& b, std::span<const NativeTrack> t) {
        auto out = asRequested(b, t);
        out[1].x += 1;
        return out;
    };
    EXPECT_FALSE(commit.matchesBaseline(world.baselineText, onePixelOff));
    // An empty function cannot say where the request's tracks belong, so a commit that applied its
    // request does not match. The result is false, not an exception.
    EXPECT_FALSE(commit.matchesBaseline(world.baselineText, {}));
    // With rollback the baseline's own placements are the reference.
    commit.rollback = true;
    // The after targets are set back so that the commit obeys the rollback rule as well. The
    // layout function is empty here, which shows that a rollback does not need it.
    commit.after.targets = commit.before.targets;
    commit.placements = world.baseline.topology.layout;
    EXPECT_TRUE(commit.matchesBaseline(world.baselineText, {}));
}

// The profile after the stop that followed the receipt: later revision, stop requested.
NativeStreamProfileRecord stoppedLater(const NativeStreamProfileRecord& p, NativeStreamProfilePhase phase) {
    // Nothing but the phase, the stop flag and the revision changes; the pending resize stays, so
    // the result can still be tied to the receipt.
    NativeStreamProfileRecord later = p;
    later.phase = phase;
    later.stopRequested = true;
    later.revision = p.revision + 1;
    return later;
}

TEST(StreamReceiptPredicates, PrecedesAndSucceeds) {
    const World world(singleRequest(1920, 1080));
    const NativeStreamViewportCommit commit = world.viewportCommit(singleRequest(1920, 1080));
    const NativeStreamViewportCancelEvidence cancel = world.cancel(singleRequest(1920, 1080));
    // The successor the worker writes once the cancel closed the resize.
    NativeStreamProfileRecord closed = world.profile;
    // Closing the resize means removing it and raising the revision by one, from 2 to 3. The
    // current lease stays as it is, since a cancel moves nothing.
    closed.resize.reset();
    closed.revision = 3;
    struct Case {
        const char* name;
        NativeStreamProfileRecord profile;
        bool precedesStrict, precedesStopped, succeedsCancel;
    } cases[] = {
        {"the profile before", world.profile, true, true, false},
        {"stopped later, recovery", stoppedLater(world.profile, NativeStreamProfilePhase::recovery), false, true, false},
        {"stopped later, active", stoppedLater(world.profile, NativeStreamProfilePhase::active), false, true, false},
        {"the closed successor", closed, false, false, true},
        {"the successor keeping its resize",
         [&] {
             // The revision is right for a successor, but the resize is still pending, so the
             // profile counts neither as the one before the receipt nor as the one after it.
             NativeStreamProfileRecord p = closed;
             p.resize = world.profile.resize;
             return p;
         }(),
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag decides whether a profile that was stopped after the receipt still counts as
        // the one before it. An unchanged profile passes either way.
        EXPECT_EQ(c.profile.precedesViewportCommit(commit, false), c.precedesStrict);
        EXPECT_EQ(c.profile.precedesViewportCommit(commit, true), c.precedesStopped);
        EXPECT_EQ(c.profile.precedesViewportCancel(cancel, true), c.precedesStopped);
        EXPECT_EQ(c.profile.succeedsViewportCancel(cancel), c.succeedsCancel);
    }
}

TEST(StreamReceiptChecks, ViewportCommitAgainstWhatIsObserved) {
    const World world(singleRequest());
    const NativeStreamViewportCommit commit = world.viewportCommit(singleRequest());
    const std::string runtime = world.runtimeText(commit.after);
    // Output "0" grew; output "1" moved along to its right.
    NativeStreamProfileEvidence seen = world.evidence(commit.after);
    // The evidence starts with the old layout, so the topology is replaced by one that shows the
    // committed sizes. The second output starts at 2560, the new right edge of the first.
    seen.topology =
        CcdBuilder{}.active(kLaunchAdapter, 0, 7, 0, 0, 2560, 1440).active(kLaunchAdapter, 1, 8, 2560, 0, 1280, 720).data;
    EXPECT_TRUE(world.profile.viewportCommitConsistent(seen, singleRequest(), commit, runtime, false));
    struct Case {
        const char* name;
        std::function<bool()> check;
    } cases[] = {
        {"runtime still changing",
         [&] {
             // The receipt's runtime digest is renewed for the altered text, so the two still
             // belong together and the phase is what makes the check fail.
             NativeDisplayRuntimeRecord r = parseNativeDisplayRuntime(runtime);
             r.phase = "changing";
             r.baselineSha256 = std::string(64, 'f');
             const std::string text = nativeDisplayRuntimeJson(r);
             NativeStreamViewportCommit c = commit;
             c.runtimeSha256 = sha256Hex(text);
             return world.profile.viewportCommitConsistent(seen, singleRequest(), c, text, false);
         }},
        {"lease seen is the one before",
         [&] { return world.profile.viewportCommitConsistent(world.evidence(commit.before), singleRequest(), commit, runtime, false); }},
        {"another request",
         [&] { return world.profile.viewportCommitConsistent(seen, singleRequest(2560, 1600), commit, runtime, false); }},
        {"stopped profile without allowStopped",
         [&] {
             // The profile still carries the same resize, and recovery may accept it elsewhere;
             // with the last argument false, the stop is enough to refuse it.
             return stoppedLater(world.profile, NativeStreamProfilePhase::recovery)
                 .viewportCommitConsistent(seen, singleRequest(), commit, runtime, false);
         }},
        {"a broken receipt",
         [&] {
             NativeStreamViewportCommit c = commit;
             // Both outputs now use connector 0, which the record rules forbid. The check answers
             // false here and does not let an exception out.
             c.outputs[1].connector = 0;
             return world.profile.viewportCommitConsistent(seen, singleRequest(), c, runtime, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.check());
    }
}

TEST(StreamReceiptChecks, CancelSeesForeignChangesSinceTheBaseline) {
    // One extra monitor, numbered 2, gives the scope and the topology a foreign display that
    // remains after the console is switched off.
    const World world(singleRequest(1920, 1080), 1);
    const NativeStreamViewportCancelEvidence cancel = world.cancel(singleRequest(1920, 1080));
    const std::string runtime = world.runtimeText(world.profile.current);
    const NativeStreamProfileEvidence seen = world.evidence(world.profile.current);
    EXPECT_TRUE(viewportCancelConsistent(world.profile, seen, singleRequest(1920, 1080), cancel, runtime, false));
    // The same single request taken as a tracks request is another request.
    EXPECT_FALSE(viewportCancelConsistent(world.profile, seen, tracksRequest(), cancel, runtime, false));
    // The extra foreign monitor moved by one pixel since the baseline.
    NativeStreamProfileEvidence moved = seen;
    for (const DisplayConfigPath& path : moved.topology.paths) {
        // The loop picks the extra monitor by its adapter, 0x1000 + 2. The stream outputs are on
        // another adapter and must stay put, so that the foreign move is the only difference.
        if (path.targetInfo.adapterId.LowPart != 0x1002) continue;
        // A path does not hold its position; it points to a source mode by index, and the position
        // has to be changed there.
        DisplayConfigMode& mode = moved.topology.modes[path.sourceInfo.modeInfoIdx];
        mode.sourceMode.position.y += 1;
    }
    EXPECT_FALSE(viewportCancelConsistent(world.profile, moved, singleRequest(1920, 1080), cancel, runtime, false));
}

TEST(StreamReceiptChecks, TrackCommitAgainstTheLiveSourceModes) {
    const World world(tracksRequest());
    const NativeStreamTrackCommitEvidence commit = world.trackCommit(tracksRequest());
    const std::string runtime = world.runtimeText(commit.after);
    const NativeOwnedPlacements asRequested = [](const NativeTopologyBaseline&, std::span<const NativeTrack> tracks) {
        std::vector<NativeOutputPlacement> out;
        for (const NativeTrack& t : tracks) out.push_back({t.id, t.x - tracks[0].x, t.y - tracks[0].y, out.empty()});
        return out;
    };
    // The original layout already fits this commit: the builder put the outputs at 1024 and 2944,
    // which is 1920 apart, and the request places the second track 1920 to the right of the first.
    // No topology has to be replaced.
    const NativeStreamProfileEvidence seen = world.evidence(commit.after);
    EXPECT_TRUE(trackCommitConsistent(world.profile, seen, tracksRequest(), commit, runtime, world.baselineText, false,
                                      asRequested));
    NativeStreamProfileEvidence off = seen;
    for (const DisplayConfigPath& path : off.topology.paths) {
        // Target 8 is the second stream output. Moving it by one pixel breaks its distance from
        // the first, while the runtime text, which has no positions in it, still matches.
        if (path.targetInfo.adapterId.LowPart != kLaunchAdapter.LowPart || path.targetInfo.id != 8) continue;
        off.topology.modes[path.sourceInfo.modeInfoIdx].sourceMode.position.x += 1;
    }
    EXPECT_FALSE(trackCommitConsistent(world.profile, off, tracksRequest(), commit, runtime, world.baselineText, false,
                                       asRequested));
}

// The service's proof, from the files, that a profile's resize moved its lease: only the receipt
// that closes this very resize, at the lease the service holds now, beside the runtime record
// it names, counts.
TEST(StreamReceiptChecks, AResizeReceiptOnDiskConfirmsOnlyTheLeaseItMovedTheProfileTo) {
    struct File {
        std::optional<std::string> text;
        // The reader refers back to this File, so the File must outlive the access made from it.
        // Replacing always reports failure, which keeps the fixture read-only.
        NativeRuntimeJournalAccess access() const {
            return {[this] { return text; }, [](const std::optional<std::string>&, const std::string&) { return false; }};
        }
    };
    const NativeOwnedPlacements asRequested = [](const NativeTopologyBaseline&, std::span<const NativeTrack> tracks) {
        std::vector<NativeOutputPlacement> out;
        for (const NativeTrack& t : tracks) out.push_back({t.id, t.x - tracks[0].x, t.y - tracks[0].y, out.empty()});
        return out;
    };
    const World single(singleRequest());
    const NativeStreamViewportCommit commit = single.viewportCommit(singleRequest());
    const World tracks(tracksRequest());
    const NativeStreamTrackCommitEvidence trackCommit = tracks.trackCommit(tracksRequest());
    // The receipts are unchanged in these two variants of the profile. In the first there is no
    // resize for a receipt to belong to; in the second the operation differs from the one the
    // receipt names.
    NativeStreamProfileRecord unresized = single.profile;
    unresized.resize.reset();
    NativeStreamProfileRecord otherResize = single.profile;
    otherResize.resize->operation = std::string(64, 'e');
    // The three optional texts stand for the files on disk, with an empty one meaning that the
    // file is absent. The lease is the one the service holds now, which need not be the one in the
    // receipt.
    struct Case {
        const char* name;
        NativeStreamProfileRecord profile;
        std::optional<std::string> receipt;
        std::optional<std::string> runtime;
        std::optional<std::string> baseline;
        NativeDisplayLease lease;
        bool confirmed;
    };
    // A viewport commit is confirmed without a baseline file, but a track commit needs one,
    // because its placements are judged against it. The accepted rows name the after lease,
    // generation 4; the lease before it, generation 3, is refused even beside a valid receipt.
    const Case cases[] = {
        {"the viewport commit of this resize", single.profile, nativeStreamViewportCommitJson(commit),
         single.runtimeText(commit.after), {}, commit.after, true},
        {"the same after the stop that followed it",
         stoppedLater(single.profile, NativeStreamProfilePhase::recovery), nativeStreamViewportCommitJson(commit),
         single.runtimeText(commit.after), {}, commit.after, true},
        {"a lease other than the one it moved to", single.profile, nativeStreamViewportCommitJson(commit),
         single.runtimeText(commit.after), {}, single.profile.current, false},
        {"a runtime record of another generation", single.profile, nativeStreamViewportCommitJson(commit),
         single.runtimeText(single.profile.current), {}, commit.after, false},
        {"no runtime record", single.profile, nativeStreamViewportCommitJson(commit), {}, {}, commit.after, false},
        {"no receipt", single.profile, {}, single.runtimeText(commit.after), {}, commit.after, false},
        {"a receipt that does not parse", single.profile, nativeStreamViewportCommitJson(commit) + " ",
         single.runtimeText(commit.after), {}, commit.after, false},
        {"a profile without a resize", unresized, nativeStreamViewportCommitJson(commit),
         single.runtimeText(commit.after), {}, commit.after, false},
        {"a profile of another resize", otherResize, nativeStreamViewportCommitJson(commit),
         single.runtimeText(commit.after), {}, commit.after, false},
        {"a cancel moves no lease", single.profile, nativeStreamViewportCancelJson(single.cancel(singleRequest())),
         single.runtimeText(commit.after), {}, commit.after, false},
        {"the track commit of this resize with its baseline", tracks.profile, nativeStreamTrackCommitJson(trackCommit),
         tracks.runtimeText(trackCommit.after), tracks.baselineText, trackCommit.after, true},
        {"a track commit without its baseline", tracks.profile, nativeStreamTrackCommitJson(trackCommit),
         tracks.runtimeText(trackCommit.after), {}, trackCommit.after, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The three files are named locals so that they live until the call returns; their
        // accesses point back into them.
        const File receipt{c.receipt}, runtime{c.runtime}, baseline{c.baseline};
        EXPECT_EQ(resizeReceiptConfirmsProfile(receipt.access(), runtime.access(), baseline.access(), c.profile, c.lease,
                                               asRequested),
                  c.confirmed);
    }
}

// A tracks change that ended with the displays as they were before it (the outputs resized and
// back, or never touched) is settled only by the receipt of exactly that change, on the profile
// the worker wrote after it, at a stable runtime.
TEST(StreamReceiptChecks, ATracksChangeRolledBackIsSettledOnlyByItsOwnReceipt) {
    const NativeTrackResize request = tracksRequest(2560, 1280, 2560);
    const World world(request);
    // Turned step by step from an applied commit into a rolled-back one: the flag, the targets,
    // the placements and then the runtime digest. Each of these has to change for the record to
    // hold together.
    NativeStreamTrackCommitEvidence rolledBack = world.trackCommit(request);
    rolledBack.rollback = true;
    // From here on the before and after leases differ only in generation, 3 against 4. The rows
    // that mix the two therefore test whether the generation is compared, not just the sizes.
    rolledBack.after.targets = rolledBack.before.targets;
    rolledBack.placements = world.baseline.topology.layout;
    // The digest from the builder covered the first output at 2560 wide. The targets are back at
    // their old size, so it is computed again from the lease as it is now.
    rolledBack.runtimeSha256 = sha256Hex(world.runtimeText(rolledBack.after));
    NativeStreamTrackCommitEvidence applied = world.trackCommit(request);
    const NativeStreamViewportCancelEvidence cancel = world.cancel(request);
    // What the worker writes once a receipt closed the change.
    const auto closedOn = [&](const NativeDisplayLease& lease) {
        // The lease is a parameter because the receipts end on different ones: a rolled-back
        // commit on generation 4, a cancel on the unchanged generation 3.
        NativeStreamProfileRecord p = world.profile;
        p.resize.reset();
        p.revision = world.profile.revision + 1;
        p.current = lease;
        return p;
    };
    // Differs from the request only in the second track's x, 2600 against 2560. The sizes are
    // equal, so the rows using it show that positions count as part of the change.
    const NativeTrackResize other = tracksRequest(2560, 1280, 2600);
    NativeDisplayRuntimeRecord changing = parseNativeDisplayRuntime(world.runtimeText(rolledBack.after));
    changing.phase = "changing";
    changing.baselineSha256 = std::string(64, 'f');
    NativeStreamTrackCommitEvidence stillChanging = rolledBack;
    // The receipt names the digest of the changing record, so the pair agrees and only the phase
    // can be the reason for refusing.
    stillChanging.runtimeSha256 = sha256Hex(nativeDisplayRuntimeJson(changing));

    // Each row hands over the whole set of inputs, so one of them can be stale while the others
    // fit. The lease is what the native state shows, apart from the leases in the receipt and in
    // the profile.
    struct Case {
        const char* name;
        NativeStreamViewportReceipt receipt;
        NativeStreamProfileRecord profile;
        std::string runtime;
        std::string baseline;
        NativeDisplayLease lease;
        NativeTrackResize request;
        bool settled;
    };
    // Two rows are settled: the rollback on its generation 4 and the cancel on its generation 3.
    // An applied commit is refused although it fits its own request, baseline and runtime, because
    // the displays did not return to what they were.
    const Case cases[] = {
        {"the rolled-back commit", rolledBack, closedOn(rolledBack.after), world.runtimeText(rolledBack.after),
         world.baselineText, rolledBack.after, request, true},
        {"the cancel of an untouched change", cancel, closedOn(cancel.current), world.runtimeText(cancel.current),
         world.baselineText, cancel.current, request, true},
        {"a commit that applied the change", applied, closedOn(applied.after), world.runtimeText(applied.after),
         world.baselineText, applied.after, request, false},
        {"the rolled-back commit of another change", rolledBack, closedOn(rolledBack.after),
         world.runtimeText(rolledBack.after), world.baselineText, rolledBack.after, other, false},
        {"the cancel of another change", cancel, closedOn(cancel.current), world.runtimeText(cancel.current),
         world.baselineText, cancel.current, other, false},
        {"a baseline one byte off", rolledBack, closedOn(rolledBack.after), world.runtimeText(rolledBack.after),
         world.baselineText + " ", rolledBack.after, request, false},
        {"a runtime of the lease before", rolledBack, closedOn(rolledBack.after), world.runtimeText(rolledBack.before),
         world.baselineText, rolledBack.after, request, false},
        {"a runtime still changing", stillChanging, closedOn(stillChanging.after),
         nativeDisplayRuntimeJson(changing), world.baselineText, stillChanging.after, request, false},
        {"the profile still holding the change", rolledBack, world.profile, world.runtimeText(rolledBack.after),
         world.baselineText, rolledBack.after, request, false},
        {"the profile on the lease before", rolledBack, closedOn(rolledBack.before), world.runtimeText(rolledBack.after),
         world.baselineText, rolledBack.after, request, false},
        {"a lease the native state no longer shows", rolledBack, closedOn(rolledBack.after),
         world.runtimeText(rolledBack.after), world.baselineText, rolledBack.before, request, false},
        {"a stop requested since", rolledBack,
         [&] {
             // Starts from the profile that would be accepted and changes the stop flag alone, so
             // the flag is shown to be enough to refuse.
             NativeStreamProfileRecord p = closedOn(rolledBack.after);
             p.stopRequested = true;
             return p;
         }(),
         world.runtimeText(rolledBack.after), world.baselineText, rolledBack.after, request, false},
        {"a viewport commit", world.viewportCommit(singleRequest()), closedOn(rolledBack.after),
         world.runtimeText(rolledBack.after), world.baselineText, rolledBack.after, request, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.profile.confirmsTrackResize(c.request, c.receipt, c.runtime, c.baseline, c.lease), c.settled);
    }
    // The receipt's own part: the rolled-back commit and the cancel match their change, nothing else.
    EXPECT_TRUE(trackCommitMatchesResize(rolledBack, request, world.baselineText, closedOn(rolledBack.after),
                                         world.runtimeText(rolledBack.after)));
    // The applied commit gets a profile and a runtime that fit its own after lease, which leaves
    // the missing rollback as the reason for the refusal.
    EXPECT_FALSE(trackCommitMatchesResize(applied, request, world.baselineText, closedOn(applied.after),
                                          world.runtimeText(applied.after)));
    // The profile here still holds the pending resize, at revision 2 and on the lease before, so
    // it is not one written after the receipt closed the change.
    EXPECT_FALSE(trackCommitMatchesResize(rolledBack, request, world.baselineText, world.profile,
                                          world.runtimeText(rolledBack.after)));
}

}  // namespace
}  // namespace host
