// ZorvaneHostSetup as the outer installer starts it, with the stand-in install script placing
// the host's files through the setup channel: forty files of 60 MiB end up byte-identical in the
// stage folder and the tray shortcut is written; with one corrupted file nothing is left behind.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "00112233445566778899aabbccddeeff";

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha256sumOf(const fs::path& path) {
    std::string out;
    if (FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r")) {
        char text[65] = {};
        if (std::fread(text, 1, 64, pipe) == 64) out = text;
        ::pclose(pipe);
    }
    return out;
}

class SetupProgramTest : public LinuxRootTest {
protected:
    void SetUp() override {
        program = root.path() / "setup";
        payload = program / "bin";
        staging = root.path() / "ProgramData" / "Zorvane-Updates" / "{0f8fad5b-d9cb-469f-a165-70867728950e}";
        host = root.path() / "ProgramFiles" / "Zorvane" / "Host";
        stageBin = host / (std::string(".stage-1.0.0-") + kToken) / "bin";
        startup = root.path() / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp";
        replies = root.path() / "replies.txt";

        fs::create_directories(program);
        fs::copy_file(fs::path(ZORVANE_BIN_DIR) / "ZorvaneHostSetup", program / "ZorvaneHostSetup");
        fs::permissions(program / "ZorvaneHostSetup", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        fs::create_directories(staging);
        for (const fs::path& folder : {staging.parent_path(), staging}) ::chmod(folder.c_str(), 0700);
        fs::copy_file("/bin/bash", staging / "Zorvane-Host-1.0.0-windows-x64.exe");
        fs::permissions(staging / "Zorvane-Host-1.0.0-windows-x64.exe", fs::perms::owner_all);
        fs::create_directories(root.path() / "machine");
        fs::create_symlink(fs::path(ZORVANE_SOURCE_DIR) / "tools" / "fake_install_script.py",
                           root.path() / "machine" / "install-script-interpreter");
        writeBytes(host / "1.0.0" / "bin" / "ZorvaneHost.exe", "host");
        writeBytes(host / "1.0.0" / "bin" / "ZorvaneHostSettings.exe", "settings");
        fs::create_directories(startup);
        // WinFsp 2.1.25156 is already there and its DLL loads.
        root.writeFile("machine/winfsp.json", "{\"products\":[\"2.1.25156\"],\"runtime\":\"\"}");
        writeBytes(root.path() / "WinFsp" / "bin" / "winfsp-x64.dll", "dll");
        writeSimulatedRegistryValue("HKLM\\SOFTWARE\\WOW6432Node\\WinFsp", "InstallDir", "REG_SZ",
                                    Json((root.path() / "WinFsp").string()));
        for (fs::path folder = host; folder != root.path().parent_path(); folder = folder.parent_path())
            ::chmod(folder.c_str(), 0755);

        // Forty files of 1.5 MiB each in four folders, every one with its own bytes.
        std::uint32_t state = 12345;
        for (int i = 0; i < 40; ++i) {
            std::string bytes(1572864, '\0');
            for (char& c : bytes) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            const std::string relative = "part" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".bin";
            writeBytes(payload / relative, bytes);
            files.push_back(relative);
        }
        std::ofstream manifest(root.path() / "manifest.txt");
        for (const std::string& relative : files)
            manifest << fs::file_size(payload / relative) << " " << sha256sumOf(payload / relative) << " " << relative << "\n";
        manifest.close();

        std::ofstream(program / "Install.ps1")
            << "send 0|start\n"
            << "mkdir " << stageBin.string() << "\n"
            << "place " << (root.path() / "manifest.txt").string() << " " << kToken << "\n"
            << "require-ok\n"
            << "request -6|shortcut-v1|host-tray|1.0.0\n"
            << "require-ok\n"
            << "request -6|winfsp-status-v1\n"
            << "request -6|winfsp-install-v1|" << (host / "1.0.0" / "bin" / "winfsp" / "winfsp-2.1.25156.msi").string() << "\n"
            << "require-ok\n"
            << "send 6|done\n"
            << "exit 0\n";
        ::setenv("ZORVANE_FAKE_SCRIPT_REPLIES", replies.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZORVANE_FAKE_SCRIPT_REPLIES"); }

    // The setup program started by the staged outer installer, as the host's update starts it.
    int runSetup() {
        const std::string command = "'" + (staging / "Zorvane-Host-1.0.0-windows-x64.exe").string() + "' -c '\"" +
                                    (program / "ZorvaneHostSetup").string() + "\" --service-update; exit $?'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path program, payload, staging, host, stageBin, startup, replies;
    std::vector<std::string> files;
};

TEST_F(SetupProgramTest, ScriptPlacesTheHostFilesAndWritesTheTrayShortcut) {
    const int code = runSetup();
    if (::geteuid() != 0) {
        EXPECT_EQ(code, 740 & 0xff);
        return;
    }
    ASSERT_EQ(code, 0) << readBytes(replies);
    const Json result = parseControlJson(readBytes(staging / "result.json"));
    EXPECT_EQ(jsonString(&jsonMember(&result, "outcome")), "completed");
    for (const std::string& relative : files) {
        SCOPED_TRACE(relative);
        EXPECT_TRUE(readBytes(stageBin / relative) == readBytes(payload / relative));
    }
    const Json link = parseControlJson(readBytes(startup / "Zorvane Host Tray.lnk"));
    EXPECT_EQ(jsonString(&jsonMember(&link, "target")), (host / "1.0.0" / "bin" / "ZorvaneHost.exe").string());
    EXPECT_EQ(readBytes(replies), "payload-v1|ok|40|0\npayload-v1|ok\npayload-v1|ok|current\npayload-v1|ok|skipped|0\n");
}

TEST_F(SetupProgramTest, CorruptedFileLeavesTheStageEmpty) {
    std::fstream corrupt(payload / files[17], std::ios::in | std::ios::out | std::ios::binary);
    corrupt.seekp(1000);
    corrupt.put('\x5a' ^ static_cast<char>(readBytes(payload / files[17])[1000]));
    corrupt.close();
    const int code = runSetup();
    if (::geteuid() != 0) {
        EXPECT_EQ(code, 740 & 0xff);
        return;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(readBytes(replies), "payload-v1|error|payload_hash_mismatch\n");
    const Json result = parseControlJson(readBytes(staging / "result.json"));
    EXPECT_EQ(jsonString(&jsonMember(&result, "outcome")), "failed");
    EXPECT_TRUE(fs::is_empty(stageBin));
    EXPECT_FALSE(fs::exists(startup / "Zorvane Host Tray.lnk"));
}

}  // namespace
}  // namespace host::setup
