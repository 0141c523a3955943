// The service's updater on the real Linux bindings, in a child process killed with SIGKILL inside
// one of its writes, as a crash or a power cut stops the service: inside a write of the download,
// inside the write of the state file, or in the installer's start once the state is saved. What
// the killed run left in the staging root and beside the state goes when the service starts
// again, except the staging folder that a pending update names.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/owned_child_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "update/host_updater.h"
#include "update/release_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

// The test release in pieces of ten bytes.
struct PieceDownload final : HostUpdateDownload {
    std::size_t offset = 0;
    std::uint32_t status() override { return 200; }
    std::int64_t contentLength() override { return static_cast<std::int64_t>(testing::kOpensslInstaller.size()); }
    std::size_t read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), std::size_t{10}, testing::kOpensslInstaller.size() - offset});
        std::memcpy(buffer.data(), testing::kOpensslInstaller.data() + offset, n);
        offset += n;
        return n;
    }
};

// The installer file's writes stopped after a budget of bytes: the write that passes it writes
// what is left of the budget, and the process dies there.
struct StoppedInstallerFile final : InstallerFile {
    std::unique_ptr<InstallerFile> inner;
    std::size_t budget;
    bool write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > budget) {
            inner->write(bytes.first(budget));
            die();
        }
        budget -= bytes.size();
        return inner->write(bytes);
    }
    bool flush() override { return inner->flush(); }
};

enum class Stop { InDownload, InStateWrite, InLaunch };

HostUpdateEnvironment serviceEnvironment() {
    HostUpdateEnvironment e = serviceHostUpdateEnvironment(u"https://broker.test", [] { return false; });
    e.version = "1.0.0";
    e.releasePublicKey = decodeReleasePublicKey(testing::kOpensslReleaseKey);
    e.createDownload = [](const std::u16string&, const std::u16string&) { return std::make_unique<PieceDownload>(); };
    e.logEvent = nullptr;
    return e;
}

// The service's updater with the given stop, run in this (child) process until it dies.
[[noreturn]] void runUntilStopped(Stop stop) {
    HostUpdateEnvironment e = serviceEnvironment();
    if (stop == Stop::InDownload) {
        e.files.createNew = [inner = e.files.createNew](const fs::path& path) -> std::unique_ptr<InstallerFile> {
            auto file = std::make_unique<StoppedInstallerFile>();
            file->inner = inner(path);
            if (!file->inner) return nullptr;
            file->budget = 55;  // inside the sixth piece
            return file;
        };
    }
    if (stop == Stop::InStateWrite) {
        // Half the state is in its ".new" file when the process dies.
        e.files.saveState = [](const fs::path& path, std::string_view text) -> bool {
            fs::path next = path;
            next += ".new";
            const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0 && ::write(fd, text.data(), text.size() / 2) > 0) die();
            return false;
        };
    }
    e.launchInstaller = [](const fs::path&, const fs::path&, bool) -> bool { die(); };
    HostUpdater updater(std::move(e), [](std::string) {});
    const std::string file = "Zorvane-Host-1.2.3-windows-x64.exe";
    updater.handleStart(parseControlJson(
        "{\"type\":\"host.update.start\",\"requestId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"version\":\"1.2.3\","
        "\"filename\":\"" + file + "\",\"size\":100,\"sha256\":\"" + std::string(testing::kOpensslInstallerSha) +
        "\",\"path\":\"/downloads/" + file + "\",\"allowDowngrade\":false,\"disconnectSession\":false,\"signature\":\"" +
        std::string(testing::kOpensslReleaseSignature) + "\"}"));
    updater.waitIdle(60s);
    ::_exit(3);  // never stopped
}

std::vector<fs::path> stagingFolders() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(stagingRootDirectory(), error)) found.push_back(entry.path());
    return found;
}

TEST(HostUpdateKill, WhatAKilledUpdateLeftGoesAtTheNextStart) {
    struct Case {
        const char* name;
        Stop stop;
        bool pending;  // the folder stays for the launched installer
    };
    const Case cases[] = {
        {"inside a write of the download", Stop::InDownload, false},
        {"inside the write of the state", Stop::InStateWrite, false},
        {"in the installer's start", Stop::InLaunch, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        ensureHostDataDirectories();
        const pid_t child = testing::forkOwnedChild();
        ASSERT_GE(child, 0);
        if (child == 0) runUntilStopped(c.stop);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the updater was not stopped";

        const std::vector<fs::path> left = stagingFolders();
        ASSERT_EQ(left.size(), 1u) << "the killed run's staging folder";
        const fs::path installer = left[0] / "Zorvane-Host-1.2.3-windows-x64.exe";
        ASSERT_TRUE(fs::exists(installer));
        EXPECT_EQ(fs::file_size(installer), c.stop == Stop::InDownload ? 55u : 100u);
        const fs::path state = hostDataDirectory() / "private" / "host-update.json";
        fs::path stateNew = state;
        stateNew += ".new";
        EXPECT_EQ(fs::exists(stateNew), c.stop == Stop::InStateWrite);

        // The service starts again.
        HostUpdater restarted(serviceEnvironment(), [](std::string) {});
        EXPECT_EQ(restarted.hasPendingUpdate(), c.pending);
        EXPECT_EQ(stagingFolders(), c.pending ? left : std::vector<fs::path>{});
        EXPECT_FALSE(fs::exists(stateNew));
        EXPECT_EQ(fs::exists(state), c.pending);
    }
}

}  // namespace
}  // namespace host
