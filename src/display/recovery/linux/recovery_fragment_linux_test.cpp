// The diagnostics' recovery section as the product builds it over the host data directory: the
// processes a kept launch names are observed, not reported as unknown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "display/journals/journal_testing.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/profile/process_identity.h"
#include "display/recovery/recovery_inventory.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

TEST(RecoveryFragmentLinux, TheKeptLaunchsProcessesAreObserved) {
    ScopedLinuxRoot root;
    ensureHostDataDirectories();
    const NativeStreamProcessIdentity self = currentProcessIdentity();
    ASSERT_NE(self.creationTime, 0u);
    NativeStreamLaunchReceipt launch = testing::launchReceipt();
    launch.worker = self;  // running
    // Process 1 runs, but not since this creation time: the recorded service is gone.
    launch.service = {1, 1};
    launch.entry.servicePid = 1;
    const std::filesystem::path file = hostDataDirectory() / "private" / "native-stream-launch.json";
    std::ofstream(file, std::ios::binary) << nativeStreamLaunchJson(launch);
    ::chmod(file.c_str(), 0600);

    const std::string section = nativeRecoveryFragment({}, std::nullopt);
    EXPECT_NE(section.find("\"launch\":\"present\""), std::string::npos) << section;
    EXPECT_NE(section.find("\"launchService\":\"gone\""), std::string::npos) << section;
    EXPECT_NE(section.find("\"launchWorker\":\"running\""), std::string::npos) << section;
}

}  // namespace
}  // namespace host
