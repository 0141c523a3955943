/*
 * Exercises the Windows bindings against real files and the real registry, with no fake in
 * between. The package tests write a small fixture to a temporary folder, then either hold it
 * through openHeld or hand it to Machine. The record test writes under HKEY_LOCAL_MACHINE, so it
 * needs a process with the right to do so, and it removes the key at its end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/platform/program_runner_testing.h"
#include "winfsp/winfsp_machine.h"
#include "winfsp/winfsp_testing.h"

namespace zorvane::winfsp {
namespace {

struct TempPackage {
    std::filesystem::path folder;
    std::filesystem::path path;
    TempPackage() {
        // The process id keeps test processes running side by side out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("winfsp-held-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::create_directories(folder);
        path = folder / "winfsp-2.1.25156.msi";
        // The stream is a temporary and closes at the end of this statement. A writer still open
        // would make the read-only sharing in openHeld fail.
        std::ofstream(path, std::ios::binary) << kFixturePackage;
    }
    ~TempPackage() {
        std::error_code ignored;
        // The error_code overload reports a failed removal instead of throwing out of the
        // destructor.
        std::filesystem::remove_all(folder, ignored);
    }
};

TEST(WinFspMachineWin32, AHeldPackageCannotBeWrittenReplacedOrDeleted) {
    TempPackage fixture;
    const std::u16string path = fixture.path.u16string();
    const std::filesystem::path other = fixture.folder / "swap.msi";
    std::ofstream(other, std::ios::binary) << "evil";
    std::optional<HeldFile> held = platformMachineAccess().openHeld(path);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->directory);
    EXPECT_FALSE(held->reparsePoint);
    EXPECT_EQ(held->size, 3u);

    // This open shares everything itself, so a refusal can only come from the sharing mode of the
    // held handle.
    const HANDLE writer = CreateFileW(fixture.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(MoveFileExW(other.c_str(), fixture.path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(DeleteFileW(fixture.path.c_str()));
    // msiexec only reads it, which the held handle allows.
    const HANDLE reader = CreateFileW(fixture.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);

    // Drops the last owner and closes the handle. The same move that failed above now succeeds,
    // which ties the refusal to the hold.
    held.reset();
    EXPECT_TRUE(MoveFileExW(other.c_str(), fixture.path.c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST(WinFspMachineWin32, AnUnsignedPackageOfThePinnedBytesIsRefused) {
    TempPackage fixture;
    Machine machine(platformMachineAccess(), fixturePin());
    EXPECT_FALSE(machine.verifyInstaller(fixture.path.u16string()));
    // A folder can be opened by openHeld, so it is the directory flag that turns it down.
    EXPECT_FALSE(machine.verifyInstaller(fixture.folder.u16string()));
    // Nothing was held: the package can be replaced.
    EXPECT_TRUE(DeleteFileW(fixture.path.c_str()));
}

TEST(WinFspMachineWin32, TheInstallRecordReadsBack) {
    Machine machine(platformMachineAccess(), fixturePin());
    // recordInstall swallows its failures, so only reading the values back shows that it worked.
    machine.recordInstall("2.1.25156");
    DWORD installed = 0;
    DWORD size = sizeof installed;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zorvane\\Host\\WinFsp", L"InstalledByHost", RRF_RT_REG_DWORD,
                           nullptr, &installed, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(installed, 1u);
    wchar_t version[32] = {};
    // The previous call left 4 here, the size of a DWORD, so the buffer size has to be set again.
    size = sizeof version;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zorvane\\Host\\WinFsp", L"Version", RRF_RT_REG_SZ, nullptr,
                           version, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(version), L"2.1.25156");
    // Both sides count the terminator: 10 characters of 2 bytes, 20 in all.
    EXPECT_EQ(size, sizeof(L"2.1.25156"));
    const std::u16string exported = host::exportedRegistryKey("HKLM\\SOFTWARE\\Zorvane\\Host\\WinFsp");
    EXPECT_NE(exported.find(u"\"InstalledByHost\"=dword:00000001\r\n"), std::u16string::npos);
    EXPECT_NE(exported.find(u"\"Version\"=\"2.1.25156\"\r\n"), std::u16string::npos);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zorvane\\Host\\WinFsp");
}

}  // namespace
}  // namespace zorvane::winfsp
