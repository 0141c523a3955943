// The native display service's access as the service builds it: every member is bound, and its
// render adapter is the stream side's pick, which reaches the driver as one request.
#include "host/service/service_components.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "display/virtual/driver/control_client.h"
#include "foundation/platform/filled_table_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/service/render_adapter_request_testing.h"
#include "media/capture/gpu/render_adapter.h"

namespace host {
namespace {

// A journal file the table holds as an optional: there, with both of its operations.
void expectJournalFile(std::string_view name, const std::optional<NativeRuntimeJournalAccess>& file) {
    ASSERT_TRUE(file) << name << " is not there";
    testing::expectTableFilled(name, {ZORVANE_MEMBER(*file, read), ZORVANE_MEMBER(*file, replace)}, {}, sizeof(*file));
}

TEST(ServiceNativeDisplayAccess, TheServiceBindsEveryMember) {
    ScopedLinuxRoot root;
    const NativeDisplayServiceAccess table = nativeDisplayServiceAccess();
    testing::expectTableFilled("nativeDisplayServiceAccess",
                               {
                                   ZORVANE_MEMBER(table, tick),
                                   ZORVANE_FIELD(table, processId),
                                   ZORVANE_MEMBER(table, readConfig),
                                   ZORVANE_MEMBER(table, openTransport),
                                   ZORVANE_MEMBER(table, loadOwner),
                                   ZORVANE_MEMBER(table, ensureDirectories),
                                   ZORVANE_FIELD(table, runtimeFile),
                                   ZORVANE_PART(table, runtimeFile.read),
                                   ZORVANE_PART(table, runtimeFile.replace),
                                   ZORVANE_MEMBER(table, writeState),
                                   ZORVANE_MEMBER(table, renderAdapter),
                                   ZORVANE_MEMBER(table, baselineFile),
                                   ZORVANE_MEMBER(table, steadyMs),
                                   ZORVANE_FIELD(table, profileHold),
                                   ZORVANE_PART(table, profileHold.profile),
                                   ZORVANE_PART(table, profileHold.launch),
                                   ZORVANE_PART(table, profileHold.retirementPhase),
                                   ZORVANE_PART(table, profileHold.selfIdentity),
                                   ZORVANE_PART(table, profileHold.probe),
                                   ZORVANE_MEMBER(table, viewportReceiptFile),
                                   ZORVANE_MEMBER(table, archiveRetiredProfile),
                                   ZORVANE_MEMBER(table, markVirtualDisplayMilestone),
                               },
                               {}, sizeof(table));
    EXPECT_NE(table.processId, 0u) << "processId is not this process's";
    expectJournalFile("nativeDisplayServiceAccess: baselineFile", table.baselineFile);
    expectJournalFile("nativeDisplayServiceAccess: profileHold.profile", table.profileHold.profile);
    expectJournalFile("nativeDisplayServiceAccess: profileHold.launch", table.profileHold.launch);
    expectJournalFile("nativeDisplayServiceAccess: viewportReceiptFile", table.viewportReceiptFile);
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
