// The installed settings program after an update on the simulated machine: found below the
// root's Program Files, started in its folder with its argument, and the hand-off's process
// told apart by its name and liveness.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/files/file_text_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"
#include "setup/engine/update_handoff.h"
#include "foundation/platform/linux/owned_child_testing.h"

namespace host::setup {
namespace {

using host::testing::eventually;
using host::testing::fileText;

namespace fs = std::filesystem;

// A program under `name` that keeps running until killed.
pid_t startAs(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    const fs::path copy = folder / name;
    fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
    const pid_t pid = host::testing::forkOwnedChild();
    if (pid == 0) {
        ::execl(copy.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

class InstalledSettingsLinux : public LinuxRootTest {};

TEST_F(InstalledSettingsLinux, FoundAndStartedInItsFolderWithItsArgument) {
    const fs::path bin = root.path() / "ProgramFiles" / "Zorvane" / "Host" / "1.2.3" / "bin";
    const fs::path marker = root.path() / "started.txt";
    root.writeFile("ProgramFiles/Zorvane/Host/1.2.3/zorvane-host.json",
                   R"({"product":"ZorvaneHost","version":"1.2.3"})");
    root.writeFile("ProgramFiles/Zorvane/Host/1.2.3/bin/ZorvaneHostSettings.exe",
                   "#!/bin/sh\necho \"$PWD $*\" > '" + marker.string() + "'\n");
    ::chmod((bin / "ZorvaneHostSettings.exe").c_str(), 0755);

    EXPECT_FALSE(findInstalledProgram("1.2.4"));
    const std::optional<InstalledProgram> settings = findInstalledProgram("1.2.3");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(launchInstalledProgram(*settings));
    ASSERT_TRUE(eventually([&] { return fileText(marker).find('\n') != std::string::npos; }, std::chrono::seconds(30)));
    EXPECT_EQ(fileText(marker), fs::canonical(bin).string() + " --host-settings\n");

    EXPECT_FALSE(launchInstalledProgram({bin / "missing.exe", bin, u"--host-settings"}));
}

TEST_F(InstalledSettingsLinux, TheHandoffProcessRunsUnderItsOwnName) {
    EXPECT_FALSE(isHandoffProcessRunning(0));
    EXPECT_FALSE(isHandoffProcessRunning(static_cast<std::uint32_t>(::getpid())));

    const pid_t settings = startAs(root.path() / "a", "ZorvaneHostSettings.exe");
    const pid_t other = startAs(root.path() / "b", "ZorvaneHostTray.exe");
    ASSERT_GT(settings, 0);
    ASSERT_GT(other, 0);
    // Until exec has happened the child still carries this program's image.
    EXPECT_TRUE(eventually([&] { return isHandoffProcessRunning(static_cast<std::uint32_t>(settings)); }, std::chrono::seconds(30)));
    EXPECT_FALSE(isHandoffProcessRunning(static_cast<std::uint32_t>(other)));

    // Ended but not yet waited for: no longer running.
    ::kill(settings, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !isHandoffProcessRunning(static_cast<std::uint32_t>(settings)); }, std::chrono::seconds(30)));
    ::kill(other, SIGKILL);
    ::waitpid(settings, nullptr, 0);
    ::waitpid(other, nullptr, 0);
    EXPECT_FALSE(isHandoffProcessRunning(static_cast<std::uint32_t>(settings)));
}

}  // namespace
}  // namespace host::setup
