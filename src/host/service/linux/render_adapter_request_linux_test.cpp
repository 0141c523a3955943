// The service's render adapter on the simulated machine: the display world's adapters are the
// DXGI list the stream side picks from, so the driver is asked to render on the machine's GPU
// exactly when the world has a usable one.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "display/virtual/driver/control_client.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/service/render_adapter_request_testing.h"
#include "host/service/service_components.h"

namespace host {
namespace {

constexpr char kGpuInstance[] = "PCI\\\\VEN_10DE&DEV_2204&SUBSYS_00000000\\\\3&11583659&0&08";

// A second adapter in the world, with its device node.
void addAdapter(const ScopedLinuxRoot& root, const std::string& deviceId, SimulatedAdapterKind kind, bool started) {
    SimulatedDisplays world = readSimulatedDisplays();
    SimulatedAdapter gpu;
    gpu.luid = {0x3100, 1};
    gpu.kind = kind;
    gpu.deviceId = deviceId;
    gpu.instanceId = "PCI\\VEN_10DE&DEV_2204&SUBSYS_00000000\\3&11583659&0&08";
    world.adapters.push_back(gpu);
    writeSimulatedDisplays(world);
    root.writeFile("machine/devices.json", std::string(R"({"nodes":[{"instanceId":")") + kGpuInstance +
                                               R"(","class":"Display","present":true,"started":)" +
                                               (started ? "true" : "false") + R"(,"problem":0}],"driverStore":[]})");
}

TEST(ServiceRenderAdapter, TheDriverIsAskedForTheWorldsUsableGpu) {
    struct Case {
        const char* name;
        std::function<void(const ScopedLinuxRoot&)> arrange;
        const char* status;
        const char* reason;
    };
    const Case cases[] = {
        {"the default machine's adapter is no GPU", [](const auto&) {}, "skipped", "no_usable_hardware_adapter"},
        {"an NVIDIA GPU that runs",
         [](const auto& r) { addAdapter(r, "PCI\\VEN_10DE&DEV_2204&SUBSYS_00000000", SimulatedAdapterKind::Foreign, true); },
         "accepted", "request_acknowledged"},
        {"an NVIDIA GPU whose device is not started",
         [](const auto& r) { addAdapter(r, "PCI\\VEN_10DE&DEV_2204&SUBSYS_00000000", SimulatedAdapterKind::Foreign, false); },
         "skipped", "no_usable_hardware_adapter"},
        {"a virtio adapter has no encoder",
         [](const auto& r) { addAdapter(r, "PCI\\VEN_1AF4&DEV_1050", SimulatedAdapterKind::Console, true); }, "skipped",
         "no_usable_hardware_adapter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        ASSERT_TRUE(testing::layOutSimulatedMachine(root));
        ASSERT_NO_FATAL_FAILURE(c.arrange(root));
        const NativeDisplayServiceAccess access = nativeDisplayServiceAccess();
        testing::IdleDriverTransport driver;
        auto client = virtual_display::driver::makeControlClient(&driver);
        const auto outcome = virtual_display::driver::requestRenderAdapterPreference(*client, access.renderAdapter);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.reason, c.reason);
        const auto sent = driver.renderRequests();
        if (std::string(c.status) == "accepted") {
            ASSERT_EQ(sent.size(), 1u);
            ASSERT_EQ(sent[0].input.size(), 32u);
            // LUID low part at 16, high part at 20, little-endian.
            EXPECT_EQ(std::vector<std::uint8_t>(sent[0].input.begin() + 16, sent[0].input.begin() + 24),
                      (std::vector<std::uint8_t>{0x00, 0x31, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
            EXPECT_EQ(outcome.adapterLuid, 0x0000000100003100ull);
        } else {
            EXPECT_TRUE(sent.empty());
        }
    }
}

}  // namespace
}  // namespace host
