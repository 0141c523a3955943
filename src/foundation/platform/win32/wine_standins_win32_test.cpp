// The Wine stand-ins against Wine itself, in both Windows builds: without them (every user's
// build) a folder that the host protected under Wine is refused as it always was; with them (the
// Wine test build) it is trusted, while a folder that lets everyone write is refused all the same.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/platform/process_facts.h"
#include "foundation/platform/wine_standins.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/platform/win32/process_facts.h"

namespace host {
namespace {

namespace fs = std::filesystem;

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Only the Wine test build's own entry (WineSessionStandIns) runs with its stand-ins; every other
// run is of a build that must have none.
bool standInsExpected() {
    const char* expected = std::getenv("ZORVANE_EXPECT_WINE_STANDINS");
    return expected != nullptr && std::string(expected) == "1";
}

class WineStandIns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!underWine()) GTEST_SKIP() << "what Wine gives is judged under Wine";
        wchar_t temp[MAX_PATH];
        ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
        base = fs::path(temp) / ("zorvane-standins-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(base);
        fs::create_directories(base);
        // Made as the host makes its data folders: the writes the stand-ins never stand in for.
        const DataDirectoryAccess access = platformDataDirectoryAccess();
        guarded = base / "guarded";
        access.createProtectedDirectory(guarded, false);
        access.restrictDirectory(guarded, false);
        // And one whose list lets everyone write, which Wine keeps in the mode bits.
        open = base / "open";
        fs::create_directories(open);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                           &descriptor, nullptr));
        LocalMemory<void> holder(descriptor);
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
        ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(open.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    void TearDown() override {
        std::error_code ignored;
        if (!base.empty()) fs::remove_all(base, ignored);
    }

    // A handle to the folder, as the clipboard's transfer storage holds one.
    WinHandle folderHandle(const fs::path& folder) {
        return WinHandle(::CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }

    DisplayState helperFoundNone() {
        DisplayState state;
        state.error = "virtual_display_not_installed";
        return state;
    }

    fs::path base, guarded, open;
};

TEST_F(WineStandIns, WithoutThemWhatWineMadeIsRefusedAsBefore) {
    if (standInsExpected()) GTEST_SKIP() << "the Wine test build stands in here";
    ASSERT_FALSE(wineStandInsBuilt()) << "a build with the Wine stand-ins (ZORVANE_WINE_STANDINS) outside its own test";
    EXPECT_FALSE(wineStandInsActive());
    EXPECT_FALSE(isTrustedSystemPath(guarded));
    EXPECT_FALSE(isPrivateSystemPath(guarded));
    EXPECT_FALSE(isProtectedDirectoryPath(guarded));
    EXPECT_FALSE(isTrustedSystemPath(open));
    EXPECT_FALSE(wineStandInTrustsHandle(folderHandle(guarded).get(), "guarded"));
    // This process's user: under Wine the prefix's one user, which Wine's services run as too.
    std::vector<std::uint8_t> user = processUserSid();
    ASSERT_FALSE(user.empty());
    EXPECT_FALSE(wineStandInRunsAsLocalSystem(user.data()));
    // Wine enumerates no session and keeps no lock state; no virtual display is made up.
    EXPECT_EQ(activeUserSessionId(), kNoSessionId);
    EXPECT_EQ(wineStandInSessionUnlocked(::WTSGetActiveConsoleSessionId()), std::nullopt);
    EXPECT_EQ(wineStandInVirtualDisplay(helperFoundNone()), std::nullopt);
}

TEST_F(WineStandIns, TheyAnswerOnlyWhatWineCannotGive) {
    if (!standInsExpected()) GTEST_SKIP() << "only the Wine test build (ZORVANE_WINE_STANDINS) has them";
    ASSERT_TRUE(wineStandInsBuilt());
    EXPECT_TRUE(wineStandInsActive());
    EXPECT_TRUE(isTrustedSystemPath(guarded));
    EXPECT_TRUE(isPrivateSystemPath(guarded));
    EXPECT_TRUE(isProtectedDirectoryPath(guarded));
    EXPECT_FALSE(isTrustedSystemPath(open)) << "everyone may write there";
    EXPECT_FALSE(isPrivateSystemPath(open));
    EXPECT_FALSE(isTrustedSystemPath(base / "missing"));
    EXPECT_TRUE(wineStandInTrustsHandle(folderHandle(guarded).get(), "guarded"));
    EXPECT_FALSE(wineStandInTrustsHandle(folderHandle(open).get(), "open"));
    // Wine runs every process as its one user; any other account is none of Wine's making.
    std::vector<std::uint8_t> user = processUserSid();
    ASSERT_FALSE(user.empty());
    EXPECT_TRUE(wineStandInRunsAsLocalSystem(user.data()));
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size));
    EXPECT_FALSE(wineStandInRunsAsLocalSystem(everyone));

    const std::uint32_t console = ::WTSGetActiveConsoleSessionId();
    EXPECT_EQ(activeUserSessionId(), console);
    EXPECT_EQ(wineStandInSessionUnlocked(console), true);
    EXPECT_EQ(wineStandInSessionUnlocked(console + 1), std::nullopt);

    const std::optional<DisplayState> display = wineStandInVirtualDisplay(helperFoundNone());
    ASSERT_TRUE(display.has_value());
    ASSERT_FALSE(display->monitors.empty());
    EXPECT_TRUE(display->monitors.front().primary);
    EXPECT_EQ(display->monitors.front().id, "0");
    EXPECT_EQ(display->width, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)));
    EXPECT_EQ(display->height, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN)));
    // Any other answer of the helper stands.
    DisplayState failed;
    failed.error = "device_enumeration_failed";
    EXPECT_EQ(wineStandInVirtualDisplay(failed), std::nullopt);
    DisplayState found = helperFoundNone();
    found.installed = 1;
    EXPECT_EQ(wineStandInVirtualDisplay(found), std::nullopt);
}

}  // namespace
}  // namespace host
