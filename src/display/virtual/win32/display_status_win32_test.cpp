// The product's displayStatus() on Windows with the native display provider on (under Wine in
// CI): it reads native-display.json and the service's published snapshot through the native
// display service's own readers, and a trusted configuration and snapshot make a ready display.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/topology/topology_access.h"
#include "display/virtual/display_status.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/program_runner_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr char kConfig[] =
    R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001"})";

// What the host's owner and access check answers for a file the host itself wrote, which Wine
// cannot show: trusted when it exists.
bool ownedByTheHost(const std::u16string& path) { return fs::exists(fs::path(std::wstring(path.begin(), path.end()))); }

// native-display.json and native-display-state.json in the host data directory for one test.
class NativeDisplayFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(hostDataDirectory());
        write("native-display.json", kConfig);
        fs::remove(hostDataDirectory() / "native-display-state.json");
    }
    void TearDown() override {
        fs::remove(hostDataDirectory() / "native-display.json");
        fs::remove(hostDataDirectory() / "native-display-state.json");
    }
    static void write(const char* name, const std::string& text) {
        std::ofstream(hostDataDirectory() / name, std::ios::binary | std::ios::trunc) << text;
    }
};

TEST_F(NativeDisplayFiles, TheProductsStatusReachesTheServiceReaders) {
    // Without a running host service nothing is published; Wine cannot show the files' owner.
    const DisplayState state = displayStatus();
    EXPECT_TRUE(state.error == "native_display_configuration_untrusted" || state.error == "native_display_snapshot_invalid")
        << state.error;
    EXPECT_FALSE(virtualDisplayReady(state));
    // With the owner check passed the configuration reads, and the snapshot is what is missing.
    EXPECT_EQ(nativeDisplayStatus(nativeDisplayStatusAccess(0, ownedByTheHost)).error, "native_display_snapshot_invalid");
}

// The first active path as Windows shows it; Wine 8 refuses QDC_VIRTUAL_MODE_AWARE with 87 and
// answers the same tables without it.
NativeCcdData activeTopology() {
    try {
        return queryNativeCcd(platformNativeCcdQueryAccess(), kQueryActivePaths);
    } catch (const NativeTopologyWindowsError& e) {
        if (e.code != 87) throw;
        return queryNativeCcd(platformNativeCcdQueryAccess(), kQueryActivePaths & ~0x10u);
    }
}

TEST_F(NativeDisplayFiles, ATrustedConfigurationAndSnapshotMakeAReadyDisplay) {
    const NativeCcdData active = activeTopology();
    ASSERT_FALSE(active.paths.empty());
    const DisplayConfigPath& path = active.paths.front();
    const std::uint32_t modeIndex = path.sourceInfo.modeInfoIdx;
    ASSERT_LT(modeIndex, active.modes.size());
    const DisplayConfigSourceMode& mode = active.modes[modeIndex].sourceMode;
    struct Case {
        const char* name;
        const char* members;
        bool ready;
        const char* error;
    };
    const Case cases[] = {
        {"a verified lease", R"("activationVerified":true,"recoveryRequired":false)", true, ""},
        {"recovery asked", R"("activationVerified":true,"recoveryRequired":true)", false,
         "native_topology_recovery_required"},
        {"activation pending", R"("activationVerified":false,"recoveryRequired":false)", false,
         "native_display_activation_pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The service published this state a moment ago, with the first active path's target as
        // its owned monitor.
        write("native-display-state.json",
              std::string(R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0001",)") +
                  R"("servicePid":)" + std::to_string(GetCurrentProcessId()) + R"(,"generation":4,"tick":)" +
                  std::to_string(GetTickCount64()) +
                  R"(,"installed":true,"started":true,"leaseActive":true,"countControlAvailable":true,"configurationPending":false,)" +
                  c.members + R"(,"targets":[{"id":"0","width":)" + std::to_string(mode.width) +
                  R"(,"height":)" + std::to_string(mode.height) + R"(,"adapterLow":)" +
                  std::to_string(path.targetInfo.adapterId.LowPart) + R"(,"adapterHigh":)" +
                  std::to_string(path.targetInfo.adapterId.HighPart) + R"(,"target":)" +
                  std::to_string(path.targetInfo.id) + "}]}");
        // The test stands in for the owner check, which Wine cannot keep.
        NativeDisplayStatusAccess access = nativeDisplayStatusAccess(GetCurrentProcessId(), ownedByTheHost);
        if (runningUnderWine()) {
            // Wine has no virtual display's device node and no virtual-mode-aware query: the
            // device stands in as started and the query as the one Wine answers.
            ASSERT_FALSE(access.devNode("ROOT\\DISPLAY\\0001").has_value());
            access.devNode = [](const std::string&) { return std::optional<DevNodeStatus>(DevNodeStatus{true, false, 0}); };
            access.activePaths = [] { return std::optional<NativeCcdData>(activeTopology()); };
        } else if (!access.devNode("ROOT\\DISPLAY\\0001")) {
            GTEST_SKIP() << "this machine has no virtual display device ROOT\\DISPLAY\\0001";
        }
        const DisplayState state = nativeDisplayStatus(access);
        EXPECT_EQ(virtualDisplayReady(state), c.ready);
        EXPECT_EQ(state.error, c.error);
        if (c.ready) {
            ASSERT_EQ(state.monitors.size(), 1u);
            EXPECT_EQ(state.monitors[0].width, mode.width);
            EXPECT_EQ(state.displayDeviceName.rfind("\\\\.\\DISPLAY", 0), 0u) << state.displayDeviceName;
        }
    }
}

}  // namespace
}  // namespace host
