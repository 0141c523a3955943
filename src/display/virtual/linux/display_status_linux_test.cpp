// The product's displayStatus() on the simulated machine: with the native display provider on it
// answers, as the Windows build does, from the state the running service published over the
// machine's device node and display world, not from the desktop alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_status.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/clocks.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

constexpr char kConfig[] =
    R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000"})";

// The machine shows the host's owned monitor "0" (target 0 of the virtual adapter 0x2000); this
// test process stands in for the running host service that publishes the native state.
class LinuxDisplayStatus : public LinuxRootTest {
public:
    void SetUp() override {
        testing::SimulatedMachine machine;
        machine.ownedMonitor = true;
        ASSERT_TRUE(testing::layOutSimulatedMachine(root, machine));
        service(kServiceRunning);
        noteHostServiceStarted();
    }
    void service(std::uint32_t state) const {
        root.writeFile("machine/services.json",
                       R"({"services":{"ZorvaneHost":{"command":["/bin/true"],"startType":3,"state":)" +
                           std::to_string(state) + R"(,"controlsAccepted":5,"win32ExitCode":0,"serviceExitCode":0,)"
                           R"("checkPoint":0,"waitHint":0,"processId":)" + std::to_string(::getpid()) +
                           R"(,"processStart":)" + std::to_string(testing::ownProcessStartTime()) + "}}}");
    }
    void configure(const std::string& text) const { root.writeFile("ProgramData/Zorvane/Host/native-display.json", text); }
    void publish(bool verified, bool recovery) const {
        root.writeFile("ProgramData/Zorvane/Host/native-display-state.json",
                       std::string(R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000",)") +
                           R"("servicePid":)" + std::to_string(::getpid()) + R"(,"generation":3,"tick":)" +
                           std::to_string(machineTickMilliseconds()) +
                           R"(,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":true,)"
                           R"("activationVerified":)" + (verified ? "true" : "false") +
                           R"(,"configurationPending":false,"recoveryRequired":)" + (recovery ? "true" : "false") +
                           R"(,"targets":[{"id":"0","width":1920,"height":1080,"adapterLow":8192,"adapterHigh":0,"target":0}]})");
    }
};

TEST_F(LinuxDisplayStatus, NativeModeAnswersFromThePublishedServiceState) {
    struct Case {
        const char* name;
        std::function<void(const LinuxDisplayStatus&)> arrange;
        bool ready;
        const char* error;
        bool viewportTrial = false;
    };
    const Case cases[] = {
        {"a verified lease on the owned monitor", [](const auto& t) { t.publish(true, false); }, true, ""},
        {"a configuration that allows the viewport trial",
         [](const auto& t) {
             t.configure(R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000",)"
                         R"("viewportTrialEnabled":true})");
             t.publish(true, false);
         },
         true, "", true},
        {"the activation not yet verified", [](const auto& t) { t.publish(false, false); }, false,
         "native_display_activation_pending"},
        {"the service asks for recovery", [](const auto& t) { t.publish(true, true); }, false,
         "native_topology_recovery_required"},
        {"nothing published", [](const auto&) {}, false, "native_display_snapshot_invalid"},
        {"the publishing service stopped",
         [](const auto& t) {
             t.publish(true, false);
             t.service(kServiceStopped);
             noteHostServiceStarted();  // the status cache answers afresh
         },
         false, "native_display_snapshot_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(root.path() / "ProgramData/Zorvane/Host/native-display-state.json");
        service(kServiceRunning);
        noteHostServiceStarted();
        configure(kConfig);
        c.arrange(*this);
        const DisplayState state = displayStatus();
        EXPECT_EQ(virtualDisplayReady(state), c.ready);
        EXPECT_EQ(state.error, c.error);
        if (c.ready) {
            ASSERT_EQ(state.monitors.size(), 1u);
            EXPECT_EQ(state.monitors[0].id, "0");
            EXPECT_EQ(state.width, 1920u);
            EXPECT_TRUE(state.monitorControlSupported);
        }
        EXPECT_EQ(state.viewportProvisioning != 0, c.viewportTrial);
    }
}

TEST_F(LinuxDisplayStatus, WithoutTheNativeProviderTheDesktopsOwnedMonitorsAnswer) {
    std::filesystem::remove(root.path() / "ProgramData/Zorvane/Host/native-display.json");
    const DisplayState state = displayStatus();
    EXPECT_TRUE(virtualDisplayReady(state));
    ASSERT_EQ(state.monitors.size(), 1u);
    EXPECT_EQ(state.monitors[0].id, "0");
}

}  // namespace
}  // namespace host
