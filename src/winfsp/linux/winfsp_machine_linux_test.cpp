#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "winfsp/winfsp_install.h"
#include "winfsp/winfsp_testing.h"

namespace zorvane::winfsp {
namespace {

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class WinFspMachineLinux : public host::LinuxRootTest {
protected:
    void SetUp() override {
        package = root.path() / "ProgramFiles" / "Zorvane" / "Host" / "winfsp" / "winfsp-2.1.25156.msi";
        root.writeFile("ProgramFiles/Zorvane/Host/winfsp/winfsp-2.1.25156.msi", kFixturePackage);
        root.writeFile("machine/winfsp.json", R"({"signature":"valid"})");
        host::writeSimulatedRegistryValue("HKLM\\SOFTWARE\\WOW6432Node\\WinFsp", "InstallDir", "REG_SZ",
                                          host::Json((root.path() / "WinFsp").string()));
    }
    // msiexec as a script: records its words and the package it was given, then "installs".
    void msiexecAnswers(int code) {
        root.writeFile("Windows/System32/msiexec.exe",
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > \"$ZORVANE_LINUX_ROOT/msiexec-words\"\n"
                       "cat \"$2\" > \"$ZORVANE_LINUX_ROOT/msiexec-package\"\n"
                       "echo verbose > \"$7\"\n"
                       "mkdir -p \"$ZORVANE_LINUX_ROOT/WinFsp/bin\" && : > \"$ZORVANE_LINUX_ROOT/WinFsp/bin/winfsp-x64.dll\"\n"
                       "echo " + std::to_string(code) + "\n");
        std::filesystem::permissions(root.path() / "Windows/System32/msiexec.exe", std::filesystem::perms::owner_all);
    }
    std::filesystem::path package;
};

TEST_F(WinFspMachineLinux, FreshInstallIsRecordedAndItsLogRemoved) {
    msiexecAnswers(3010);
    EXPECT_FALSE(isWinFspInstalled());
    Machine machine(platformMachineAccess(), fixturePin());
    const WinFspInstallOutcome outcome = ensureWinFsp(machine, package.u16string());
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.action, "installed");
    EXPECT_TRUE(outcome.restart);
    EXPECT_TRUE(isWinFspInstalled());
    EXPECT_EQ(readText(root.path() / "msiexec-package"), kFixturePackage);
    std::istringstream words(readText(root.path() / "msiexec-words"));
    std::vector<std::string> seen;
    for (std::string word; std::getline(words, word);) seen.push_back(word);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0], "/i");
    EXPECT_EQ(seen[1], package.string());
    EXPECT_EQ(seen[5], "/l*v");
    // A fresh name in the private folder, gone after a successful run.
    const std::filesystem::path log = seen[6];
    EXPECT_EQ(log.parent_path(), root.path() / "ProgramData" / "Zorvane" / "Host" / "private");
    EXPECT_EQ(log.filename().string().size(), std::string("winfsp-install-.log").size() + 32);
    EXPECT_FALSE(std::filesystem::exists(log));
    const auto installedBy = host::readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Host\\WinFsp", "InstalledByHost");
    const auto version = host::readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Host\\WinFsp", "Version");
    ASSERT_TRUE(installedBy && version);
    EXPECT_EQ(host::serializeJson(&installedBy->data), "1");
    EXPECT_EQ(host::serializeJson(&version->data), "\"2.1.25156\"");
}

TEST_F(WinFspMachineLinux, FailedRunKeepsItsLog) {
    msiexecAnswers(1603);
    Machine machine(platformMachineAccess(), fixturePin());
    EXPECT_EQ(ensureWinFsp(machine, package.u16string()).error, "winfsp_install_failed");
    const std::filesystem::path log = [&] {
        std::istringstream words(readText(root.path() / "msiexec-words"));
        std::string word;
        for (int i = 0; i < 7; ++i) std::getline(words, word);
        return std::filesystem::path(word);
    }();
    EXPECT_EQ(readText(log), "verbose\n");
    EXPECT_FALSE(host::readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Host\\WinFsp", "Version"));
}

TEST_F(WinFspMachineLinux, LinksFoldersAndUnsignedPackagesAreRefused) {
    msiexecAnswers(0);
    Machine machine(platformMachineAccess(), fixturePin());
    const std::filesystem::path link = root.path() / "link.msi";
    std::filesystem::create_symlink(package, link);
    EXPECT_FALSE(machine.verifyInstaller(link.u16string()));
    EXPECT_FALSE(machine.verifyInstaller(package.parent_path().u16string()));
    root.writeFile("machine/winfsp.json", R"({"signature":"broken"})");
    EXPECT_FALSE(machine.verifyInstaller(package.u16string()));
    EXPECT_EQ(ensureWinFsp(machine, link.u16string()).error, "winfsp_package_mismatch");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "msiexec-words"));
}

TEST_F(WinFspMachineLinux, ProductsAndRuntimeFromTheMachineFile) {
    root.writeFile("machine/winfsp.json", R"({"products":["2.0.23075",null,"2.1.25156"],"runtime":"winfsp_driver_missing"})");
    Machine machine(platformMachineAccess(), fixturePin());
    bool present = false;
    WinFspVersion version;
    machine.installedVersion(present, version);
    EXPECT_TRUE(present);
    EXPECT_TRUE(version.valid);
    EXPECT_EQ(version.minor, 1u);
    EXPECT_EQ(machine.checkRuntime(), "winfsp_dll_missing");
    root.writeFile("WinFsp/bin/winfsp-x64.dll", "");
    EXPECT_EQ(machine.checkRuntime(), "winfsp_driver_missing");
    EXPECT_EQ(ensureWinFsp(machine, package.u16string()).error, "winfsp_driver_missing");
}

}  // namespace
}  // namespace zorvane::winfsp
