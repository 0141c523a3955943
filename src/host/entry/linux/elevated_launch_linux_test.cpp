// The programs the host starts for an administrator (the tray's settings program, an elevated
// start of itself) take none of the starting process's blocked signals or descriptors.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "host/entry/entry.h"
#include "ui/elevated_start.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// What the started program wrote into `report`, once it is whole (bounded).
std::string reportOf(const fs::path& report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(report);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "nothing";
}

TEST(ElevatedLaunchLinux, TheStartedProgramTakesNoBlockedSignalOrDescriptor) {
    const ScopedLinuxRoot root;
    const fs::path program = root.path() / "started.sh";
    // Its blocked signals and how many descriptors it holds (the three standard ones and the one
    // ls reads /proc/self/fd through), written whole into the file named by its argument.
    root.writeFile("started.sh",
                   "#!/bin/sh\n"
                   "line=\"$(grep SigBlk /proc/self/status | tr -d '\\t ') $(ls /proc/self/fd | wc -l)\"\n"
                   "echo \"$line\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
    ::chmod(program.c_str(), 0755);
    struct Case {
        const char* name;
        std::function<bool(const fs::path& report)> start;
    };
    const Case cases[] = {
        {"the tray's elevated start",
         [&](const fs::path& report) { return startProgramElevated(toWide(program.string()), toWide(report.string())); }},
        {"the host's elevated launch",
         [&](const fs::path& report) {
             const ElevatedLaunch launch{toWide(program.string()), toWide(report.string()), toWide(root.path().string())};
             return platformEntryAccess().launchElevated(launch) == 0;
         }},
    };
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path report = root.path() / ("report-" + std::to_string(++n));
        ASSERT_TRUE(c.start(report));
        EXPECT_EQ(reportOf(report), "SigBlk:0000000000000000 4\n");
    }
    ::close(inherited);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
}  // namespace host
