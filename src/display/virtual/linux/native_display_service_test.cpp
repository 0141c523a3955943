#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "display/journals/topology_baseline_record.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_baseline.h"
#include "display/virtual/driver/control_client.h"
#include "display/virtual/driver/linux/simulated_control_driver.h"
#include "display/virtual/native/native_display_service.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"

namespace host {
namespace {

using virtual_display::driver::ControlTransport;

// The simulated driver; created outputs may be given the adapter and target of a sample.
class SimulatedTransport final : public ControlTransport {
public:
    std::optional<std::pair<std::uint32_t, std::uint32_t>> adapterAndTarget;
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
        ++*calls;
        const bool ok = virtual_display::driver::simulatedDriverCall(ioctl, input, inputSize, output, outputSize,
                                                                      bytesReturned, windowsError);
        if (ok && ioctl == 0x22E430 && adapterAndTarget) {
            auto* reply = static_cast<std::uint8_t*>(output);
            virtual_display::driver::putU32(reply + 32, adapterAndTarget->first);
            virtual_display::driver::putU32(reply + 40, adapterAndTarget->second);
        }
        return ok;
    }
};

struct Write {
    std::string text;
    bool flush;
};

class NativeDisplayServiceTest : public LinuxRootTest {
protected:
    NativeDisplayServiceAccess access() {
        NativeDisplayServiceAccess a;
        a.tick = [this] { return now.load(); };
        a.processId = 4212;
        a.readConfig = [this] { return parseControlJson(config); };
        a.openTransport = [this](const std::string&) -> std::unique_ptr<ControlTransport> {
            opens.push_back(now);
            if (!driverPresent) return nullptr;
            auto transport = std::make_unique<SimulatedTransport>();
            transport->adapterAndTarget = adapterAndTarget;
            transport->calls = driverCalls;
            return transport;
        };
        a.loadOwner = [] {
            NativeDisplayOwnerRecord owner;
            std::memcpy(owner.bytes.data(), "ZORVANE1", 8);
            owner.setOwnerLease(0x6000000000000011ULL);
            virtual_display::driver::putU64(&owner.bytes[16], 101);
            virtual_display::driver::putU64(&owner.bytes[24], 102);
            std::memset(&owner.bytes[32], 0x33, 32);
            return owner;
        };
        a.runtimeFile.read = [this] { return runtimeText; };
        a.runtimeFile.replace = [this](const std::optional<std::string>& expected, const std::string& text) {
            if (expected != runtimeText || !runtimeWritable) return false;
            if (runtimeRefusals > 0) {
                --runtimeRefusals;
                return false;
            }
            runtimeText = text;
            return true;
        };
        a.writeState = [this](const std::string& text, bool flush) {
            writes.push_back({text, flush});
            return true;
        };
        NativeRuntimeJournalAccess baseline;
        baseline.read = [this] { return baselineText; };
        baseline.replace = [this](const std::optional<std::string>& expected, const std::string& text) {
            if (expected != baselineText) return false;
            if (baselineRefusals > 0) {
                --baselineRefusals;
                return false;
            }
            baselineText = text;
            return true;
        };
        a.baselineFile = baseline;
        a.steadyMs = [this] { return steady; };
        return a;
    }
    static std::string runtime(const char* phase, std::uint32_t generation) {
        NativeDisplayRuntimeRecord record;
        record.deviceInstanceId = "ROOT\\DISPLAY\\0001";
        record.phase = phase;
        record.generation = generation;
        record.outputs = {{"0", 1920, 1080}};
        return nativeDisplayRuntimeJson(record);
    }
    // The signature a caller reads from the state the service publishes now.
    static std::string signatureOf(NativeDisplayService& service) {
        try {
            return nativeDisplayStateSignature(parseControlJson(service.stateJson()));
        } catch (const std::exception&) {
            return "";  // a state without a lease has none
        }
    }
    std::string runtimePhase() {
        const Json record = parseControlJson(*runtimeText);
        return jsonString(&jsonMember(&record, "phase"));
    }

    std::atomic<std::uint64_t> now{100000};  // read by the watchdog's thread too
    std::string config =
        R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
    bool driverPresent = true;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> adapterAndTarget;
    std::optional<std::string> runtimeText;
    bool runtimeWritable = true;
    int runtimeRefusals = 0;   // the next writes of each journal that are refused
    int baselineRefusals = 0;
    std::vector<std::uint64_t> opens;
    std::vector<Write> writes;
    std::optional<std::string> baselineText;
    std::shared_ptr<int> driverCalls = std::make_shared<int>(0);
    std::int64_t steady = 50000;
};

TEST_F(NativeDisplayServiceTest, PublishedStateReadsAsTheSample) {
    runtimeText = runtime("stable", 6);
    adapterAndTarget = {{52431, 260}};
    NativeDisplayServiceAccess a = access();
    a.renderAdapter = [] { return std::optional<std::uint64_t>(0xccd7); };
    NativeDisplayService service(a);
    now = 123456789 - 1000;
    service.maintenanceTick();
    ASSERT_EQ(service.generation(), 7u) << service.failureReason();
    now = 123456789;
    ASSERT_TRUE(service.markStable(7));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().text,
              R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","servicePid":4212,"generation":7,"tick":123456789,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":true,"activationVerified":true,"recoveryBaselineAvailable":false,"recoveryScopeAvailable":false,"configurationPending":false,"recoveryRequired":false,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":52431,"adapterHigh":0,"target":260}],"renderPreference":{"status":"accepted","reason":"request_acknowledged","requestedAdapterLuid":"00000000:0000ccd7","nativeError":0,"actualRenderAdapterLuid":null,"warp":null,"actualVerified":null}})");
    EXPECT_EQ(nativeDisplayStateSignature(parseControlJson(writes.back().text)),
              "ROOT\\DISPLAY\\0001:4212:7/0:0:52431:260:1920:1080");
    EXPECT_TRUE(snapshotFreshForService(parseControlJson(writes.back().text), now + 5000, 4212));
    EXPECT_FALSE(snapshotFreshForService(parseControlJson(writes.back().text), now + 5001, 4212));
    service.stop();
    EXPECT_EQ(runtimePhase(), "stopped");
}

TEST_F(NativeDisplayServiceTest, PublicationsAreDedupedByContentAndAge) {
    NativeDisplayService service(access());
    service.maintenanceTick();
    ASSERT_EQ(writes.size(), 1u) << service.failureReason();
    EXPECT_TRUE(writes[0].flush);
    const std::uint64_t changes = displayChangeCount();
    struct Case {
        const char* name;
        std::uint64_t advanceMs;
        bool change;
        std::size_t writes;
        bool flush;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {"same text a second later", 1000, false, 1, true, 0},  // still the first write
        {"same text two seconds on", 1000, false, 2, false, 0},
        {"a changed member", 100, true, 3, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now += c.advanceMs;
        if (c.change)
            ASSERT_TRUE(service.markStable(service.generation()));
        else
            service.maintenanceTick();
        ASSERT_EQ(writes.size(), c.writes);
        EXPECT_EQ(writes.back().flush, c.flush);
        EXPECT_EQ(displayChangeCount() - changes, c.counted);
    }
    // A lease key is a stream id.
    struct LeaseCase {
        std::string key;
        bool accepted;
    };
    const LeaseCase leases[] = {
        {std::string(128, 'k'), true}, {"stream-1._:A9", true}, {std::string(129, 'k'), false},
        {"", false},                   {"a/b", false},          {"a\\b", false},
        {"a b", false},
    };
    for (const LeaseCase& c : leases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(service.acquireLease(c.key, signatureOf(service)), c.accepted);
        service.releaseLease(c.key);
    }
}

// A stream profile the records show as not given back holds the display against every lease.
TEST_F(NativeDisplayServiceTest, ProfileRecordsHoldTheDisplay) {
    std::optional<std::string> profileText;
    std::optional<std::string> launchText;
    auto memory = [](std::optional<std::string>& text) {
        NativeRuntimeJournalAccess file;
        file.read = [&text] { return text; };
        file.replace = [](const std::optional<std::string>&, const std::string&) { return false; };
        return file;
    };
    runtimeText = runtime("stable", 6);
    NativeDisplayServiceAccess a = access();
    a.profileHold.profile = memory(profileText);
    a.profileHold.launch = memory(launchText);
    a.profileHold.retirementPhase = [] { return std::optional<std::string>(); };
    a.profileHold.selfIdentity = [] { return NativeStreamProcessIdentity{4212, 77}; };
    a.profileHold.probe = [](const NativeStreamProcessIdentity&) { return NativeStreamProcessState::gone; };
    NativeDisplayService service(a);
    service.maintenanceTick();
    ASSERT_TRUE(service.markStable(service.generation())) << service.failureReason();
    EXPECT_TRUE(service.acquireLease("stream-1", signatureOf(service)));
    service.releaseLease("stream-1");
    launchText = "{}";
    EXPECT_FALSE(service.acquireLease("stream-1", signatureOf(service)));
    launchText.reset();
    profileText = "{\"schema\":2}";
    EXPECT_FALSE(service.acquireLease("stream-1", signatureOf(service)));
    profileText.reset();
    EXPECT_TRUE(service.acquireLease("stream-1", signatureOf(service)));
}

// A session's stop reports its console profile restored only once the display of its device is
// stable again, held by no reservation and no profile record, and leased by this service.
TEST_F(NativeDisplayServiceTest, TheDisplayCountsAsRestoredOnlyWhenStableAndHeldByNothing) {
    struct Rig {
        std::optional<std::string> profileText;
        std::optional<std::string> launchText;
    };
    struct Case {
        const char* name;
        std::function<void(NativeDisplayService&, Rig&)> change;
        std::string deviceInstanceId;
        bool restored;
    };
    const std::string device = "ROOT\\DISPLAY\\0001";
    const Case cases[] = {
        {"stable and free", [](NativeDisplayService&, Rig&) {}, device, true},
        {"another device", [](NativeDisplayService&, Rig&) {}, "ROOT\\DISPLAY\\0002", false},
        {"no device", [](NativeDisplayService&, Rig&) {}, "", false},
        {"still reserved",
         [](NativeDisplayService& s, Rig&) { ASSERT_TRUE(s.acquireLease("stream-1", signatureOf(s))); },
         device, false},
        {"reserved and given back",
         [](NativeDisplayService& s, Rig&) {
             ASSERT_TRUE(s.acquireLease("stream-1", signatureOf(s)));
             ASSERT_TRUE(s.releaseLease("stream-1"));
         },
         device, true},
        {"a profile record holds the display",
         [](NativeDisplayService&, Rig& r) { r.profileText = "{\"schema\":2}"; }, device, false},
        {"recovery asked for",
         [](NativeDisplayService& s, Rig&) { s.requestRecovery(s.generation(), true); }, device,
         false},
        {"the configuration names another device",
         [this](NativeDisplayService&, Rig&) {
             config = R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0002"})";
         },
         device, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config = R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
        runtimeText = runtime("stable", 6);
        Rig rig;
        auto memory = [](std::optional<std::string>& text) {
            NativeRuntimeJournalAccess file;
            file.read = [&text] { return text; };
            file.replace = [](const std::optional<std::string>&, const std::string&) { return false; };
            return file;
        };
        NativeDisplayServiceAccess a = access();
        a.profileHold.profile = memory(rig.profileText);
        a.profileHold.launch = memory(rig.launchText);
        a.profileHold.retirementPhase = [] { return std::optional<std::string>(); };
        a.profileHold.selfIdentity = [] { return NativeStreamProcessIdentity{4212, 77}; };
        a.profileHold.probe = [](const NativeStreamProcessIdentity&) { return NativeStreamProcessState::gone; };
        NativeDisplayService service(a);
        service.maintenanceTick();
        EXPECT_FALSE(service.runtimeStableFor(device)) << "not before the activation marked it stable";
        ASSERT_TRUE(service.markStable(service.generation())) << service.failureReason();
        c.change(service, rig);
        EXPECT_EQ(service.runtimeStableFor(c.deviceInstanceId), c.restored);
    }
}

// A retired profile's records go to their archive before the display is reserved again; a
// marker still prepared, or one that cannot be read, keeps it held.
TEST_F(NativeDisplayServiceTest, ARetiredProfileIsArchivedBeforeTheDisplayIsReservedAgain) {
    struct Case {
        const char* name;
        std::optional<std::string> phase;
        bool unreadable;
        bool archived;
        bool reserved;
        int archives;
    };
    const Case cases[] = {
        {"no marker", std::nullopt, false, true, true, 0},
        {"retired and archived", "retired", false, true, true, 1},
        {"retired but its archive failed", "retired", false, false, false, 1},
        {"still prepared", "prepared", false, true, false, 0},
        {"an unreadable marker", std::nullopt, true, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtimeText = runtime("stable", 6);
        NativeDisplayServiceAccess a = access();
        NativeRuntimeJournalAccess none;
        none.read = [] { return std::optional<std::string>(); };
        none.replace = [](const std::optional<std::string>&, const std::string&) { return false; };
        a.profileHold.profile = none;
        a.profileHold.launch = none;
        // The marker appears once the display is stable, as a retirement leaves it.
        bool markerShown = false;
        a.profileHold.retirementPhase = [&] {
            if (!markerShown) return std::optional<std::string>();
            if (c.unreadable) throw std::runtime_error("native_stream_journal_invalid");
            return c.phase;
        };
        a.profileHold.selfIdentity = [] { return NativeStreamProcessIdentity{4212, 77}; };
        a.profileHold.probe = [](const NativeStreamProcessIdentity&) { return NativeStreamProcessState::gone; };
        int archives = 0;
        a.archiveRetiredProfile = [&] {
            ++archives;
            return c.archived;
        };
        NativeDisplayService service(a);
        service.maintenanceTick();
        ASSERT_TRUE(service.markStable(service.generation())) << service.failureReason();
        markerShown = true;
        EXPECT_EQ(service.acquireLease("stream-1", signatureOf(service)), c.reserved);
        EXPECT_EQ(archives, c.archives);
    }
}

// The launch record is written only for the stream holding the reservation, as this service
// and its outputs stand, and once per launch.
TEST_F(NativeDisplayServiceTest, ALaunchIsRecordedForTheReservingStreamOnly) {
    std::optional<std::string> profileText;
    std::optional<std::string> launchText;
    int launchWrites = 0;
    NativeRuntimeJournalAccess profile;
    profile.read = [&] { return profileText; };
    profile.replace = [](const std::optional<std::string>&, const std::string&) { return false; };
    NativeRuntimeJournalAccess launch;
    launch.read = [&] { return launchText; };
    launch.replace = [&](const std::optional<std::string>& expected, const std::string& text) {
        if (expected != launchText) return false;
        ++launchWrites;
        launchText = text;
        return true;
    };
    const NativeStreamProcessIdentity worker{5000, 88};
    bool workerRunning = true;
    runtimeText = runtime("stable", 6);
    NativeDisplayServiceAccess a = access();
    a.profileHold.profile = profile;
    a.profileHold.launch = launch;
    a.profileHold.retirementPhase = [] { return std::optional<std::string>(); };
    a.profileHold.selfIdentity = [] { return NativeStreamProcessIdentity{4212, 77}; };
    a.profileHold.probe = [&](const NativeStreamProcessIdentity& p) {
        return p == worker && workerRunning ? NativeStreamProcessState::running : NativeStreamProcessState::gone;
    };
    NativeDisplayService service(a);
    service.maintenanceTick();
    ASSERT_TRUE(service.markStable(service.generation())) << service.failureReason();

    StreamLaunchReceipt good;
    good.sessionId = "stream-1";
    good.profileOperation = std::string(64, 'a');
    good.deviceInstanceId = "ROOT\\DISPLAY\\0001";
    good.windowsSessionId = 1;
    good.leaseGeneration = service.generation();
    good.service = {4212, 77};
    good.worker = worker;
    good.scope.session = 1;
    good.scope.logon = std::string(64, 'b');
    good.scope.tick = 10;
    EXPECT_FALSE(service.saveStreamProfileLaunch(good)) << "no reservation";

    EXPECT_FALSE(service.acquireLease("stream-1", "ROOT\\DISPLAY\\0001:4212:1/0:0:0:0:1920:1080"));
    ASSERT_TRUE(service.acquireLease("stream-1", signatureOf(service)));
    EXPECT_FALSE(service.acquireLease("stream-2", signatureOf(service))) << "one reservation at a time";
    EXPECT_EQ(service.stateJson().find("\"countControlAvailable\":true"), std::string::npos);

    struct Case {
        const char* name;
        std::function<void(StreamLaunchReceipt&)> change;
    };
    const Case refused[] = {
        {"another stream", [](StreamLaunchReceipt& r) { r.sessionId = "stream-2"; }},
        {"an older generation", [](StreamLaunchReceipt& r) { --r.leaseGeneration; }},
        {"another service start", [](StreamLaunchReceipt& r) { r.service.creationTime = 78; }},
        {"another device", [](StreamLaunchReceipt& r) { r.deviceInstanceId = "ROOT\\DISPLAY\\0002"; }},
        {"a worker that is gone", [](StreamLaunchReceipt& r) { r.worker = {5001, 88}; }},
        {"a scope of another session", [](StreamLaunchReceipt& r) { r.scope.session = 2; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        StreamLaunchReceipt r = good;
        c.change(r);
        EXPECT_FALSE(service.saveStreamProfileLaunch(r));
        EXPECT_EQ(launchWrites, 0);
    }
    const std::optional<std::string> digest = service.saveStreamProfileLaunch(good);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(launchText);
    EXPECT_EQ(*digest, sha256Hex(*launchText));
    const NativeStreamLaunchReceipt written = parseNativeStreamLaunch(*launchText);
    ASSERT_EQ(written.entry.targets.size(), 1u);
    EXPECT_EQ(written.entry.targets[0].id, "0");
    EXPECT_EQ(written.entry.targets[0].width, 1920u);
    EXPECT_EQ(written.entry.servicePid, 4212u);
    EXPECT_GE(written.lease, 0x6000000000000000ULL);
    EXPECT_EQ(service.saveStreamProfileLaunch(good), digest) << "the same launch again";
    EXPECT_EQ(launchWrites, 1);

    // While the launch's worker runs, its launch holds the display past the reservation.
    EXPECT_FALSE(service.releaseLease("stream-2"));
    EXPECT_TRUE(service.reservationHeld());
    EXPECT_FALSE(service.releaseLease("stream-1"));
    EXPECT_FALSE(service.reservationHeld());
    EXPECT_NE(service.stateJson().find("\"recoveryRequired\":true"), std::string::npos);
    EXPECT_FALSE(service.acquireLease("stream-3", signatureOf(service)));
    workerRunning = false;
    ASSERT_TRUE(service.acquireLease("stream-3", signatureOf(service)));
    EXPECT_TRUE(service.releaseLease("stream-3"));
    EXPECT_FALSE(service.releaseLease("stream-3"));
}

TEST_F(NativeDisplayServiceTest, PacedRetriesBackOff) {
    runtimeText = runtime("changing", 3);
    driverPresent = false;
    NativeDisplayService service(access());
    const std::uint64_t start = now;
    for (int second = 0; second <= 62; ++second) {
        service.maintenanceTick();
        now += 1000;
    }
    std::vector<std::uint64_t> at;
    for (std::uint64_t open : opens) at.push_back((open - start) / 1000);
    EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 1, 3, 7, 15, 31, 61}));
    EXPECT_EQ(service.failureReason(), "transport_open_failed");
    EXPECT_NE(writes.back().text.find("\"recoveryRequired\":true"), std::string::npos);
}

TEST_F(NativeDisplayServiceTest, DiagnosticsSnapshotCarriesThePhaseAndTheLastFailure) {
    {
        NativeDisplayService service(access());
        const Json fresh = service.diagnosticsSnapshot();
        EXPECT_EQ(jsonNumber(&jsonMember(&fresh, "schema"), 0), 1);
        EXPECT_EQ(jsonString(&jsonMember(&fresh, "phase")), "empty");
        EXPECT_EQ(jsonString(&jsonMember(&fresh, "failureReason")), "");
    }
    runtimeText = runtime("changing", 3);
    driverPresent = false;
    NativeDisplayService service(access());
    service.maintenanceTick();
    const Json failed = service.diagnosticsSnapshot();
    EXPECT_EQ(jsonNumber(&jsonMember(&failed, "schema"), 0), 1);
    EXPECT_EQ(jsonString(&jsonMember(&failed, "phase")), runtimePhase());
    EXPECT_NE(runtimePhase(), "");
    EXPECT_EQ(jsonString(&jsonMember(&failed, "failureReason")), "transport_open_failed");
    EXPECT_EQ(jsonMember(&failed, "recoveryRequired"), Json(true));
}

TEST_F(NativeDisplayServiceTest, DisabledOrMissingConfigurationTouchesNothing) {
    for (const char* text : {R"({"enabled":false,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})",
                             R"({"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})",
                             "null"}) {
        SCOPED_TRACE(text);
        config = text;
        NativeDisplayService service(access());
        service.maintenanceTick();
        service.stop();
        EXPECT_TRUE(writes.empty());
        EXPECT_TRUE(opens.empty());
        EXPECT_FALSE(runtimeText.has_value());
    }
}

// The start-up report's virtualDisplayMs marks the first tick that renewed the driver lease with
// nothing holding the display; failed and held ticks leave it alone.
TEST_F(NativeDisplayServiceTest, OnlyAHealthyRenewalMarksTheVirtualDisplayMilestone) {
    const std::string disabled =
        R"({"enabled":false,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void(NativeDisplayService&)> between;  // after the first tick
        int marksAfterFirst;
        int marksAfterSecond;
    };
    const auto nothing = [](NativeDisplayService&) {};
    const Case cases[] = {
        {"healthy", [] {}, nothing, 1, 2},
        {"the driver is missing", [this] { driverPresent = false; }, nothing, 0, 0},
        {"the configuration is disabled", [&] { config = disabled; }, nothing, 0, 0},
        {"a reservation holds the display", [] {},
         [](NativeDisplayService& service) {
             ASSERT_TRUE(service.markStable(service.generation()));
             ASSERT_TRUE(service.acquireLease("session-key", signatureOf(service)));
         },
         1, 1},
    };
    const std::string enabled = config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config = enabled;
        driverPresent = true;
        runtimeText.reset();
        writes.clear();
        c.arrange();
        int marks = 0;
        NativeDisplayServiceAccess a = access();
        a.markVirtualDisplayMilestone = [&marks] { ++marks; };
        NativeDisplayService service(a);
        service.maintenanceTick();
        EXPECT_EQ(marks, c.marksAfterFirst) << service.failureReason();
        c.between(service);
        now += 1000;
        service.maintenanceTick();
        EXPECT_EQ(marks, c.marksAfterSecond) << service.failureReason();
        service.releaseLease("session-key");
        service.stop();
    }
    // The service's own hook sets the process's milestone.
    const NativeDisplayServiceAccess platform = platformNativeDisplayServiceAccess();
    ASSERT_TRUE(platform.markVirtualDisplayMilestone);
    platform.markVirtualDisplayMilestone();
    EXPECT_GE(startupTimeline().elapsed(StartupTimeline::virtualDisplayMs), 0);
}

TEST_F(NativeDisplayServiceTest, TwoOutputsAreLeasedRenewedAndGivenBackOnStop) {
    config = R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","monitors":2})";
    {
        NativeDisplayService service(access());
        service.maintenanceTick();
        const Json state = parseControlJson(writes.back().text);
        ASSERT_EQ(parseNativeDisplayTargets(state).size(), 2u) << service.failureReason();
        const Json driver = readMachineJson("virtual-display-driver.json");
        ASSERT_EQ(std::get<JsonArray>(jsonMember(&driver, "leases")).size(), 1u);
        for (int i = 0; i < 3; ++i) {
            now += 1000;
            service.maintenanceTick();
        }
        EXPECT_EQ(service.failureReason(), "");
    }
    const Json driver = readMachineJson("virtual-display-driver.json");
    EXPECT_TRUE(std::get<JsonArray>(jsonMember(&driver, "leases")).empty());
    EXPECT_EQ(runtimePhase(), "stopped");
    EXPECT_NE(writes.back().text.find("\"leaseActive\":false"), std::string::npos);
}


// The stop watchdog renews a held reservation on its own thread while the main loop's tick and
// the bridge's calls go on; the lease stays with the service and goes back at stop.
TEST_F(NativeDisplayServiceTest, TheWatchdogRenewsBesideTheTickAndTheBridge) {
    config = R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001","monitors":2})";
    NativeDisplayService service(access());
    service.maintenanceTick();
    ASSERT_EQ(service.failureReason(), "");
    ASSERT_TRUE(service.markStable(service.generation()));
    ASSERT_TRUE(service.acquireLease("session-key", signatureOf(service)));
    std::atomic<bool> stopping{false};
    std::atomic<int> renewals{0};
    std::thread watchdog([&] {
        while (!stopping.load())
            if (service.reservationHeartbeat()) ++renewals;
    });
    int passes = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         (renewals.load() < 50 || passes < 50) && std::chrono::steady_clock::now() < end; ++passes) {
        now += 1000;
        service.maintenanceTick();
        EXPECT_TRUE(service.reservationHeld());
        EXPECT_NE(service.stateJson().find("\"leaseActive\":true"), std::string::npos);
        service.diagnosticsSnapshot();
        service.releaseLease("another-key");
    }
    stopping = true;
    watchdog.join();
    EXPECT_GE(renewals.load(), 50);
    EXPECT_EQ(service.failureReason(), "");
    const Json driver = readMachineJson("virtual-display-driver.json");
    EXPECT_EQ(std::get<JsonArray>(jsonMember(&driver, "leases")).size(), 1u);
    service.releaseLease("session-key");
    service.stop();
    const Json after = readMachineJson("virtual-display-driver.json");
    EXPECT_TRUE(std::get<JsonArray>(jsonMember(&after, "leases")).empty());
}

void setDriverHang(bool hang) {
    updateMachineJson("virtual-display-driver.json", [hang](Json& value) {
        if (!value.isObject()) value = Json(JsonObject{});
        auto& members = std::get<JsonObject>(value);
        members.insert_or_assign("faults", Json(JsonObject{{"hang", Json(hang)}}));
        return true;
    });
}

// A driver that stops answering, even its cancelled requests, holds the maintenance tick for one
// call's time-outs only: the renewal fails and the driver is dropped without being asked again.
// A stop asked for from another thread meanwhile waits for the service's lock and ends within
// the wait hint the service gives while stopping (60 000 ms), with the driver's time-outs and
// the hint divided by 10 (a stop that waited for a second call would outlast the hint; the rest
// is room for a busy machine); the runtime record keeps the outputs that were not given back.
TEST_F(NativeDisplayServiceTest, ATickAndAStopEndWithinTheWaitHintWhileTheDriverHangs) {
    using virtual_display::driver::ControlCallTimings;
    constexpr std::uint32_t kScale = 10;
    const ControlCallTimings timings{virtual_display::driver::kControlCallTimeoutMs / kScale,
                                     virtual_display::driver::kControlCancelGraceMs / kScale};
    const auto hint = std::chrono::milliseconds(60000 / kScale);
    struct Counting final : ControlTransport {
        std::unique_ptr<ControlTransport> inner;
        std::shared_ptr<std::atomic<int>> calls;
        bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
                  std::size_t& bytesReturned, std::uint32_t& windowsError) override {
            ++*calls;
            return inner->call(ioctl, input, inputSize, output, outputSize, bytesReturned, windowsError);
        }
    };
    auto calls = std::make_shared<std::atomic<int>>(0);
    NativeDisplayServiceAccess a = access();
    a.openTransport = [calls, timings](const std::string&) -> std::unique_ptr<ControlTransport> {
        auto counting = std::make_unique<Counting>();
        counting->inner = virtual_display::driver::simulatedControlTransport(timings);
        counting->calls = calls;
        return counting;
    };
    NativeDisplayService service(std::move(a));
    service.maintenanceTick();
    ASSERT_EQ(service.failureReason(), "");
    ASSERT_FALSE(signatureOf(service).empty());

    setDriverHang(true);
    now += 1000;
    const int before = calls->load();
    std::promise<void> tickDone;
    std::future<void> ticked = tickDone.get_future();
    std::thread ticker([&] {
        service.maintenanceTick();
        tickDone.set_value();
    });
    const auto renewing = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls->load() == before && std::chrono::steady_clock::now() < renewing) std::this_thread::yield();
    const auto asked = std::chrono::steady_clock::now();
    service.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    const bool tickEnded = ticked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    setDriverHang(false);
    ticker.join();
    ASSERT_TRUE(tickEnded);
    EXPECT_LT(took, hint) << "the stop outlasted its wait hint";
    EXPECT_EQ(calls->load(), before + 1) << "only the renewal reached the hung driver";
    EXPECT_EQ(service.failureReason(), "heartbeat_failed");
    EXPECT_EQ(runtimePhase(), "recovery");
    EXPECT_NE(writes.back().text.find("\"leaseActive\":false"), std::string::npos);
}

// An unfinished change names its baseline in the runtime record; binding loads it, and a
// baseline that does not describe the record keeps the service from binding.
TEST_F(NativeDisplayServiceTest, BindingLoadsTheBaselineTheRuntimeRecordNames) {
    auto baselineOf = [](std::uint32_t generation, std::uint32_t width, bool withScope) {
        const NativeDisplayTarget target = testing::ownedTarget(0, width, 1080);
        NativeBaselineRecord record;
        record.deviceInstanceId = "ROOT\\DISPLAY\\0001";
        record.generation = generation;
        record.topology = validateTopologyBaseline(
            testing::CcdBuilder{}.active(testing::kVirtualAdapter, 0, 0, 0, 0, width, 1080).data, std::span(&target, 1),
            "0");
        if (withScope) {
            NativeRecoveryScope scope;
            scope.session = 2;
            scope.logon = std::string(64, 'c');
            scope.tick = 900000;
            record.scope = scope;
        }
        return nativeTopologyBaselineJson(record);
    };
    struct Case {
        const char* name;
        std::optional<std::string> baseline;
        bool namedByRecord;
        bool binds;
        const char* failure;
    };
    const Case cases[] = {
        {"the named baseline", baselineOf(7, 1920, true), true, true, ""},
        {"another baseline than the named one", baselineOf(7, 1920, true), false, false, "internal_failure"},
        {"no baseline file", std::nullopt, true, false, "internal_failure"},
        {"a baseline of other outputs", baselineOf(7, 1280, true), true, false, "internal_failure"},
        {"a baseline newer than the record", baselineOf(8, 1920, true), true, false, "internal_failure"},
        {"a named baseline without its foreign scope", baselineOf(7, 1920, false), true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writes.clear();
        baselineText = c.baseline;
        NativeDisplayRuntimeRecord record;
        record.deviceInstanceId = "ROOT\\DISPLAY\\0001";
        record.phase = "changing";
        record.generation = 7;
        record.outputs = {{"0", 1920, 1080}};
        record.baselineSha256 = sha256Hex(c.namedByRecord && c.baseline ? *c.baseline : std::string("other"));
        runtimeText = nativeDisplayRuntimeJson(record);
        NativeDisplayService service(access());
        service.maintenanceTick();
        EXPECT_EQ(service.failureReason(), c.failure);
        if (!c.binds) {
            EXPECT_TRUE(writes.empty() || writes.back().text.find("\"leaseActive\":false") != std::string::npos);
            continue;
        }
        // The record stays unfinished until the activation marks it stable.
        EXPECT_EQ(runtimePhase(), "starting");
        const std::string state = service.stateJson();
        EXPECT_NE(state.find("\"recoveryBaselineAvailable\":true"), std::string::npos) << state;
        const bool scoped = std::string(c.name) != "a named baseline without its foreign scope";
        EXPECT_NE(state.find(scoped ? "\"recoveryScopeAvailable\":true" : "\"recoveryScopeAvailable\":false"),
                  std::string::npos)
            << state;
    }
}

// A started, stable service with one output "0" and what a worker would send for a count change.
class NativeCountChangeTest : public NativeDisplayServiceTest {
protected:
    static constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    static constexpr const char* kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";

    void SetUp() override {
        NativeDisplayServiceTest::SetUp();
        service.emplace(access());
        service->maintenanceTick();
        ASSERT_TRUE(service->markStable(service->generation())) << service->failureReason();
    }

    static NativeRecoveryScope scope(std::uint64_t tick) {
        NativeRecoveryScope s;
        s.session = 2;
        s.logon = std::string(64, 'c');
        s.tick = tick;
        return s;
    }
    std::string leaseKey() { return nativeDisplayStateSignature(parseControlJson(service->stateJson())); }
    // The topology the worker saw: output "0" alone.
    std::string baseline(const char* replaced = "0", std::uint64_t tick = 900000) {
        const NativeDisplayTarget target = parseNativeDisplayTargets(parseControlJson(service->stateJson())).at(0);
        NativeBaselineRecord record;
        record.deviceInstanceId = "ROOT\\DISPLAY\\0001";
        record.generation = service->generation();
        record.topology = validateTopologyBaseline(testing::CcdBuilder{}
                                                       .active({target.adapterLow, target.adapterHigh}, 0, target.target,
                                                               0, 0, target.width, target.height)
                                                       .data,
                                                   std::span(&target, 1), replaced);
        record.scope = scope(tick);
        return nativeTopologyBaselineJson(record);
    }
    NativeCountAuthorization authorization(std::int32_t count = 2) {
        NativeCountAuthorization a;
        a.operationId = kId;
        a.nonce = kNonce;
        a.count = count;
        a.deadline = steady + 25000;
        a.authorized = a.notCancelled = a.consoleActive = a.unlocked = true;
        a.scope = scope(910000);
        a.clock = [this] { return steady; };
        return a;
    }
    std::string request(const char* type, const std::string& key, std::int32_t count = 2, const char* extra = "") {
        return std::string("{\"type\":\"") + type + "\",\"operationId\":\"" + kId + "\",\"nonce\":\"" + kNonce +
               "\",\"count\":" + std::to_string(count) + ",\"leaseKey\":" + jsonQuote(key) + extra + "}";
    }
    Json answer(const std::string& text, const NativeCountAuthorization& a) {
        const NativeChangeDispatch d = answerWorkerNativeCount(parseControlJson(text), a, &*service);
        EXPECT_TRUE(d.claimed);
        return d.reply.empty() ? Json{} : parseControlJson(d.reply);
    }
    // What the session's bridge allows for the resize it awaits: everything, for 90 s.
    template <typename Request>
    NativeResizeAuthorizationFor<Request> resizeAuthorization(const Request& request, std::uint64_t scopeTick) {
        NativeResizeAuthorizationFor<Request> a;
        a.request = request;
        a.deadline = steady + 90000;
        a.nativeEnabled = a.consoleActive = a.unlocked = true;
        a.scope = scope(scopeTick);
        a.clock = [this] { return steady; };
        return a;
    }
    static std::string reason(const Json& reply) { return jsonString(&jsonMember(&reply, "reason")); }
    static bool flag(const Json& reply, const char* name) { return std::get<bool>(jsonMember(&reply, name)); }

    std::optional<NativeDisplayService> service;
};

TEST_F(NativeCountChangeTest, PrepareCommitAndFinishAddTheSecondOutput) {
    const NativeCountAuthorization a = authorization();
    const Json prepared = answer(request("worker.native.count.prepare", leaseKey(), 2,
                                         (",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline())).c_str()),
                                 a);
    ASSERT_EQ(reason(prepared), "");
    EXPECT_TRUE(flag(prepared, "driverChangeAttempted"));
    EXPECT_TRUE(flag(prepared, "pending"));
    EXPECT_FALSE(flag(prepared, "recoveryRequired"));
    const Json& snapshot = jsonMember(&prepared, "snapshot");
    EXPECT_EQ(parseNativeDisplayTargets(snapshot).size(), 2u);
    EXPECT_TRUE(std::get<bool>(jsonMember(&snapshot, "configurationPending")));
    EXPECT_EQ(runtimePhase(), "changing");
    ASSERT_TRUE(baselineText.has_value());

    const Json committed = answer(
        request("worker.native.count.commit", nativeDisplayStateSignature(snapshot), 2, ",\"windowsVerified\":true"), a);
    ASSERT_EQ(reason(committed), "");
    EXPECT_FALSE(flag(committed, "pending"));
    EXPECT_FALSE(std::get<bool>(jsonMember(&jsonMember(&committed, "snapshot"), "configurationPending")));
    EXPECT_TRUE(service->finishCountChange({kId, kNonce, 2}, true));
    EXPECT_EQ(runtimePhase(), "stable");
    const Json state = parseControlJson(service->stateJson());
    EXPECT_TRUE(std::get<bool>(jsonMember(&state, "countControlAvailable")));
}

// A journal write refused before the driver is asked (a full disk, a file another process
// holds) refuses the change and leaves nothing to recover: the ticks after it keep the service
// usable and the next change goes through.
TEST_F(NativeCountChangeTest, AJournalWriteRefusedBeforeTheDriverChangesLeavesTheServiceUsable) {
    struct Case {
        const char* name;
        int baselineRefusals;
        int runtimeRefusals;
    };
    const Case cases[] = {
        {"the baseline refused", 1, 0},
        {"the changing record refused", 0, 1},
    };
    const NativeCountAuthorization a = authorization();
    const auto prepare = [&] {
        return answer(request("worker.native.count.prepare", leaseKey(), 2,
                              (",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline())).c_str()),
                      a);
    };
    const auto state = [this] { return parseControlJson(service->stateJson()); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> storedBaseline = baselineText;
        baselineRefusals = c.baselineRefusals;
        runtimeRefusals = c.runtimeRefusals;
        const Json refused = prepare();
        EXPECT_NE(reason(refused), "");
        EXPECT_FALSE(flag(refused, "driverChangeAttempted"));
        EXPECT_FALSE(flag(refused, "recoveryRequired"));
        if (c.baselineRefusals) { EXPECT_EQ(baselineText, storedBaseline); }
        for (int second = 0; second < 5; ++second) {
            service->maintenanceTick();
            now += 1000;
        }
        EXPECT_EQ(runtimePhase(), "stable");
        const Json shown = state();
        EXPECT_EQ(jsonMember(&shown, "recoveryRequired"), Json(false));
        EXPECT_EQ(jsonMember(&shown, "countControlAvailable"), Json(true));
        EXPECT_EQ(parseNativeDisplayTargets(shown).size(), 1u);
    }
    const Json prepared = prepare();
    EXPECT_EQ(reason(prepared), "");
    EXPECT_TRUE(flag(prepared, "driverChangeAttempted"));
    EXPECT_EQ(runtimePhase(), "changing");
}

// A recovery whose own record was refused leaves the record "stable" while the service needs
// recovery; the ticks resume it from the outputs in force, as a restart from that record would,
// and the next activation marks the new generation stable.
TEST_F(NativeCountChangeTest, ARecoveryWhoseRecordWasRefusedResumesFromTheOutputsInForce) {
    struct Case {
        const char* name;
        void (*ask)(NativeDisplayService&);
    };
    const Case cases[] = {
        {"an urgent recovery request", [](NativeDisplayService& s) { s.requestRecovery(s.generation(), true); }},
        {"a cancelled resize that marks recovery",
         [](NativeDisplayService& s) { s.cancelResizeOperation("3f2504e0-4f89-11d3-9a0c-0305e82c3301", true); }},
    };
    const auto recoveryRequired = [this] {
        const Json state = parseControlJson(service->stateJson());
        return jsonMember(&state, "recoveryRequired") == Json(true);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t generation = service->generation();
        runtimeRefusals = 1;
        c.ask(*service);
        ASSERT_EQ(runtimePhase(), "stable");
        ASSERT_TRUE(recoveryRequired());
        for (int second = 0; second < 5; ++second) {
            service->maintenanceTick();
            now += 1000;
        }
        EXPECT_EQ(runtimePhase(), "starting");
        EXPECT_EQ(service->generation(), generation + 1);
        EXPECT_FALSE(recoveryRequired());
        ASSERT_TRUE(service->markStable(generation + 1)) << service->failureReason();
        EXPECT_EQ(runtimePhase(), "stable");
        EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(service->stateJson())).size(), 1u);
    }
}

// A recovery the activation probe asked for on a healthy lease: an urgent one starts the next
// generation once its retry time has come, so that the next activation can mark it stable; a
// request that is not urgent waits for one that is, and a held display waits for its holder.
TEST_F(NativeCountChangeTest, AnUrgentRecoveryStartsTheNextGenerationOnItsSchedule) {
    const auto recoveryRequired = [this] {
        const Json state = parseControlJson(service->stateJson());
        return jsonMember(&state, "recoveryRequired") == Json(true);
    };
    const std::uint32_t generation = service->generation();
    const std::uint64_t requested = now;
    service->requestRecovery(generation, false);
    for (int second = 0; second < 5; ++second) {
        service->maintenanceTick();
        now += 1000;
    }
    EXPECT_EQ(runtimePhase(), "recovery");
    EXPECT_EQ(service->generation(), generation);
    EXPECT_TRUE(recoveryRequired());
    EXPECT_FALSE(service->markStable(generation));

    // An urgent request for the same generation keeps the time the first one set, now passed.
    service->requestRecovery(generation, true);
    service->maintenanceTick();
    EXPECT_EQ(runtimePhase(), "starting");
    EXPECT_EQ(service->generation(), generation + 1);
    EXPECT_FALSE(recoveryRequired());
    EXPECT_EQ(service->failureReason(), "");
    EXPECT_GE(now.load(), requested + 1000);
    EXPECT_TRUE(service->markStable(generation + 1));
    EXPECT_EQ(runtimePhase(), "stable");

    // A fresh urgent request waits for its own retry time (the delay is back at one second).
    service->requestRecovery(generation + 1, true);
    service->maintenanceTick();
    now += 999;
    service->maintenanceTick();
    EXPECT_EQ(runtimePhase(), "recovery");
    now += 1;
    service->maintenanceTick();
    EXPECT_EQ(runtimePhase(), "starting");
    EXPECT_EQ(service->generation(), generation + 2);
    EXPECT_TRUE(service->markStable(generation + 2));

    // A runtime record that cannot be written leaves the recovery required.
    service->requestRecovery(generation + 2, true);
    now += 2000;
    runtimeWritable = false;
    service->maintenanceTick();
    runtimeWritable = true;
    EXPECT_EQ(service->generation(), generation + 2);
    EXPECT_TRUE(recoveryRequired());
    EXPECT_EQ(service->failureReason(), "runtime_recovery_required");
}

// A runtime record the journal refuses while the service goes on (a full disk) never leaves it
// in recovery for good: a stable mark refused, or a count change put back at its deadline with
// both its own record and the recovery mark after it refused, is recovered by the ticks once the
// disk has room, as a restart from the record would. Display manager v2 takes the outputs in
// force as its own; manager v1 writes the recovery mark it owes and brings back the outputs the
// record names. Either way the next activation can mark the new generation stable.
TEST_F(NativeCountChangeTest, ARuntimeRecordTheDiskRefusedIsRecoveredOnceItHasRoom) {
    struct Case {
        const char* name;
        bool v2;
        bool countChange;  // put back at its deadline by a tick while the disk is full, else given up
                           // by its operation; without it, the activation's stable mark
        int refusals;      // -1: every write refused until the disk has room
        int fullTicks;     // ticks while the disk is still full
        std::size_t outputs;
    };
    const Case cases[] = {
        {"v1 stable mark, its fallback refused too", false, false, 2, 0, 1},
        {"v1 stable mark, only the mark refused", false, false, 1, 0, 1},
        {"v1 stable mark, disk full for a while", false, false, -1, 6, 1},
        {"v2 stable mark, its fallback refused too", true, false, 2, 0, 1},
        {"v2 stable mark, disk full for a while", true, false, -1, 6, 1},
        {"v1 count change given up, both records refused", false, true, 2, 0, 1},
        {"v1 count change past its deadline, disk full for a while", false, true, -1, 6, 1},
        {"v2 count change past its deadline, disk full for a while", true, true, -1, 6, 2},
    };
    const auto shown = [this] { return parseControlJson(service->stateJson()); };
    const auto recoveryRequired = [&] {
        const Json state = shown();
        return jsonMember(&state, "recoveryRequired") == Json(true);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.emplace(access());
        {
            std::lock_guard<std::mutex> guard(service->mutex());
            service->setDisplayV2Locked(c.v2);
        }
        service->maintenanceTick();
        const std::uint32_t started = service->generation();
        const auto refuse = [&] {
            if (c.refusals < 0)
                runtimeWritable = false;
            else
                runtimeRefusals = c.refusals;
        };
        if (c.countChange) {
            ASSERT_TRUE(service->markStable(started));
            const NativeCountAuthorization a = authorization();
            ASSERT_TRUE(
                service->prepareNativeCountChange({kId, kNonce, 2}, leaseKey(), a.deadline, baseline(), a.scope).accepted);
            refuse();
            if (c.fullTicks > 0) {
                steady = a.deadline;
                service->maintenanceTick();
            } else {
                std::lock_guard<std::mutex> guard(service->mutex());
                service->rollbackPendingCountLocked();
            }
            EXPECT_EQ(runtimePhase(), "changing");
            EXPECT_EQ(parseNativeDisplayTargets(shown()).size(), 2u);
        } else {
            refuse();
            EXPECT_FALSE(service->markStable(started));
            EXPECT_EQ(runtimePhase(), c.refusals == 1 ? "recovery" : "starting");
        }
        EXPECT_TRUE(recoveryRequired());
        for (int tick = 0; tick < c.fullTicks; ++tick) {
            now += 1000;
            service->maintenanceTick();
            EXPECT_TRUE(recoveryRequired());
        }
        runtimeWritable = true;
        runtimeRefusals = 0;
        const std::uint32_t before = service->generation();
        for (int tick = 0; tick < 3; ++tick) {
            now += 1000;
            service->maintenanceTick();
        }
        EXPECT_EQ(runtimePhase(), "starting");
        EXPECT_GT(service->generation(), before);
        const Json record = parseControlJson(*runtimeText);
        EXPECT_EQ(jsonNumber(&jsonMember(&record, "generation"), 0), service->generation());
        EXPECT_FALSE(recoveryRequired());
        EXPECT_EQ(service->failureReason(), "");
        EXPECT_TRUE(service->markStable(service->generation()));
        EXPECT_EQ(runtimePhase(), "stable");
        const Json state = shown();
        EXPECT_EQ(jsonMember(&state, "countControlAvailable"), Json(true));
        EXPECT_EQ(parseNativeDisplayTargets(state).size(), c.outputs);
        service->stop();
        steady = 50000;
    }
}

// The activation probe's outcome reaches the diagnostics only for the generation it was taken
// at, and a later change of the outputs leaves it recorded but no longer current.
TEST_F(NativeCountChangeTest, TheActivationOutcomeIsKeptForItsGeneration) {
    const std::uint32_t generation = service->generation();
    NativeActivationDiagnostic failed;
    failed.reason = "native_topology_failed";
    failed.systemError = 31;
    failed.attempted = true;
    NativeActivationDiagnostic verified;
    verified.attempted = verified.windowsVerified = true;
    struct Case {
        const char* name;
        std::uint32_t generation;
        const NativeActivationDiagnostic* diagnostic;
        const char* activation;  // the snapshot's "activation" afterwards, nullptr: absent
    };
    const Case cases[] = {
        {"generation 0", 0, &failed, nullptr},
        {"a later generation", generation + 1, &failed, nullptr},
        {"the current generation", generation, &failed,
         R"({"attempted":true,"reason":"native_topology_failed","systemError":31,"windowsVerified":false})"},
        {"an earlier generation keeps the stored one", generation - 1, &verified,
         R"({"attempted":true,"reason":"native_topology_failed","systemError":31,"windowsVerified":false})"},
        {"the current generation again", generation, &verified,
         R"({"attempted":true,"reason":"","systemError":0,"windowsVerified":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->recordActivationCcd(c.generation, *c.diagnostic);
        const Json snapshot = service->diagnosticsSnapshot();
        if (!c.activation) {
            EXPECT_FALSE(jsonHasMember(snapshot, "activation"));
            EXPECT_FALSE(jsonHasMember(snapshot, "activationCurrent"));
            continue;
        }
        const Json& activation = jsonMember(&snapshot, "activation");
        EXPECT_EQ(serializeJson(&activation), c.activation);
        EXPECT_EQ(jsonMember(&snapshot, "activationCurrent"), Json(true));
    }
    const Json prepared =
        answer(request("worker.native.count.prepare", leaseKey(), 2,
                       (",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline())).c_str()),
               authorization());
    ASSERT_EQ(reason(prepared), "");
    ASSERT_NE(service->generation(), generation);
    const Json snapshot = service->diagnosticsSnapshot();
    EXPECT_TRUE(jsonHasMember(snapshot, "activation"));
    EXPECT_EQ(jsonMember(&snapshot, "activationCurrent"), Json(false));
}

TEST_F(NativeCountChangeTest, RequestsAreAuthorizedInOrder) {
    const std::string key = leaseKey();
    const std::string prepareExtra = ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline());
    struct Case {
        const char* name;
        const char* type;
        std::string key;
        std::string extra;
        std::function<void(NativeCountAuthorization&)> change;
        const char* reason;
        bool noService = false;
    };
    const std::string otherNonce = std::string(42, 'n') + "x";
    const Case cases[] = {
        {"another nonce", "worker.native.count.prepare", key, prepareExtra,
         [&](NativeCountAuthorization& a) { a.nonce = otherNonce; }, "native_change_not_authorized"},
        {"another count", "worker.native.count.prepare", key, prepareExtra,
         [](NativeCountAuthorization& a) { a.count = 1; }, "native_change_not_authorized"},
        {"no service", "worker.native.count.prepare", key, prepareExtra, {}, "native_change_not_authorized", true},
        {"waiting for the prepared report", "worker.native.count.prepare", key, prepareExtra,
         [](NativeCountAuthorization& a) { a.authorized = false; }, "native_change_not_authorized"},
        {"cancelled prepare", "worker.native.count.prepare", key, prepareExtra,
         [](NativeCountAuthorization& a) { a.notCancelled = false; }, "native_change_not_authorized"},
        {"prepare at the deadline", "worker.native.count.prepare", key, prepareExtra,
         [this](NativeCountAuthorization& a) { a.deadline = steady; }, "native_change_not_authorized"},
        {"console elsewhere", "worker.native.count.prepare", key, prepareExtra,
         [](NativeCountAuthorization& a) { a.consoleActive = false; }, "native_change_not_authorized"},
        {"locked", "worker.native.count.commit", key, ",\"windowsVerified\":true",
         [](NativeCountAuthorization& a) { a.unlocked = false; }, "native_change_not_authorized"},
        {"no recovery scope", "worker.native.count.restored", key, ",\"windowsVerified\":true",
         [](NativeCountAuthorization& a) { a.scope.reset(); }, "native_change_not_authorized"},
        // Authorized, then refused by the service: nothing is open.
        {"restored after the deadline", "worker.native.count.restored", key, ",\"windowsVerified\":true",
         [this](NativeCountAuthorization& a) { a.deadline = steady, a.notCancelled = false; }, "native_change_rejected"},
        {"rollback without console or scope", "worker.native.count.rollback", "", "",
         [](NativeCountAuthorization& a) { a.consoleActive = a.unlocked = false, a.scope.reset(); },
         "native_change_rejected"},
        {"lease key of 2049 bytes", "worker.native.count.prepare", std::string(2049, 'k'), prepareExtra, {},
         "invalid_native_change"},
        {"lease key of 2048 bytes", "worker.native.count.prepare", std::string(2048, 'k'), prepareExtra, {},
         "native_change_rejected"},
        {"empty lease key", "worker.native.count.commit", "", ",\"windowsVerified\":true", {}, "invalid_native_change"},
        {"verified as a number", "worker.native.count.commit", key, ",\"windowsVerified\":1", {},
         "native_windows_verification_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCountAuthorization a = authorization();
        if (c.change) c.change(a);
        const NativeChangeDispatch d = answerWorkerNativeCount(parseControlJson(request(c.type, c.key, 2, c.extra.c_str())),
                                                               a, c.noService ? nullptr : &*service);
        ASSERT_TRUE(d.claimed);
        const Json reply = parseControlJson(d.reply);
        EXPECT_EQ(reason(reply), c.reason);
        EXPECT_EQ(jsonString(&jsonMember(&reply, "phase")), c.type);
        // The authorized request is echoed, whatever the worker sent.
        EXPECT_EQ(jsonString(&jsonMember(&reply, "nonce")), a.nonce);
        EXPECT_FALSE(flag(reply, "accepted"));
    }
    EXPECT_EQ(runtimePhase(), "stable");
    EXPECT_FALSE(baselineText.has_value());
    const auto unknown = answerWorkerNativeCount(parseControlJson(R"({"type":"worker.native.count.apply"})"),
                                                 authorization(), &*service);
    EXPECT_TRUE(unknown.claimed);
    EXPECT_TRUE(unknown.reply.empty());
    EXPECT_FALSE(answerWorkerNativeCount(parseControlJson(R"({"type":"worker.native.resize.prepare"})"),
                                         authorization(), &*service)
                     .claimed);
}

TEST_F(NativeCountChangeTest, PreparesOutsideTheirBoundsAreRefusedWithoutADriverCall) {
    struct Case {
        const char* name;
        std::int32_t count;
        const char* replaced;
        std::uint64_t baselineTick;
        std::int64_t deadlineAhead;
        bool accepted;
    };
    const Case cases[] = {
        {"the count already shown", 1, "0", 900000, 25000, false},
        {"deadline 25001 ms ahead", 2, "0", 900000, 25001, false},
        {"baseline scope 25001 ms older", 2, "0", 910000 - 25001, 25000, false},
        {"baseline scope newer than the request's", 2, "0", 910001, 25000, false},
        {"within every bound", 2, "0", 910000 - 25000, 25000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = *driverCalls;
        const NativeChangeOutcome outcome = service->prepareNativeCountChange(
            {kId, kNonce, c.count}, leaseKey(), steady + c.deadlineAhead, baseline(c.replaced, c.baselineTick),
            scope(910000));
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_EQ(outcome.driverChangeAttempted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(*driverCalls, before);
        }
    }
}

TEST_F(NativeCountChangeTest, ASecondRollbackLeavesTheDriverAlone) {
    const NativeCountAuthorization a = authorization();
    ASSERT_TRUE(service->prepareNativeCountChange({kId, kNonce, 2}, leaseKey(), a.deadline, baseline(), a.scope).accepted);
    const NativeChangeOutcome first = service->rollbackNativeCountChange({kId, kNonce, 2});
    ASSERT_TRUE(first.accepted);
    EXPECT_TRUE(first.driverChangeAttempted);
    EXPECT_TRUE(first.pending);
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(first.snapshot)).size(), 1u);
    const int calls = *driverCalls;
    const NativeChangeOutcome second = service->rollbackNativeCountChange({kId, kNonce, 2});
    EXPECT_TRUE(second.accepted);
    EXPECT_FALSE(second.driverChangeAttempted);
    EXPECT_EQ(*driverCalls, calls);
    // A commit after the rollback is refused; restored closes the change.
    const std::string key = nativeDisplayStateSignature(parseControlJson(second.snapshot));
    EXPECT_FALSE(service->commitNativeCountChange({kId, kNonce, 2}, key, false, true, a.scope).accepted);
    const NativeChangeOutcome restored = service->commitNativeCountChange({kId, kNonce, 2}, key, true, true, a.scope);
    EXPECT_TRUE(restored.accepted);
    EXPECT_FALSE(restored.pending);
    EXPECT_FALSE(service->finishCountChange({kId, kNonce, 2}, true));
    EXPECT_TRUE(service->finishCountChange({kId, kNonce, 2}, false));
    EXPECT_EQ(runtimePhase(), "stable");
}

TEST_F(NativeCountChangeTest, AnOpenChangeDroppedAtStopPutsThePreviousOutputsBack) {
    const NativeCountAuthorization a = authorization();
    ASSERT_TRUE(service->prepareNativeCountChange({kId, kNonce, 2}, leaseKey(), a.deadline, baseline(), a.scope).accepted);
    service->stop();
    EXPECT_EQ(runtimePhase(), "recovery");
    const Json driver = readMachineJson("virtual-display-driver.json");
    EXPECT_TRUE(std::get<JsonArray>(jsonMember(&driver, "leases")).empty());
}

TEST_F(NativeCountChangeTest, TheTickPutsBackAChangeLeftOpenPastItsDeadline) {
    const NativeCountAuthorization a = authorization();
    ASSERT_TRUE(service->prepareNativeCountChange({kId, kNonce, 2}, leaseKey(), a.deadline, baseline(), a.scope).accepted);
    ASSERT_EQ(parseNativeDisplayTargets(parseControlJson(service->stateJson())).size(), 2u);
    steady = a.deadline - 1;
    service->maintenanceTick();
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(service->stateJson())).size(), 2u);
    steady = a.deadline;
    service->maintenanceTick();
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(service->stateJson())).size(), 1u);
    EXPECT_EQ(runtimePhase(), "recovery");
    EXPECT_NE(writes.back().text.find("\"recoveryRequired\":true"), std::string::npos);
    // One retry delay later the recovery resumes from the recorded baseline's one output.
    const std::uint32_t generation = service->generation();
    now += 1000;
    service->maintenanceTick();
    EXPECT_EQ(runtimePhase(), "starting");
    EXPECT_EQ(service->generation(), generation + 1);
    EXPECT_NE(writes.back().text.find("\"recoveryRequired\":false"), std::string::npos);
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(service->stateJson())).size(), 1u);
    EXPECT_TRUE(service->markStable(generation + 1));
}

using NativeViewportChangeTest = NativeCountChangeTest;

StreamResize viewportResize(std::uint32_t width, std::uint32_t height, const char* monitor = "0") {
    return {"0f8fad5b-d9cb-469f-a165-70867728950e", "request-1", "1f8fad5b-d9cb-469f-a165-70867728950e", monitor,
            width, height, 60, 2};
}

TEST_F(NativeViewportChangeTest, PrepareAndCommitResizeTheOutput) {
    const StreamResize resize = viewportResize(1280, 720);
    NativeResizeAuthorization a = resizeAuthorization(resize, 900000 + 90000);
    const auto send = [&](const char* type, const std::string& key, const std::string& extra) {
        const std::string text = std::string("{\"type\":\"") + type + "\"," + streamResizeFields(resize) +
                                 ",\"leaseKey\":" + jsonQuote(key) + extra + "}";
        const NativeChangeDispatch d = answerWorkerNativeViewportResize(parseControlJson(text), a, &*service);
        EXPECT_TRUE(d.claimed);
        return parseControlJson(d.reply);
    };
    const Json prepared =
        send("worker.native.resize.prepare", leaseKey(), ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline()));
    ASSERT_EQ(reason(prepared), "");
    EXPECT_TRUE(flag(prepared, "pending"));
    const Json& snapshot = jsonMember(&prepared, "snapshot");
    const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].width, 1280u);
    EXPECT_EQ(targets[0].height, 720u);
    // A second prepare while one is open is refused; the echo is the authorized request.
    EXPECT_EQ(reason(send("worker.native.resize.prepare", nativeDisplayStateSignature(snapshot),
                          ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline()))),
              "native_change_rejected");
    const Json committed =
        send("worker.native.resize.commit", nativeDisplayStateSignature(snapshot), ",\"windowsVerified\":true");
    EXPECT_EQ(reason(committed), "");
    EXPECT_FALSE(flag(committed, "pending"));
    EXPECT_EQ(runtimePhase(), "stable");
    EXPECT_EQ(jsonString(&jsonMember(&committed, "resizeId")), resize.resizeId);
}

TEST_F(NativeViewportChangeTest, RequestsAreCheckedBeforeTheServiceActs) {
    const StreamResize resize = viewportResize(1280, 720);
    struct Case {
        const char* name;
        StreamResize sent;
        const char* type;
        std::string extra;
        std::function<void(NativeResizeAuthorization&)> change;
        const char* reason;
    };
    const std::string verified = ",\"windowsVerified\":true";
    const Case cases[] = {
        {"not the awaited size", viewportResize(1280, 722), "worker.native.resize.prepare", verified, {},
         "native_change_not_authorized"},
        {"session stopping", resize, "worker.native.resize.rollback", "", [](auto& a) { a.stopping = true; },
         "native_change_not_authorized"},
        {"native display off", resize, "worker.native.resize.commit", verified, [](auto& a) { a.nativeEnabled = false; },
         "native_change_not_authorized"},
        {"commit after the deadline", resize, "worker.native.resize.commit", verified,
         [this](auto& a) { a.deadline = steady; }, "native_change_not_authorized"},
        // Passes the authorization; nothing is prepared, so the service refuses it.
        {"rollback after the deadline without a scope", resize, "worker.native.resize.rollback", "",
         [this](auto& a) { a.deadline = steady, a.scope.reset(), a.consoleActive = false; }, "native_change_rejected"},
        {"unchanged with a member too many", resize, "worker.native.resize.unchanged",
         verified + ",\"baseline\":\"\",\"extra\":1", {}, "invalid_native_change"},
        {"unchanged not verified", resize, "worker.native.resize.unchanged", ",\"windowsVerified\":1,\"baseline\":\"\"",
         {}, "native_windows_verification_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeResizeAuthorization a = resizeAuthorization(resize, 900000);
        if (c.change) c.change(a);
        const std::string text = std::string("{\"type\":\"") + c.type + "\"," + streamResizeFields(c.sent) +
                                 ",\"leaseKey\":" + jsonQuote(leaseKey()) + c.extra + "}";
        const NativeChangeDispatch d = answerWorkerNativeViewportResize(parseControlJson(text), a, &*service);
        ASSERT_TRUE(d.claimed);
        const Json reply = parseControlJson(d.reply);
        EXPECT_EQ(reason(reply), c.reason);
        EXPECT_EQ(jsonString(&jsonMember(&reply, "resizeId")), resize.resizeId);
    }
    // A type of another family is claimed without an answer; a session with no awaited resize
    // claims the request and answers nothing.
    NativeResizeAuthorization none;
    const auto unknown = answerWorkerNativeViewportResize(parseControlJson(R"({"type":"worker.native.apply"})"), none,
                                                          &*service);
    EXPECT_TRUE(unknown.claimed && unknown.reply.empty());
    EXPECT_FALSE(answerWorkerNativeViewportResize(parseControlJson(R"({"type":"stream.stats"})"), none, &*service).claimed);
}

TEST_F(NativeViewportChangeTest, PreparesOutsideTheirBoundsAreRefused) {
    struct Case {
        const char* name;
        StreamResize resize;
        std::int64_t deadlineAhead;
        bool accepted;
    };
    const Case cases[] = {
        {"wider than 7680", viewportResize(7682, 1080), 90000, false},
        {"second monitor with one output", viewportResize(1280, 720, "1"), 90000, false},
        {"deadline 90001 ms ahead", viewportResize(1280, 720), 90001, false},
        {"largest output", viewportResize(7680, 4320), 90000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeChangeOutcome outcome = service->prepareNativeViewportResize(
            c.resize, leaseKey(), steady + c.deadlineAhead, baseline("0"), scope(910000));
        EXPECT_EQ(outcome.accepted, c.accepted);
    }
    // The session's abandoned resize is dropped: the old size is back and recovery is asked for.
    service->cancelResizeOperation(viewportResize(1, 1).sessionId, false);
    EXPECT_EQ(runtimePhase(), "recovery");
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(service->stateJson())).at(0).width, 1920u);
}

// A resize dropped after its prepare (the worker died, or the change outlived its deadline) leaves
// the runtime in recovery with the baseline it recorded. On a healthy lease the tick puts the
// outputs that baseline describes back in force and starts the next generation on the retry
// schedule, as a restart from the same record would, so that the next activation marks it stable.
TEST_F(NativeViewportChangeTest, ADroppedResizeIsRecoveredFromItsRecordedBaseline) {
    const auto shown = [this] {
        const Json state = parseControlJson(service->stateJson());
        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(state);
        return std::make_pair(jsonMember(&state, "recoveryRequired") == Json(true),
                              targets.empty() ? 0u : targets.at(0).width);
    };
    const auto refuseNextCreate = [] {
        updateMachineJson("virtual-display-driver.json", [](Json& driver) {
            std::get<JsonObject>(driver)["faults"] = parseControlJson(R"({"refuseCreate":1})");
            return true;
        });
    };
    struct Case {
        const char* name;
        bool rollbackRefused;  // the drop's own driver change fails, leaving the new size in force
        bool firstRestoreRefused;
        bool pastDeadline;  // dropped by the tick instead of the session's end
    };
    const Case cases[] = {
        {"worker gone", false, false, false},
        {"deadline passed", false, false, true},
        {"rollback refused by the driver", true, false, false},
        {"restore refused once", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamResize resize = viewportResize(1280, 720);
        const std::int64_t deadline = steady + 90000;
        ASSERT_TRUE(service->prepareNativeViewportResize(resize, leaseKey(), deadline, baseline("0"), scope(910000))
                        .accepted);
        ASSERT_EQ(shown().second, 1280u);
        if (c.rollbackRefused) refuseNextCreate();
        if (c.pastDeadline) {
            steady = deadline;
        } else {
            service->cancelResizeOperation(resize.sessionId, false);
            EXPECT_EQ(runtimePhase(), "recovery");
            EXPECT_EQ(shown(), std::make_pair(true, c.rollbackRefused ? 1280u : 1920u));
        }
        // Not before the retry time (one delay after the drop, as for a recovery request).
        service->maintenanceTick();
        EXPECT_EQ(runtimePhase(), "recovery");
        EXPECT_TRUE(shown().first);
        now += 1000;
        if (c.firstRestoreRefused) {
            refuseNextCreate();
            service->maintenanceTick();
            EXPECT_EQ(runtimePhase(), "recovery");
            EXPECT_EQ(shown(), std::make_pair(true, 1280u));
            service->maintenanceTick();
            EXPECT_EQ(runtimePhase(), "recovery");
            now += 1000;
        }
        const std::uint32_t before = service->generation();
        service->maintenanceTick();
        EXPECT_EQ(runtimePhase(), "starting");
        EXPECT_EQ(shown(), std::make_pair(false, 1920u));
        EXPECT_GT(service->generation(), before);
        EXPECT_EQ(service->failureReason(), "");
        // The record still names the baseline until the activation marks the generation stable.
        const Json record = parseControlJson(*runtimeText);
        EXPECT_NE(jsonString(&jsonMember(&record, "baselineSha256")), "");
        EXPECT_EQ(jsonNumber(&jsonMember(&record, "generation"), 0), service->generation());
        EXPECT_TRUE(service->markStable(service->generation()));
        EXPECT_EQ(runtimePhase(), "stable");
        now += 1000;
    }
}

// A service whose display stream "0f8f..." reserved, with its console profile's records in
// memory: the profile file and the viewport receipt file, whose writes are counted.
class NativeProfileResizeTest : public NativeCountChangeTest {
protected:
    void SetUp() override {
        NativeDisplayServiceTest::SetUp();
        adapterAndTarget = {{4660, 7}};
        NativeDisplayServiceAccess a = access();
        a.profileHold.profile = NativeRuntimeJournalAccess{
            [this] { return profileText; },
            [](const std::optional<std::string>&, const std::string&) { return false; }};
        a.profileHold.launch = NativeRuntimeJournalAccess{
            [] { return std::optional<std::string>(); },
            [](const std::optional<std::string>&, const std::string&) { return false; }};
        a.profileHold.retirementPhase = [] { return std::optional<std::string>(); };
        a.profileHold.selfIdentity = [] { return NativeStreamProcessIdentity{4212, 77}; };
        a.profileHold.probe = [](const NativeStreamProcessIdentity&) { return NativeStreamProcessState::gone; };
        a.viewportReceiptFile = NativeRuntimeJournalAccess{
            [this] { return receiptText; },
            [this](const std::optional<std::string>& expected, const std::string& text) {
                if (expected != receiptText) return false;
                ++receiptWrites;
                phaseAtReceipt = runtimePhase();
                receiptText = text;
                return true;
            }};
        service.emplace(a);
        service->maintenanceTick();
        ASSERT_TRUE(service->markStable(service->generation())) << service->failureReason();
        ASSERT_TRUE(service->acquireLease(kStream, leaseKey()));
    }
    // The active profile at the service's lease, with resize recorded in flight.
    NativeStreamProfileRecord profileFor(const StreamResize& resize) {
        NativeStreamProfileRecord r;
        r.stream = kStream;
        r.operation = std::string(64, 'b');
        r.deviceInstanceId = "ROOT\\DISPLAY\\0001";
        r.session = 2;
        r.entry = r.current = NativeDisplayLease{4212, service->generation(),
                                                 parseNativeDisplayTargets(parseControlJson(service->stateJson()))};

        r.scope = NativeRecoveryScope{2, std::string(64, 'c'), 5000, {testing::consoleForeignEntry()}};
        r.console = testing::qemuConsoleBinding();
        const NativeDisplayTarget& owned = r.current.targets.at(0);
        r.profile = streamProfileLayoutSuppressingConsole(testing::CcdBuilder{}
                                                              .foreign(1, 0, 0, 1024, 768)
                                                              .active(testing::kLaunchAdapter, 0, 7, 1024, 0,
                                                                      owned.width, owned.height)
                                                              .data,
                                                          r.current.targets,
                                                          DisplayV2Console{{0x1001, 0}, {0x1001, 0}, 0, 0});
        r.profileSha256 = sha256Hex(streamProfilePayloadJson(r.profile));
        r.launchSha256 = std::string(64, 'a');
        r.phase = NativeStreamProfilePhase::active;
        r.revision = 3;
        r.resizeSequence = 1;
        r.resize = NativeStreamProfileResize{std::string(64, 'd'), sha256Hex(streamResizeFields(resize)), 1};
        return r;
    }
    Json send(const StreamResize& resize, const char* type, const std::string& key, const std::string& extra) {
        const NativeResizeAuthorization a = resizeAuthorization(resize, 910000);
        const std::string text = std::string("{\"type\":\"") + type + "\"," + streamResizeFields(resize) +
                                 ",\"leaseKey\":" + jsonQuote(key) + extra + "}";
        return parseControlJson(answerWorkerNativeViewportResize(parseControlJson(text), a, &*service).reply);
    }
    std::uint32_t width() { return parseNativeDisplayTargets(parseControlJson(service->stateJson())).at(0).width; }

    // The service reads the records below until it is gone.
    void TearDown() override {
        service.reset();
        NativeCountChangeTest::TearDown();
    }

    static constexpr const char* kStream = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::optional<std::string> profileText;
    std::optional<std::string> receiptText;
    int receiptWrites = 0;
    std::string phaseAtReceipt;
};

TEST_F(NativeProfileResizeTest, AReservedDisplayIsResizedOnlyForItsProfilesRecordedRequest) {
    const StreamResize resize = viewportResize(1280, 720);
    struct Case {
        const char* name;
        std::function<void(NativeStreamProfileRecord&)> change;
        StreamResize sent;
    };
    StreamResize otherSession = resize;
    otherSession.sessionId = "1f8fad5b-d9cb-469f-a165-70867728950e";
    const Case refusals[] = {
        {"no profile on disk", {}, resize},
        {"another stream's profile", [](auto& r) { r.stream = "1f8fad5b-d9cb-469f-a165-70867728950e"; }, resize},
        {"a session that holds no reservation", {}, otherSession},
        {"stop requested", [](auto& r) { r.stopRequested = true; }, resize},
        {"another request in flight", {}, viewportResize(1280, 722)},
        {"no resize in flight", [](auto& r) { r.resize.reset(); }, resize},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        profileText.reset();
        if (std::string(c.name) != "no profile on disk") {
            NativeStreamProfileRecord r = profileFor(resize);
            if (c.change) c.change(r);
            profileText = nativeStreamProfileJson(r);
        }
        EXPECT_FALSE(service->prepareNativeViewportResize(c.sent, leaseKey(), steady + 90000, baseline(), scope(910000))
                         .accepted);
        EXPECT_EQ(width(), 1920u);
    }
    const NativeStreamProfileRecord profile = profileFor(resize);
    profileText = nativeStreamProfileJson(profile);
    const Json prepared =
        send(resize, "worker.native.resize.prepare", leaseKey(), ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline()));
    ASSERT_EQ(reason(prepared), "");
    EXPECT_EQ(width(), 1280u);
    EXPECT_EQ(receiptWrites, 0);
    const Json committed = send(resize, "worker.native.resize.commit",
                                nativeDisplayStateSignature(jsonMember(&prepared, "snapshot")), ",\"windowsVerified\":true");
    ASSERT_EQ(reason(committed), "");
    // The receipt went down while the runtime record still showed the change open.
    EXPECT_EQ(receiptWrites, 1);
    EXPECT_EQ(phaseAtReceipt, "changing");
    EXPECT_EQ(runtimePhase(), "stable");
    const NativeStreamViewportCommit receipt = parseNativeStreamViewportCommit(*receiptText);
    EXPECT_EQ(receipt.profileBefore, *profileText);
    EXPECT_EQ(receipt.resizeOperation, profile.resize->operation);
    EXPECT_TRUE(receipt.request == resize);
    EXPECT_FALSE(receipt.rollback);
    EXPECT_TRUE(sameDisplayLease(receipt.before, profile.current));
    EXPECT_EQ(receipt.after.generation, service->generation());
    EXPECT_EQ(receipt.after.targets.at(0).width, 1280u);
    EXPECT_EQ(receipt.runtimeSha256, sha256Hex(*runtimeText));
    EXPECT_EQ(receipt.scope, scope(910000));

    // A profile file that moved after the prepare refuses the commit: nothing is published stable.
    const StreamResize next = viewportResize(1600, 900);
    NativeStreamProfileRecord moved = profileFor(next);
    profileText = nativeStreamProfileJson(moved);
    const Json again =
        send(next, "worker.native.resize.prepare", leaseKey(), ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline()));
    ASSERT_EQ(reason(again), "");
    moved.revision += 1;
    profileText = nativeStreamProfileJson(moved);
    EXPECT_EQ(reason(send(next, "worker.native.resize.commit", nativeDisplayStateSignature(jsonMember(&again, "snapshot")),
                          ",\"windowsVerified\":true")),
              "native_change_rejected");
    EXPECT_EQ(receiptWrites, 1);
    EXPECT_EQ(runtimePhase(), "changing");
}

TEST_F(NativeProfileResizeTest, AnUnchangedResizeIsAcceptedOnceItsCancelReceiptIsInPlace) {
    const StreamResize resize = viewportResize(1920, 1080);
    const NativeStreamProfileRecord profile = profileFor(resize);
    profileText = nativeStreamProfileJson(profile);
    struct Case {
        const char* name;
        std::int64_t deadlineAhead;
        std::uint64_t workerTick;  // the baseline was taken at 900000
        bool accepted;
        int receiptWrites;
    };
    const Case cases[] = {
        {"deadline 90001 ms ahead", 90001, 910000, false, 0},
        {"deadline passed", 0, 910000, false, 0},
        {"reported 90001 ms after its baseline", 90000, 990001, false, 0},
        {"reported 90000 ms after its baseline", 90000, 990000, true, 1},
        {"the same report again", 90000, 990000, true, 1},
        {"an earlier report of the same request", 90000, 980000, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeChangeOutcome outcome = service->acceptUnchangedResize(
            resize, leaseKey(), steady + c.deadlineAhead, baseline("0", 900000), scope(c.workerTick));
        EXPECT_EQ(outcome.accepted, c.accepted);
        EXPECT_FALSE(outcome.driverChangeAttempted);
        EXPECT_EQ(receiptWrites, c.receiptWrites);
    }
    const NativeStreamViewportCancelEvidence cancel = parseNativeStreamViewportCancel(*receiptText);
    EXPECT_EQ(cancel.profileBefore, *profileText);
    EXPECT_TRUE(sameDisplayLease(cancel.current, profile.current));
    EXPECT_EQ(cancel.scope.tick, 990000u);
    EXPECT_EQ(cancel.runtimeSha256, sha256Hex(*runtimeText));
    EXPECT_EQ(width(), 1920u);
    // Another session's report finds no profile.
    StreamResize other = resize;
    other.sessionId = "1f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_FALSE(service->acceptUnchangedResize(other, leaseKey(), steady + 90000, baseline("0", 900000), scope(990000))
                     .accepted);
}

using NativeTracksChangeTest = NativeCountChangeTest;

NativeTrackResize tracksResize(std::uint32_t width, std::uint32_t height) {
    return {"0f8fad5b-d9cb-469f-a165-70867728950e", "request-2", "2f8fad5b-d9cb-469f-a165-70867728950e", 3, 60,
            {NativeTrack{"0", width, height, 0, 0, 2}}};
}

// A profile's tracks resize commits with the placements its owned layout plans on the baseline.
TEST_F(NativeProfileResizeTest, AProfilesTracksResizeIsCommittedWithItsPlacements) {
    const NativeTrackResize resize = tracksResize(1280, 720);
    NativeStreamProfileRecord profile = profileFor(viewportResize(1280, 720));
    profile.resize->requestSha256 = sha256Hex(nativeTrackResizeFields(resize));
    profileText = nativeStreamProfileJson(profile);
    const NativeTracksResizeAuthorization a = resizeAuthorization(resize, 910000);
    const auto send = [&](const char* type, const std::string& key, const std::string& extra) {
        const std::string text = std::string("{\"type\":\"") + type + "\"," + nativeTrackResizeFields(resize) +
                                 ",\"leaseKey\":" + jsonQuote(key) + extra + "}";
        return parseControlJson(answerWorkerNativeTracksResize(parseControlJson(text), a, &*service).reply);
    };
    const Json prepared = send("worker.native.tracks.resize.prepare", leaseKey(),
                               ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline()));
    ASSERT_EQ(reason(prepared), "");
    const Json committed = send("worker.native.tracks.resize.commit",
                                nativeDisplayStateSignature(jsonMember(&prepared, "snapshot")), ",\"windowsVerified\":true");
    ASSERT_EQ(reason(committed), "");
    EXPECT_EQ(phaseAtReceipt, "changing");
    const NativeStreamTrackCommitEvidence receipt = parseNativeStreamTrackCommit(*receiptText);
    EXPECT_TRUE(receipt.request == resize);
    EXPECT_FALSE(receipt.rollback);
    ASSERT_EQ(receipt.placements.size(), 1u);
    EXPECT_EQ(receipt.placements[0], (NativeOutputPlacement{"0", 0, 0, true}));
    EXPECT_EQ(receipt.after.targets.at(0).width, 1280u);
    EXPECT_EQ(receipt.runtimeSha256, sha256Hex(*runtimeText));
    EXPECT_EQ(receipt.baselineSha256, sha256Hex(*baselineText));
}

// The tracks family: the owned layout planned from the baseline sizes the output; the reply
// echoes the authorized tracks; the viewport family's steps and checks hold the same way.
TEST_F(NativeTracksChangeTest, PrepareAndCommitResizeTheOutputsToTheirTracks) {
    const NativeTrackResize resize = tracksResize(1280, 720);
    NativeTracksResizeAuthorization a = resizeAuthorization(resize, 900000 + 90000);
    const auto send = [&](const char* type, const std::string& key, const std::string& extra) {
        const std::string text = std::string("{\"type\":\"") + type + "\"," + nativeTrackResizeFields(resize) +
                                 ",\"leaseKey\":" + jsonQuote(key) + extra + "}";
        const NativeChangeDispatch d = answerWorkerNativeTracksResize(parseControlJson(text), a, &*service);
        EXPECT_TRUE(d.claimed);
        return parseControlJson(d.reply);
    };
    const int calls = *driverCalls;
    const Json prepared = send("worker.native.tracks.resize.prepare", leaseKey(),
                               ",\"windowsVerified\":false,\"baseline\":" + jsonQuote(baseline()));
    ASSERT_EQ(reason(prepared), "");
    EXPECT_TRUE(flag(prepared, "driverChangeAttempted"));
    EXPECT_GT(*driverCalls, calls);
    EXPECT_EQ(jsonString(&jsonMember(&prepared, "type")), "worker.native.tracks.resize.reply");
    EXPECT_EQ(jsonString(&jsonMember(&prepared, "resizeId")), resize.resizeId);
    const Json& snapshot = jsonMember(&prepared, "snapshot");
    const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].width, 1280u);
    EXPECT_EQ(targets[0].height, 720u);
    {
        std::lock_guard<std::mutex> guard(service->mutex());
        EXPECT_EQ(service->preparedTracksResizeLocked(), resize);
        // An open tracks resize is no viewport resize.
        EXPECT_FALSE(service->preparedViewportResizeLocked());
    }
    const std::string key = nativeDisplayStateSignature(snapshot);
    EXPECT_EQ(reason(send("worker.native.tracks.resize.commit", key, ",\"windowsVerified\":1")),
              "native_windows_verification_required");
    // Rolled back twice: the second leaves the driver alone; then restored ends the change.
    EXPECT_EQ(reason(send("worker.native.tracks.resize.rollback", "", "")), "");
    const int afterRollback = *driverCalls;
    EXPECT_EQ(reason(send("worker.native.tracks.resize.rollback", "", "")), "");
    EXPECT_EQ(*driverCalls, afterRollback);
    const Json back = parseControlJson(service->stateJson());
    EXPECT_EQ(parseNativeDisplayTargets(back).at(0).width, 1920u);
    const Json restored =
        send("worker.native.tracks.resize.restored", nativeDisplayStateSignature(back), ",\"windowsVerified\":true");
    EXPECT_EQ(reason(restored), "");
    EXPECT_FALSE(flag(restored, "pending"));
    EXPECT_EQ(runtimePhase(), "stable");
}

TEST_F(NativeTracksChangeTest, RequestsAndPreparesOutsideTheirBoundsAreRefused) {
    struct Case {
        const char* name;
        NativeTrackResize resize;
        std::int64_t deadlineAhead;
        bool accepted;
    };
    const Case cases[] = {
        {"a track 7682 wide", tracksResize(7682, 1080), 90000, false},
        {"a track 320 x 199", tracksResize(320, 199), 90000, false},
        {"deadline 90001 ms ahead", tracksResize(1280, 720), 90001, false},
        {"two tracks for one output", [] {
             NativeTrackResize two = tracksResize(1280, 720);
             two.tracks.push_back(NativeTrack{"1", 1280, 720, 1280, 0, 2});
             return two;
         }(), 90000, false},
        {"largest track", tracksResize(7680, 4320), 90000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int calls = *driverCalls;
        const NativeChangeOutcome outcome = service->prepareNativeTracksResize(
            c.resize, leaseKey(), steady + c.deadlineAhead, baseline("0"), scope(910000));
        EXPECT_EQ(outcome.accepted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(*driverCalls, calls);
        }
    }
    // A tracks type of no step is claimed by both families and answered by neither; the
    // viewport family's types are not the tracks family's.
    NativeTracksResizeAuthorization a = resizeAuthorization(tracksResize(1280, 720), 900000);
    const auto odd = answerWorkerNativeTracksResize(parseControlJson(R"({"type":"worker.native.tracks.apply"})"), a,
                                                    &*service);
    EXPECT_TRUE(odd.claimed && odd.reply.empty());
    const auto viewportOdd = answerWorkerNativeViewportResize(
        parseControlJson(R"({"type":"worker.native.tracks.apply"})"), NativeResizeAuthorization{}, &*service);
    EXPECT_TRUE(viewportOdd.claimed && viewportOdd.reply.empty());
    EXPECT_FALSE(answerWorkerNativeTracksResize(parseControlJson(R"({"type":"worker.native.resize.prepare"})"), a,
                                                &*service)
                     .claimed);
    // An unchanged request with a member too many, and one that is not verified.
    const std::string fields = nativeTrackResizeFields(*a.request);
    const auto unchanged = [&](const std::string& extra) {
        const std::string text = "{\"type\":\"worker.native.tracks.resize.unchanged\"," + fields +
                                 ",\"leaseKey\":" + jsonQuote(leaseKey()) + extra + "}";
        return reason(parseControlJson(answerWorkerNativeTracksResize(parseControlJson(text), a, &*service).reply));
    };
    EXPECT_EQ(unchanged(",\"windowsVerified\":true,\"baseline\":\"\",\"extra\":1"), "invalid_native_change");
    EXPECT_EQ(unchanged(",\"windowsVerified\":1,\"baseline\":\"\""), "native_windows_verification_required");
}

class NativeDirectChangeTest : public NativeCountChangeTest {
protected:
    void SetUp() override {
        NativeCountChangeTest::SetUp();
        std::lock_guard<std::mutex> guard(service->mutex());
        service->setDisplayV2Locked(true);
    }
    std::vector<NativeDisplayTarget> targets() { return parseNativeDisplayTargets(parseControlJson(service->stateJson())); }
    std::uint32_t runtimeWidth() {
        const Json record = parseControlJson(*runtimeText);
        const Json& outputs = jsonMember(&record, "outputs");
        if (!outputs.isArray() || std::get<JsonArray>(outputs).empty()) return 0;
        return static_cast<std::uint32_t>(jsonNumber(&jsonMember(&std::get<JsonArray>(outputs)[0], "width"), 0));
    }
};

// Display manager v2 changes the outputs directly and leaves nothing open; every refusal
// changes nothing.
TEST_F(NativeDirectChangeTest, CountAndSizesChangeTheOutputsDirectly) {
    struct Case {
        const char* name;
        std::vector<NativeDisplayService::DirectOutputSize> requests;
    };
    const Case refused[] = {
        {"no request", {}},
        {"the first output named twice", {{"0", 1280, 720}, {"0", 1280, 720}}},
        {"a second output that is not there", {{"0", 1280, 720}, {"1", 1280, 720}}},
        {"an output of no index", {{"2", 1280, 720}}},
        {"7682 wide", {{"0", 7682, 1080}}},
        {"an odd width", {{"0", 321, 200}}},
        {"180 high", {{"0", 320, 180}}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const int calls = *driverCalls;
        EXPECT_FALSE(service->resizeOutputs(c.requests));
        EXPECT_EQ(*driverCalls, calls);
        EXPECT_EQ(targets().at(0).width, 1920u);
    }
    const std::optional<std::string> resized = service->resizeOutput("0", 1280, 720);
    ASSERT_TRUE(resized);
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(*resized)).at(0).width, 1280u);
    EXPECT_EQ(runtimePhase(), "stable");

    const std::optional<std::string> two = service->setOutputCount(2);
    ASSERT_TRUE(two);
    ASSERT_EQ(parseNativeDisplayTargets(parseControlJson(*two)).size(), 2u);
    EXPECT_EQ(parseNativeDisplayTargets(parseControlJson(*two)).at(1).width, 1280u);
    // Two outputs already: nothing reaches the driver and the state comes back.
    const int calls = *driverCalls;
    EXPECT_TRUE(service->setOutputCount(2));
    EXPECT_EQ(*driverCalls, calls);
    EXPECT_FALSE(service->setOutputCount(3));
    ASSERT_TRUE(service->setOutputCount(1));
    EXPECT_EQ(targets().size(), 1u);
    EXPECT_EQ(runtimePhase(), "stable");
    // The outputs in force are the runtime's: a later recovery mark records them, not the old ones.
    service->requestRecovery(service->generation(), false);
    EXPECT_EQ(runtimePhase(), "recovery");
    EXPECT_EQ(runtimeWidth(), 1280u);

    // Display manager v1 has no direct changes.
    {
        std::lock_guard<std::mutex> guard(service->mutex());
        service->setDisplayV2Locked(false);
    }
    EXPECT_FALSE(service->setOutputCount(2));
    EXPECT_FALSE(service->resizeOutput("0", 1920, 1080));
}

TEST_F(NativeDirectChangeTest, NothingChangesDirectlyBesideAnOpenChange) {
    const NativeChangeOutcome prepared = service->prepareNativeViewportResize(
        viewportResize(1280, 720), leaseKey(), steady + 90000, baseline("0"), scope(910000));
    ASSERT_TRUE(prepared.accepted);
    const int calls = *driverCalls;
    EXPECT_FALSE(service->setOutputCount(2));
    EXPECT_FALSE(service->resizeOutput("0", 1600, 900));
    EXPECT_EQ(*driverCalls, calls);
    // Nor is the runtime marked stable while the change is open.
    EXPECT_FALSE(service->markStable(service->generation()));
    EXPECT_EQ(runtimePhase(), "changing");
}

}  // namespace
}  // namespace host
