// The native display service's access as the service builds it: every member is bound, and its
// render adapter is the stream side's pick, which reaches the driver as one request.
#include "host/service/service_components.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "display/virtual/driver/control_client.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/service/render_adapter_request_testing.h"
#include "media/capture/gpu/render_adapter.h"

namespace host {
namespace {

TEST(ServiceNativeDisplayAccess, TheServiceBindsEveryMember) {
    ScopedLinuxRoot root;
    const NativeDisplayServiceAccess a = nativeDisplayServiceAccess();
    const std::map<std::string, bool> members = {
        {"tick", bool(a.tick)},
        {"processId", a.processId != 0},
        {"readConfig", bool(a.readConfig)},
        {"openTransport", bool(a.openTransport)},
        {"loadOwner", bool(a.loadOwner)},
        {"ensureDirectories", bool(a.ensureDirectories)},
        {"runtimeFile.read", bool(a.runtimeFile.read)},
        {"runtimeFile.replace", bool(a.runtimeFile.replace)},
        {"writeState", bool(a.writeState)},
        {"renderAdapter", bool(a.renderAdapter)},
        {"baselineFile", a.baselineFile && a.baselineFile->read && a.baselineFile->replace},
        {"steadyMs", bool(a.steadyMs)},
        {"profileHold.profile", a.profileHold.profile && a.profileHold.profile->read},
        {"profileHold.launch", a.profileHold.launch && a.profileHold.launch->read},
        {"profileHold.retirementPhase", bool(a.profileHold.retirementPhase)},
        {"profileHold.selfIdentity", bool(a.profileHold.selfIdentity)},
        {"profileHold.probe", bool(a.profileHold.probe)},
        {"viewportReceiptFile", a.viewportReceiptFile && a.viewportReceiptFile->read && a.viewportReceiptFile->replace},
        {"archiveRetiredProfile", bool(a.archiveRetiredProfile)},
        {"markVirtualDisplayMilestone", bool(a.markVirtualDisplayMilestone)},
    };
    for (const auto& [name, bound] : members) EXPECT_TRUE(bound) << name << " is empty";
}

TEST(ServiceNativeDisplayAccess, TheRenderAdapterRequestAsksTheDriverForTheStreamSidesPick) {
    ScopedLinuxRoot root;
    const NativeDisplayServiceAccess a = nativeDisplayServiceAccess();
    ASSERT_TRUE(a.renderAdapter);
    // The pick as the stream side makes it; a list that cannot be read fails the request.
    std::optional<std::uint64_t> pick;
    bool listed = true;
    try {
        pick = preferredRenderAdapter();
    } catch (const std::exception&) {
        listed = false;
    }
    if (listed) {
        EXPECT_EQ(a.renderAdapter(), pick);
    }
    testing::IdleDriverTransport driver;
    auto client = virtual_display::driver::makeControlClient(&driver);
    const auto outcome = virtual_display::driver::requestRenderAdapterPreference(*client, a.renderAdapter);
    if (!listed) {
        EXPECT_EQ(outcome.reason, "selection_or_transport_failed");
        EXPECT_TRUE(driver.renderRequests().empty());
    } else if (pick) {
        EXPECT_EQ(outcome.status, "accepted");
        EXPECT_EQ(outcome.adapterLuid, *pick);
        EXPECT_EQ(driver.renderRequests().size(), 1u);
    } else {
        EXPECT_EQ(outcome.reason, "no_usable_hardware_adapter");
        EXPECT_TRUE(driver.renderRequests().empty());
    }
}

}  // namespace
}  // namespace host
