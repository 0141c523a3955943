#include "display/virtual/stream_profile/stream_profile_worker.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include "display/journals/journal_testing.h"
#include "display/profile/logon_scope.h"
#include "display/topology/ccd/ccd_snapshot.h"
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

    Json readState() {
        ++stateReads;
        return state(republishAfterRead != 0 && stateReads > republishAfterRead ? 4 : 3);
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

Json startRequest(const std::string& launchSha256 = kLaunchSha256) {
    return parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":"stream-1","profileLaunchSha256":")" + launchSha256 +
        R"(","consoleProfile":{"protocol":"console-profile-v1","sessionId":"stream-1","machineUuid":"0f8fad5b-d9cb-469f-a165-70867728950e","model":"std"}})");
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
        } else {
            EXPECT_EQ(w.profileFile, left) << "a refused request leaves the journal untouched";
        }
        EXPECT_FALSE(second.recover(recoverJson(members))) << "once per worker";
    }
    ProfileWorld empty;
    ConsoleStreamProfileWorker worker(100, 2, empty.journal(), empty.access());
    EXPECT_TRUE(worker.recover(recoverJson(R"(,"generation":3,"journalSha256":"","operation":"","workerExited":true)")));
    EXPECT_EQ(empty.phase(), "none") << "nothing to restore, nothing written";
}

}  // namespace
}  // namespace host
