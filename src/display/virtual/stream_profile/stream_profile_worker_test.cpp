#include "display/virtual/stream_profile/stream_profile_worker.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "display/journals/journal_testing.h"
#include "display/journals/runtime_record.h"
#include "display/journals/topology_baseline_record.h"
#include "display/topology/topology_baseline.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/profile/logon_scope.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/owned_layout.h"
#include "display/topology/path_fingerprints.h"
#include "foundation/text/text.h"

namespace host {
namespace {

const std::string kOperation(64, 'b');
const std::string kLaunchSha256(64, 'a');

// A QEMU machine as the worker sees it: the console at the origin and the two leased outputs
// right of it, the service's state, the profile file, and a clock that only the pause between
// verification polls moves.
struct ProfileWorld {
    NativeCcdData shown = testing::consoleWithOutputs();
    std::optional<std::string> profileFile;
    std::int32_t validateCode = 0;
    bool ready = true;
    bool launchAuthorised = true;
    std::string machineUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    std::uint64_t clock = 100000;
    std::uint64_t scopeTick = 6000;
    int applies = 0;
    int streamStops = 0;
    int stateReads = 0;
    int republishAfterRead = 0;  // the service publishes generation 4 after that many reads

    int generation = 3;  // what the service publishes, unless republishAfterRead says otherwise
    bool leaseActive = true;

    Json readState() {
        ++stateReads;
        Json published = state(republishAfterRead != 0 && stateReads > republishAfterRead ? 4 : generation);
        std::get<JsonObject>(published)["leaseActive"] = leaseActive;
        return published;
    }

    static Json state(int generation = 3) {
        return parseControlJson(
            R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":100,"generation":)" +
            std::to_string(generation) + R"(,"leaseActive":true,"activationVerified":true,"configurationPending":false,"recoveryRequired":false,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":4660,"adapterHigh":0,"target":7},{"id":"1","width":1280,"height":720,"adapterLow":4660,"adapterHigh":0,"target":8}]})");
    }

    NativeRuntimeJournalAccess journal() {
        return {[this] { return profileFile; },
                [this](const std::optional<std::string>& expected, const std::string& text) {
                    if (expected != profileFile) return false;
                    profileFile = text;
                    return true;
                }};
    }

    NativeStreamProfileWorkerAccess access() {
        NativeStreamProfileWorkerAccess a;
        a.sessionReady = [this](bool) { return ready; };
        a.readDisplayState = [this](bool) { return readState(); };
        a.topology.query = [this] { return shown; };
        a.topology.configure = [this](const NativeCcdData& ccd, std::uint32_t flags) -> std::int32_t {
            if (flags == kSdcValidateSupplied) return validateCode;
            ++applies;
            // What the supplied topology leaves out stays available, switched off.
            NativeCcdData next = ccd;
            for (const DisplayConfigPath& p : shown.paths) {
                const bool kept = std::any_of(next.paths.begin(), next.paths.end(), [&](const DisplayConfigPath& q) {
                    return sameLuid(q.targetInfo.adapterId, p.targetInfo.adapterId) && q.targetInfo.id == p.targetInfo.id;
                });
                if (!kept)
                    next.paths.push_back(testing::CcdBuilder{}.inactive(p.targetInfo.adapterId, p.sourceInfo.id,
                                                                        p.targetInfo.id)
                                             .data.paths[0]);
            }
            shown = next;
            return 0;
        };
        a.topology.now = [this] { return clock; };
        a.topology.sleep = [this] { clock += 50; };
        a.scopeFromBaseline = [this](const NativeTopologyBaseline& baseline) {
            return captureNativeRecoveryScope(
                baseline, [this] { return NativeRecoveryScope{2, std::string(64, 'c'), scopeTick, {}}; },
                [](const DisplayConfigPath& p) {
                    if (p.sourceInfo.adapterId.LowPart != 0x1001) throw std::logic_error("unexpected foreign path");
                    return testing::consoleForeignEntry();
                });
        };
        a.currentProcessScope = [this] { return NativeRecoveryScope{2, std::string(64, 'c'), scopeTick, {}}; };
        a.readMachineUuid = [this] { return machineUuid; };
        a.adapterIdentity = [](DisplayConfigLuid luid) -> std::optional<NativeConsoleAdapterIdentity> {
            if (luid.LowPart != 0x1001) return std::nullopt;
            return testing::qemuConsoleBinding().adapter;
        };
        a.stopStream = [this] { ++streamStops; };
        a.launchCheck = [this](const NativeStreamProfileRecord& r, bool recovering) {
            return launchAuthorised && !recovering && r.launchSha256 == kLaunchSha256;
        };
        return a;
    }

    std::string phase() const {
        if (!profileFile) return "none";
        return streamProfilePhaseName(parseNativeStreamProfile(*profileFile).phase);
    }
};

Json startRequest(const std::string& launchSha256 = kLaunchSha256, const std::string& session = "stream-1") {
    return parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":")" + session + R"(","profileLaunchSha256":")" +
        launchSha256 + R"(","consoleProfile":{"protocol":"console-profile-v1","sessionId":")" + session +
        R"(","machineUuid":"0f8fad5b-d9cb-469f-a165-70867728950e","model":"std"}})");
}

std::vector<PathFingerprint> allPaths(const NativeCcdData& raw) {
    return foreignPathFingerprints(validateStreamProfileTopology(raw, testing::launchTargets()), {});
}

TEST(StreamProfileWorkerTest, BeginTable) {
    struct Case {
        const char* name;
        std::function<void(ProfileWorld&)> setUp;
        std::string operation;
        std::string launchSha256;
        const char* reason;
        std::uint32_t win32Error;
        const char* phase;
        bool untouched;
    };
    const std::string upper = std::string(63, 'b') + "B";
    const Case cases[] = {
        {"taken", [](ProfileWorld&) {}, kOperation, kLaunchSha256, "", 0, "active", false},
        {"validate refuses", [](ProfileWorld& w) { w.validateCode = 87; }, kOperation, kLaunchSha256,
         "native_stream_profile_validate_failed", 87, "prepared", false},
        {"upper-case operation", [](ProfileWorld&) {}, upper, kLaunchSha256, "native_stream_profile_identity_changed", 0,
         "none", false},
        {"launch digest of 63", [](ProfileWorld&) {}, kOperation, std::string(63, 'a'),
         "native_stream_profile_identity_changed", 0, "none", false},
        {"session not ready", [](ProfileWorld& w) { w.ready = false; }, kOperation, kLaunchSha256,
         "native_stream_profile_identity_changed", 0, "none", false},
        {"another machine", [](ProfileWorld& w) { w.machineUuid = "1f8fad5b-d9cb-469f-a165-70867728950e"; },
         kOperation, kLaunchSha256, "native_stream_profile_console_unverified", 0, "none", true},
        {"launch does not authorise", [](ProfileWorld& w) { w.launchAuthorised = false; }, kOperation, kLaunchSha256,
         "native_stream_profile_launch_unverified", 0, "none", true},
        {"earlier profile not given back",
         [](ProfileWorld& w) {
             auto r = testing::preparedProfile(kLaunchSha256);
             r.operation = std::string(64, 'e');
             w.profileFile = nativeStreamProfileJson(r);
         },
         kOperation, kLaunchSha256, "native_stream_profile_recovery_required", 0, "prepared", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld w;
        c.setUp(w);
        const NativeCcdData before = w.shown;
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
        EXPECT_EQ(worker.begin(startRequest(c.launchSha256), c.operation, false), std::string(c.reason).empty());
        EXPECT_EQ(worker.reason(), c.reason);
        EXPECT_EQ(worker.win32Error(), c.win32Error);
        EXPECT_EQ(w.phase(), c.phase);
        EXPECT_EQ(worker.topologyUntouched(), c.untouched);
        EXPECT_EQ(worker.active(), std::string(c.reason).empty());
        if (worker.active()) {
            EXPECT_EQ(w.applies, 1);
            EXPECT_EQ(allPaths(w.shown), foreignPathFingerprints(worker.record().profile.layout, {}));
        } else {
            EXPECT_EQ(w.shown, before);
        }
        // Only once per object.
        EXPECT_FALSE(worker.begin(startRequest(c.launchSha256), c.operation, false));
        EXPECT_EQ(worker.reason(), c.reason);
    }
}

TEST(StreamProfileWorkerTest, FinishGivesTheConsoleBack) {
    ProfileWorld w;
    const NativeCcdData original = w.shown;
    ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
    ASSERT_TRUE(worker.begin(startRequest(), kOperation, false)) << worker.reason();
    w.scopeTick += 1000;
    EXPECT_TRUE(worker.finish()) << worker.reason();
    EXPECT_EQ(w.phase(), "restored");
    EXPECT_EQ(allPaths(w.shown), allPaths(original));
    EXPECT_TRUE(worker.topologyUntouched());
    EXPECT_EQ(w.streamStops, 1);
    // A second finish has nothing left to do.
    const auto file = w.profileFile;
    EXPECT_TRUE(worker.finish());
    EXPECT_EQ(w.profileFile, file);
}

TEST(StreamProfileWorkerTest, FinishFailuresLeaveTheProfileForRecovery) {
    {
        SCOPED_TRACE("a start that changed nothing");
        ProfileWorld w;
        w.launchAuthorised = false;
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
        EXPECT_FALSE(worker.begin(startRequest(), kOperation, false));
        EXPECT_TRUE(worker.finish());
        EXPECT_EQ(w.phase(), "none");
    }
    {
        SCOPED_TRACE("a refused validation is given back");
        ProfileWorld w;
        w.validateCode = 87;
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
        EXPECT_FALSE(worker.begin(startRequest(), kOperation, false));
        EXPECT_EQ(w.phase(), "prepared");
        w.validateCode = 0;
        EXPECT_TRUE(worker.finish()) << worker.reason();
        EXPECT_EQ(w.phase(), "restored");
        EXPECT_EQ(w.applies, 0);
    }
    {
        SCOPED_TRACE("the session is gone before the restore");
        ProfileWorld w;
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
        ASSERT_TRUE(worker.begin(startRequest(), kOperation, false)) << worker.reason();
        w.launchAuthorised = false;
        EXPECT_FALSE(worker.finish());
        EXPECT_EQ(worker.reason(), "native_stream_profile_identity_changed");
        EXPECT_EQ(w.phase(), "recovery");
    }
    {
        SCOPED_TRACE("the stream does not stop");
        ProfileWorld w;
        auto access = w.access();
        access.stopStream = [] { throw std::runtime_error("encoder stuck"); };
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), access);
        ASSERT_TRUE(worker.begin(startRequest(), kOperation, false)) << worker.reason();
        EXPECT_FALSE(worker.finish());
        EXPECT_EQ(worker.reason(), "native_stream_profile_capture_stop_failed");
        EXPECT_EQ(w.phase(), "active");
    }
}

TEST(StreamProfileWorkerTest, StableEvidenceNeedsALeaseThatStaysPut) {
    ProfileWorld w;
    ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
    ASSERT_TRUE(worker.begin(startRequest(), kOperation, false)) << worker.reason();
    const NativeStreamProfileEvidence evidence = worker.stableEvidence(true);
    EXPECT_EQ(evidence.lease.generation, 3u);
    EXPECT_EQ(evidence.stream, "stream-1");
    // The service republishes between the two reads of one gathering.
    w.republishAfterRead = w.stateReads + 1;
    try {
        worker.stableEvidence(true);
        ADD_FAILURE() << "a moved lease was taken for stable";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "native_stream_profile_identity_changed");
    }
    // Another machine's console adapter is no evidence either.
    ProfileWorld moved;
    ConsoleStreamProfileWorker other(100, 2, moved.journal(), moved.access());
    ASSERT_TRUE(other.begin(startRequest(), kOperation, false)) << other.reason();
    moved.machineUuid = "1f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_THROW(other.stableEvidence(false), std::runtime_error);
}

// A later worker of the same service takes over a profile an earlier one left active.
TEST(StreamProfileWorkerTest, RecoveryTakesTheLeftProfileOverAndRestoresIt) {
    auto recoverJson = [](const std::string& members) {
        return parseControlJson(R"({"type":"worker.profile.recover","sessionId":"stream-1","deviceInstanceId":"ROOT\\DISPLAY\\0001")" +
                                members + "}");
    };
    struct Case {
        const char* name;
        std::function<void(ProfileWorld&)> setUp;
        // The members after deviceInstanceId; SHA stands for the digest of the profile file.
        std::string members;
        bool restored;
        const char* reason;
        const char* phase;
        bool touched = false;  // a refusal after the take-over wrote the journal
    };
    const std::string whole = R"(,"generation":3,"journalSha256":"SHA","operation":")" + kOperation + R"(","workerExited":true)";
    const Case cases[] = {
        {"restored", [](ProfileWorld&) {}, whole, true, "", "restored"},
        {"the earlier worker still counts as alive", [](ProfileWorld& w) { w.launchAuthorised = false; }, whole, false,
         "native_stream_profile_recovery_required", "active"},
        {"workerExited false", [](ProfileWorld&) {},
         R"(,"generation":3,"journalSha256":"SHA","operation":")" + kOperation + R"(","workerExited":false)", false,
         "native_stream_profile_recovery_request_invalid", "active"},
        {"six members", [](ProfileWorld&) {}, R"(,"generation":3,"journalSha256":"SHA","operation":")" + kOperation + R"(")",
         false, "native_stream_profile_recovery_request_invalid", "active"},
        {"a digest without its operation", [](ProfileWorld&) {},
         R"(,"generation":3,"journalSha256":"SHA","operation":"","workerExited":true)", false,
         "native_stream_profile_recovery_request_invalid", "active"},
        {"generation 1.5", [](ProfileWorld&) {},
         R"(,"generation":1.5,"journalSha256":"SHA","operation":")" + kOperation + R"(","workerExited":true)", false,
         "native_stream_profile_recovery_request_invalid", "active"},
        {"another lease generation", [](ProfileWorld&) {},
         R"(,"generation":4,"journalSha256":"SHA","operation":")" + kOperation + R"(","workerExited":true)", false,
         "native_stream_profile_lease_changed", "active"},
        {"nothing named while a profile is left", [](ProfileWorld&) {},
         R"(,"generation":3,"journalSha256":"","operation":"","workerExited":true)", false,
         "native_stream_profile_recovery_required", "active"},
        {"session not usable", [](ProfileWorld& w) { w.ready = false; }, whole, false,
         "native_stream_profile_identity_changed", "active"},
        {"generation 0", [](ProfileWorld&) {},
         R"(,"generation":0,"journalSha256":"SHA","operation":")" + kOperation + R"(","workerExited":true)", false,
         "native_stream_profile_recovery_request_invalid", "active"},
        {"generation 4294967296", [](ProfileWorld&) {},
         R"(,"generation":4294967296,"journalSha256":"SHA","operation":")" + kOperation + R"(","workerExited":true)",
         false, "native_stream_profile_recovery_request_invalid", "active"},
        {"no active lease", [](ProfileWorld& w) { w.leaseActive = false; }, whole, false,
         "native_stream_profile_recovery_required", "active"},
        // The take-over is written before the restore is validated: its failure hands the profile
        // on to the next recovery.
        {"the restore refused by validation", [](ProfileWorld& w) { w.validateCode = 87; }, whole, false,
         "native_stream_profile_recovery_required", "recovery", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld w;
        const NativeCcdData original = w.shown;
        {
            ConsoleStreamProfileWorker first(100, 2, w.journal(), w.access());
            ASSERT_TRUE(first.begin(startRequest(), kOperation, false)) << first.reason();
        }
        NativeStreamProfileWorkerAccess a = w.access();
        // The launch now names a worker that is gone, so only a recovering worker is let in.
        a.launchCheck = [&w](const NativeStreamProfileRecord& r, bool recovering) {
            return w.launchAuthorised && recovering && r.launchSha256 == kLaunchSha256;
        };
        c.setUp(w);
        std::string members = c.members;
        if (const auto at = members.find("SHA"); at != std::string::npos) members.replace(at, 3, sha256Hex(*w.profileFile));
        const auto left = w.profileFile;
        ConsoleStreamProfileWorker second(100, 2, w.journal(), a);
        EXPECT_EQ(second.recover(recoverJson(members)), c.restored);
        EXPECT_EQ(second.reason(), c.reason);
        EXPECT_EQ(w.phase(), c.phase);
        if (c.restored) {
            EXPECT_EQ(allPaths(w.shown), allPaths(original));
        } else if (!c.touched) {
            EXPECT_EQ(w.profileFile, left) << "a refused request leaves the journal untouched";
        } else {
            EXPECT_TRUE(parseNativeStreamProfile(*w.profileFile).stopRequested);
        }
        EXPECT_FALSE(second.recover(recoverJson(members))) << "once per worker";
    }
    {
        // A profile its worker gave back: checked, and answered restored without touching anything.
        SCOPED_TRACE("already restored");
        ProfileWorld w;
        {
            ConsoleStreamProfileWorker first(100, 2, w.journal(), w.access());
            ASSERT_TRUE(first.begin(startRequest(), kOperation, false)) << first.reason();
            ASSERT_TRUE(first.finish()) << first.reason();
        }
        ASSERT_EQ(w.phase(), "restored");
        NativeStreamProfileWorkerAccess a = w.access();
        a.launchCheck = [](const NativeStreamProfileRecord& r, bool recovering) {
            return recovering && r.launchSha256 == kLaunchSha256;
        };
        int configures = 0;
        a.topology.configure = [&configures](const NativeCcdData&, std::uint32_t) {
            ++configures;
            return 0;
        };
        const auto left = w.profileFile;
        ConsoleStreamProfileWorker second(100, 2, w.journal(), a);
        EXPECT_TRUE(second.recover(recoverJson(R"(,"generation":3,"journalSha256":")" + sha256Hex(*left) +
                                               R"(","operation":")" + kOperation + R"(","workerExited":true)")))
            << second.reason();
        EXPECT_EQ(configures, 0);
        EXPECT_EQ(w.profileFile, left);
        EXPECT_EQ(second.reason(), "");
    }
    ProfileWorld empty;
    ConsoleStreamProfileWorker worker(100, 2, empty.journal(), empty.access());
    EXPECT_TRUE(worker.recover(recoverJson(R"(,"generation":3,"journalSha256":"","operation":"","workerExited":true)")));
    EXPECT_EQ(empty.phase(), "none") << "nothing to restore, nothing written";
}

}  // namespace

// A resize names its stream by a UUID.
const std::string kResizeStream = "3f8fad5b-d9cb-469f-a165-70867728950e";

Json resizeStart() { return startRequest(kLaunchSha256, kResizeStream); }

StreamResize profileResize(std::uint32_t width = 1280, std::uint32_t height = 720) {
    return {kResizeStream, "request-1", "4f8fad5b-d9cb-469f-a165-70867728950e", "0", width, height, 60, 2};
}

// The runtime record the service writes when it commits at generation.
std::string stableRuntime(std::uint32_t generation) {
    NativeDisplayRuntimeRecord r;
    r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    r.phase = "stable";
    r.generation = generation;
    r.outputs = {{"0", 1920, 1080}, {"1", 1280, 720}};
    return nativeDisplayRuntimeJson(r);
}

// What every receipt of the service names of the profile its resize started from.
template <class Receipt>
void nameTheProfile(Receipt& c, const std::string& profileText, const NativeStreamProfileRecord& profile) {
    c.deviceInstanceId = profile.deviceInstanceId;
    c.profileOperation = profile.operation;
    c.resizeOperation = profile.resize ? profile.resize->operation : std::string(64, 'f');
    c.profileBefore = profileText;
    c.profileBeforeSha256 = sha256Hex(profileText);
    c.lease = 0x6000000000000000ULL;
    c.outputs = {{0x1111, 1}, {0x2222, 2}};
}

// The service's commit receipt for the profile's resize in flight, moving the lease to generation 4
// at the fixture's sizes.
std::pair<NativeStreamViewportCommit, std::string> commitReceipt(const std::string& profileText,
                                                                 const StreamResize& request) {
    const NativeStreamProfileRecord profile = parseNativeStreamProfile(profileText);
    NativeStreamViewportCommit c;
    c.request = request;
    nameTheProfile(c, profileText, profile);
    c.baselineSha256 = std::string(64, 'e');
    c.runtimeSha256 = sha256Hex(stableRuntime(4));
    c.before = profile.current;
    c.after = NativeDisplayLease{100, 4, testing::launchTargets()};
    c.scope = NativeRecoveryScope{2, std::string(64, 'c'), 6000, {}};
    return {c, stableRuntime(4)};
}

// The service's cancel receipt for an unchanged resize: the lease stays at generation 3.
NativeStreamViewportCancelEvidence cancelReceipt(const std::string& profileText, const NativeResizeRequest& request,
                                                 const NativeStreamProfileEvidence& evidence) {
    const NativeStreamProfileRecord profile = parseNativeStreamProfile(profileText);
    NativeBaselineRecord baseline;
    baseline.deviceInstanceId = profile.deviceInstanceId;
    baseline.generation = profile.current.generation;
    baseline.topology = validateTopologyBaseline(compactActiveCcd(evidence.topology), profile.current.targets, "0");
    baseline.scope = evidence.scope;
    NativeStreamViewportCancelEvidence c;
    c.request = request;
    nameTheProfile(c, profileText, profile);
    c.baseline = nativeTopologyBaselineJson(baseline);
    c.baselineSha256 = sha256Hex(c.baseline);
    c.runtimeText = stableRuntime(3);
    c.runtimeSha256 = sha256Hex(c.runtimeText);
    c.current = profile.current;
    c.scope = evidence.scope;
    return c;
}

TEST(StreamProfileWorkerResizeTest, AResizeIsRecordedInFlightOnceAndRefusedBeside) {
    ProfileWorld w;
    ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
    ASSERT_TRUE(worker.begin(resizeStart(), kOperation, false)) << worker.reason();
    const StreamResize resize = profileResize();
    StreamResize otherStream = resize;
    otherStream.sessionId = "5f8fad5b-d9cb-469f-a165-70867728950e";
    const auto before = w.profileFile;
    EXPECT_FALSE(worker.beginViewport(otherStream));
    EXPECT_EQ(w.profileFile, before);
    ASSERT_TRUE(worker.allowsResize(resize)) << worker.reason();
    const NativeStreamProfileRecord recorded = parseNativeStreamProfile(*w.profileFile);
    ASSERT_TRUE(recorded.resize.has_value());
    EXPECT_EQ(recorded.resize->requestSha256, sha256Hex(streamResizeFields(resize)));
    EXPECT_EQ(recorded.resize->sequence, 1u);
    // A second resize while the first is in flight is refused and changes nothing.
    const auto inFlight = w.profileFile;
    EXPECT_FALSE(worker.allowsResize(profileResize(1600)));
    EXPECT_EQ(w.profileFile, inFlight);
    // The same resizeId again, on a fresh profile, is another operation.
    ProfileWorld again;
    ConsoleStreamProfileWorker second(100, 2, again.journal(), again.access());
    ASSERT_TRUE(second.begin(resizeStart(), kOperation, false)) << second.reason();
    ASSERT_TRUE(second.allowsResize(resize));
    EXPECT_NE(parseNativeStreamProfile(*again.profileFile).resize->operation, recorded.resize->operation);
}

TEST(StreamProfileWorkerResizeTest, ACompletionSettlesOnlyOnTheServicesReceipt) {
    using Receipt = std::optional<std::pair<NativeStreamViewportCommit, std::string>>;
    struct Case {
        const char* name;
        int generationAfter;       // what the service publishes once the change ended
        bool receipt;              // the commit receipt is on disk
        std::function<void(std::pair<NativeStreamViewportCommit, std::string>&)> spoil;
        bool cancelAccepted;       // the service's answer to an unchanged report
        StreamResize completed;    // what the completion is called with
        bool settled;
        const char* phase;
        bool resizeLeft;
        std::uint32_t stage;
        std::uint32_t generation;  // the profile's current lease afterwards
    };
    // The service sets output "0" again at its size; the change moves the lease all the same.
    const StreamResize resize = profileResize(1920, 1080);
    const Case cases[] = {
        {"committed", 4, true, {}, false, resize, true, "active", false, 0, 4},
        {"no receipt", 4, false, {}, false, resize, false, "recovery", true, 5, 3},
        {"a receipt of another runtime", 4, true, [](auto& r) { r.second = stableRuntime(5); }, false, resize, false,
         "recovery", true, 5, 3},
        {"a receipt from another profile text", 4, true, [](auto& r) { r.first.profileBefore = "{}"; }, false, resize,
         false, "recovery", true, 5, 3},
        {"unchanged and cancelled", 3, false, {}, true, resize, true, "active", false, 0, 3},
        {"unchanged and refused", 3, false, {}, false, resize, false, "recovery", true, 3, 3},
        {"another request", 4, true, {}, false, profileResize(1600), false, "active", true, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld w;
        int cancels = 0;
        NativeStreamProfileWorkerAccess access = w.access();
        std::optional<std::string> recordedText;
        access.buildViewportCancel = [&](const NativeStreamProfileRecord&, const NativeResizeRequest& request,
                                         const NativeStreamProfileEvidence& evidence)
            -> std::optional<NativeStreamViewportCancelEvidence> {
            ++cancels;
            if (!c.cancelAccepted || !recordedText) return std::nullopt;
            return cancelReceipt(*recordedText, request, evidence);
        };
        access.readViewportCommit = [&]() -> Receipt {
            if (!c.receipt || !recordedText) return std::nullopt;
            auto r = commitReceipt(*recordedText, resize);
            if (c.spoil) c.spoil(r);
            return r;
        };
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), access);
        ASSERT_TRUE(worker.begin(resizeStart(), kOperation, false)) << worker.reason();
        ASSERT_TRUE(worker.allowsResize(resize));
        recordedText = w.profileFile;
        w.generation = c.generationAfter;
        EXPECT_EQ(worker.completeViewport(c.completed, true), c.settled) << worker.reason();
        const NativeStreamProfileRecord after = parseNativeStreamProfile(*w.profileFile);
        EXPECT_EQ(w.phase(), c.phase);
        EXPECT_EQ(after.resize.has_value(), c.resizeLeft);
        EXPECT_EQ(worker.profileStage(), c.stage);
        EXPECT_EQ(after.current.generation, c.generation);
        EXPECT_EQ(worker.active(), c.settled);
        EXPECT_EQ(cancels, c.generationAfter == 3 ? 1 : 0);
        if (!c.settled) {
            EXPECT_EQ(worker.reason(), "native_stream_profile_recovery_required");
        }
    }
}

// The profile's two outputs as a tracks change after the start asks for them.
NativeTrackResize profileTracks(std::uint32_t topologyEpoch = 2) {
    NativeTrackResize r;
    r.sessionId = kResizeStream;
    r.requestId = "request-2";
    r.resizeId = "6f8fad5b-d9cb-469f-a165-70867728950e";
    r.topologyEpoch = topologyEpoch;
    r.fps = 60;
    r.tracks = {{"0", 1920, 1080, 0, 0, topologyEpoch}, {"1", 1280, 720, 1920, 0, topologyEpoch}};
    return r;
}

// The service's track commit for the profile's tracks change in flight, taken against the
// baseline of the displays as shown; the lease moves to generation 4 unless rolled back in place.
NativeStreamTrackCommitEvidence trackReceipt(const std::string& profileText, const NativeTrackResize& request,
                                             const NativeCcdData& shown, bool rollback, std::uint32_t generation) {
    const NativeStreamProfileRecord profile = parseNativeStreamProfile(profileText);
    NativeBaselineRecord baseline;
    baseline.deviceInstanceId = profile.deviceInstanceId;
    baseline.generation = profile.current.generation;
    baseline.topology = validateTopologyBaseline(compactActiveCcd(shown), profile.current.targets, "0");
    baseline.scope = NativeRecoveryScope{2, std::string(64, 'c'), 6000, {}};
    NativeStreamTrackCommitEvidence c;
    c.request = request;
    nameTheProfile(c, profileText, profile);
    c.baselineText = nativeTopologyBaselineJson(baseline);
    c.baselineSha256 = sha256Hex(c.baselineText);
    c.runtimeText = stableRuntime(generation);
    c.runtimeSha256 = sha256Hex(c.runtimeText);
    c.rollback = rollback;
    c.before = profile.current;
    c.after = NativeDisplayLease{100, generation, testing::launchTargets()};
    c.scope = *baseline.scope;
    c.placements = rollback ? baseline.topology.layout : validateOwnedLayout(baseline.topology, request.tracks).layout;
    return c;
}

TEST(StreamProfileWorkerResizeTest, ATracksChangeIsRecordedOnlyWhenItFitsTheProfile) {
    struct Case {
        const char* name;
        NativeTrackResize request;
        bool recorded;
    };
    NativeTrackResize oneTrack = profileTracks();
    oneTrack.tracks.pop_back();
    NativeTrackResize otherStream = profileTracks();
    otherStream.sessionId = "5f8fad5b-d9cb-469f-a165-70867728950e";
    NativeTrackResize overlapping = profileTracks();
    overlapping.tracks[1].x = 100;
    const Case cases[] = {
        {"the start's own topology", profileTracks(1), false},
        {"one track for two outputs", oneTrack, false},
        {"another stream", otherStream, false},
        {"tracks that overlap", overlapping, false},
        {"the two outputs", profileTracks(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld w;
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
        ASSERT_TRUE(worker.begin(resizeStart(), kOperation, true)) << worker.reason();
        const auto before = w.profileFile;
        EXPECT_EQ(worker.beginTracks(c.request), c.recorded) << worker.reason();
        if (!c.recorded) {
            EXPECT_EQ(w.profileFile, before) << "a refused change leaves the journal untouched";
            continue;
        }
        const NativeStreamProfileRecord recorded = parseNativeStreamProfile(*w.profileFile);
        ASSERT_TRUE(recorded.resize.has_value());
        EXPECT_EQ(recorded.resize->requestSha256, sha256Hex(nativeTrackResizeFields(c.request)));
        EXPECT_FALSE(worker.active());
        const auto inFlight = w.profileFile;
        EXPECT_FALSE(worker.beginTracks(c.request)) << "one change at a time";
        EXPECT_EQ(w.profileFile, inFlight);
    }
}

TEST(StreamProfileWorkerResizeTest, ATracksCompletionSettlesOnlyOnAReceiptThatAgreesWithTheChange) {
    struct Case {
        const char* name;
        int generationAfter;  // what the service publishes once the change ended
        bool applied;         // the change reported success
        bool receipt;
        bool rollback;        // the receipt's flag
        std::function<void(NativeStreamTrackCommitEvidence&)> spoil;
        bool cancelAccepted;
        NativeTrackResize completed;
        bool settled;
        const char* phase;
        std::uint32_t generation;  // the profile's current lease afterwards
    };
    const NativeTrackResize request = profileTracks();
    NativeTrackResize wider = request;
    wider.tracks[1].width = 1600;
    const Case cases[] = {
        {"committed", 4, true, true, false, {}, false, request, true, "active", 4},
        {"a success the receipt rolled back", 4, true, true, true, {}, false, request, false, "recovery", 3},
        {"a failure rolled back onto a new lease", 4, false, true, true, {}, false, request, true, "active", 4},
        {"a failure the receipt says applied", 4, false, true, false, {}, false, request, false, "recovery", 3},
        {"no receipt", 4, true, false, false, {}, false, request, false, "recovery", 3},
        {"a receipt against another baseline", 4, true, true, false,
         [](NativeStreamTrackCommitEvidence& r) { r.baselineText += " "; }, false, request, false, "recovery", 3},
        {"a receipt of another runtime", 4, true, true, false,
         [](NativeStreamTrackCommitEvidence& r) { r.runtimeText = stableRuntime(5); }, false, request, false,
         "recovery", 3},
        {"unchanged and cancelled", 3, false, false, false, {}, true, request, true, "active", 3},
        {"unchanged and refused", 3, false, false, false, {}, false, request, false, "recovery", 3},
        {"another request", 4, true, true, false, {}, false, wider, false, "recovery", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld w;
        int cancels = 0;
        std::optional<std::string> recordedText;
        NativeStreamProfileWorkerAccess access = w.access();
        access.buildViewportCancel = [&](const NativeStreamProfileRecord&, const NativeResizeRequest& r,
                                         const NativeStreamProfileEvidence& evidence)
            -> std::optional<NativeStreamViewportCancelEvidence> {
            ++cancels;
            if (!c.cancelAccepted || !recordedText) return std::nullopt;
            return cancelReceipt(*recordedText, r, evidence);
        };
        access.readTrackCommit = [&]() -> std::optional<NativeStreamTrackCommitEvidence> {
            if (!c.receipt || !recordedText) return std::nullopt;
            NativeStreamTrackCommitEvidence r = trackReceipt(*recordedText, request, w.shown, c.rollback, 4);
            if (c.spoil) c.spoil(r);
            return r;
        };
        ConsoleStreamProfileWorker worker(100, 2, w.journal(), access);
        ASSERT_TRUE(worker.begin(resizeStart(), kOperation, true)) << worker.reason();
        ASSERT_TRUE(worker.beginTracks(request)) << worker.reason();
        recordedText = w.profileFile;
        w.generation = c.generationAfter;
        EXPECT_EQ(worker.completeTracks(c.completed, c.applied), c.settled) << worker.reason();
        const NativeStreamProfileRecord after = parseNativeStreamProfile(*w.profileFile);
        EXPECT_EQ(w.phase(), c.phase);
        EXPECT_EQ(after.resize.has_value(), !c.settled);
        EXPECT_EQ(after.current.generation, c.generation);
        EXPECT_EQ(worker.active(), c.settled);
        EXPECT_EQ(cancels, c.generationAfter == 3 ? 1 : 0);
        if (!c.settled) {
            EXPECT_EQ(worker.reason(), "native_stream_profile_recovery_required");
        } else {
            // Settled, the profile takes the next change.
            EXPECT_TRUE(worker.beginTracks(profileTracks(3))) << worker.reason();
        }
    }
}

TEST(StreamProfileWorkerResizeTest, TheConsoleBindingIsOfferedOnlyForTheResizeInFlight) {
    ProfileWorld w;
    ConsoleStreamProfileWorker worker(100, 2, w.journal(), w.access());
    ASSERT_TRUE(worker.begin(resizeStart(), kOperation, false)) << worker.reason();
    const StreamResize resize = profileResize();
    const NativeConsoleBinding binding = worker.record().console;
    // Nothing is in flight yet.
    EXPECT_FALSE(worker.ownsLaunch(resize, binding));
    ASSERT_TRUE(worker.allowsResize(resize));
    const NativeTopologyBaseline baseline =
        validateTopologyBaseline(compactActiveCcd(w.shown), testing::launchTargets(), "0");
    EXPECT_TRUE(worker.ownsLaunch(resize, binding));
    const auto offered = worker.consoleBinding(resize, baseline);
    ASSERT_TRUE(offered.has_value());
    EXPECT_TRUE(sameStreamConsoleIdentity(*offered, binding));
    struct Case {
        const char* name;
        std::function<void(ProfileWorld&, StreamResize&, NativeTopologyBaseline&, NativeConsoleBinding&)> change;
    };
    const Case cases[] = {
        {"another request", [](ProfileWorld&, StreamResize& r, auto&, auto&) { r.width = 1600; }},
        {"another console model", [](ProfileWorld&, StreamResize&, auto&, NativeConsoleBinding& b) { b.model = "cirrus"; }},
        {"a baseline for monitor 1", [](ProfileWorld&, StreamResize&, NativeTopologyBaseline& b, auto&) {
             b.replacedMonitor = "1";
         }},
        {"the lease moved", [](ProfileWorld& world, StreamResize&, auto&, auto&) { world.generation = 4; }},
        {"another logon", [](ProfileWorld& world, StreamResize&, auto&, auto&) { world.scopeTick = 10; }},
        {"the profile file changed behind it",
         [](ProfileWorld& world, StreamResize&, auto&, auto&) { world.profileFile = *world.profileFile + " "; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld saved = w;
        StreamResize r = resize;
        NativeTopologyBaseline b = baseline;
        NativeConsoleBinding console = binding;
        c.change(w, r, b, console);
        const bool owns = worker.ownsLaunch(r, console);
        const bool offers = worker.consoleBinding(r, b).has_value();
        EXPECT_FALSE(owns && offers);
        w.profileFile = saved.profileFile;
        w.generation = saved.generation;
        w.scopeTick = saved.scopeTick;
    }
}
// A worker that died with a resize in flight: a fresh worker takes the lease the service moved on
// only from the one receipt that proves the move, then gives the console back.
TEST(StreamProfileWorkerResizeTest, ARecoveryTakesAMovedLeaseOnlyFromTheReceiptThatProvesIt) {
    enum class Left { viewport, tracks };
    enum class Receipt { none, viewportCommit, trackCommit, otherRuntime };
    struct Case {
        const char* name;
        Left left;            // the change the earlier worker had in flight
        int generationAfter;  // the lease the service holds when the recovery runs
        Receipt receipt;
        bool restored;
    };
    const Case cases[] = {
        {"a committed resize", Left::viewport, 4, Receipt::viewportCommit, true},
        {"a committed tracks change", Left::tracks, 4, Receipt::trackCommit, true},
        {"a moved lease without its receipt", Left::viewport, 4, Receipt::none, false},
        {"a receipt of another runtime", Left::viewport, 4, Receipt::otherRuntime, false},
        {"a viewport commit for a tracks change", Left::tracks, 4, Receipt::viewportCommit, false},
        {"a resize that never reached the service", Left::viewport, 3, Receipt::none, true},
    };
    const StreamResize resize = profileResize(1920, 1080);
    const NativeTrackResize tracks = profileTracks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileWorld w;
        const NativeCcdData original = w.shown;
        {
            ConsoleStreamProfileWorker first(100, 2, w.journal(), w.access());
            ASSERT_TRUE(first.begin(resizeStart(), kOperation, true)) << first.reason();
            ASSERT_TRUE(c.left == Left::viewport ? first.allowsResize(resize) : first.beginTracks(tracks));
        }
        const std::string recordedText = *w.profileFile;
        w.generation = c.generationAfter;
        NativeStreamProfileWorkerAccess a = w.access();
        a.launchCheck = [](const NativeStreamProfileRecord& r, bool recovering) {
            return recovering && r.launchSha256 == kLaunchSha256;
        };
        a.readViewportCommit = [&]() -> std::optional<std::pair<NativeStreamViewportCommit, std::string>> {
            if (c.receipt == Receipt::viewportCommit) return commitReceipt(recordedText, resize);
            if (c.receipt == Receipt::otherRuntime) {
                auto r = commitReceipt(recordedText, resize);
                r.second = stableRuntime(5);
                return r;
            }
            return std::nullopt;
        };
        a.readTrackCommit = [&]() -> std::optional<NativeStreamTrackCommitEvidence> {
            if (c.receipt != Receipt::trackCommit) return std::nullopt;
            return trackReceipt(recordedText, tracks, w.shown, false, 4);
        };
        ConsoleStreamProfileWorker second(100, 2, w.journal(), a);
        const Json request = parseControlJson(
            R"({"type":"worker.profile.recover","sessionId":")" + kResizeStream +
            R"(","deviceInstanceId":"ROOT\\DISPLAY\\0001","generation":)" + std::to_string(c.generationAfter) +
            R"(,"journalSha256":")" + sha256Hex(recordedText) + R"(","operation":")" + kOperation +
            R"(","workerExited":true})");
        EXPECT_EQ(second.recover(request), c.restored) << second.reason();
        if (c.restored) {
            EXPECT_EQ(w.phase(), "restored");
            EXPECT_EQ(allPaths(w.shown), allPaths(original));
            EXPECT_EQ(parseNativeStreamProfile(*w.profileFile).current.generation,
                      static_cast<std::uint32_t>(c.generationAfter));
        } else {
            EXPECT_EQ(second.reason(), "native_stream_profile_recovery_required");
            EXPECT_EQ(*w.profileFile, recordedText) << "a refused recovery leaves the journal untouched";
        }
    }
}
}  // namespace host
