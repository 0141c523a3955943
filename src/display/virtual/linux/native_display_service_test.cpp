#include <gtest/gtest.h>

#include <cstring>

#include "display/virtual/control_client.h"
#include "display/virtual/linux/simulated_control_driver.h"
#include "display/virtual/native_display_service.h"
#include "display/virtual/native_display_state.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

using virtual_display::driver::ControlTransport;

// The simulated driver; created outputs may be given the adapter and target of a sample.
class SimulatedTransport final : public ControlTransport {
public:
    std::optional<std::pair<std::uint32_t, std::uint32_t>> adapterAndTarget;
    bool call(std::uint32_t ioctl, const void* input, std::size_t inputSize, void* output, std::size_t outputSize,
              std::size_t& bytesReturned, std::uint32_t& windowsError) override {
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
        a.tick = [this] { return now; };
        a.processId = 4212;
        a.readConfig = [this] { return parseControlJson(config); };
        a.openTransport = [this](const std::string&) -> std::unique_ptr<ControlTransport> {
            opens.push_back(now);
            if (!driverPresent) return nullptr;
            auto transport = std::make_unique<SimulatedTransport>();
            transport->adapterAndTarget = adapterAndTarget;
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
            if (expected != runtimeText) return false;
            runtimeText = text;
            return true;
        };
        a.writeState = [this](const std::string& text, bool flush) {
            writes.push_back({text, flush});
            return true;
        };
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
    std::string runtimePhase() {
        const Json record = parseControlJson(*runtimeText);
        return jsonString(&jsonMember(&record, "phase"));
    }

    std::uint64_t now = 100000;
    std::string config =
        R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})";
    bool driverPresent = true;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> adapterAndTarget;
    std::optional<std::string> runtimeText;
    std::vector<std::uint64_t> opens;
    std::vector<Write> writes;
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
    EXPECT_FALSE(service.acquireLease(std::string(2049, 'k'), ""));
    EXPECT_TRUE(service.acquireLease(std::string(2048, 'k'), ""));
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

}  // namespace
}  // namespace host
