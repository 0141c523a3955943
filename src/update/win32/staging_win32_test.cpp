// The staging binding of the Windows build on real folders and processes. Under Wine every call
// runs, but Wine keeps no security descriptor on a file: CreateDirectoryW's descriptor and
// SetNamedSecurityInfoW's owner and DACL are reduced to Unix mode bits, and GetNamedSecurityInfoW
// then reports the calling user as the owner (S-1-5-21-0-0-0-1000 in Wine's prefix), SYSTEM and
// that user with full access, and no SE_DACL_PROTECTED. So no folder passes the staging policy
// there, and the rows that need one assert Wine's refusal instead of Windows' acceptance.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"
#include "update/staging.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The descriptor a folder made with the staging root's protection reads back with.
TEST(StagingWin32, FoldersGetTheirDescriptors) {
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    for (const StagingProtection protection : {StagingProtection::Root, StagingProtection::Inherited}) {
        SCOPED_TRACE(protection == StagingProtection::Root ? "root" : "inherited");
        const fs::path folder = root.path() / (protection == StagingProtection::Root ? "root" : "inherited");
        ASSERT_EQ(access.createDirectory(folder, protection), 0u);
        EXPECT_EQ(access.createDirectory(folder, protection), kWindowsAlreadyExists);
        EXPECT_EQ(access.kindOf(folder), StagedPathKind::Directory);
        const std::optional<SecurityFacts> facts = platformDataDirectoryAccess().readSecurity(folder);
        ASSERT_TRUE(facts);
        if (runningUnderWine()) {
            EXPECT_NE(facts->ownerSid, kAdministratorsSid) << "Wine kept the owner: this test's note is out of date";
            EXPECT_FALSE(facts->daclProtected) << "Wine kept the protected DACL: this test's note is out of date";
            EXPECT_FALSE(access.isProtectedDirectory(folder));
            continue;
        }
        EXPECT_EQ(facts->ownerSid, kAdministratorsSid);
        EXPECT_TRUE(facts->daclProtected);
        ASSERT_EQ(facts->entries.size(), 2u);
        EXPECT_TRUE(access.isProtectedDirectory(folder));
    }
}

// Whatever stands in the root's place is cleared away by the binding's own calls; Windows then
// has a protected root and a staging folder, Wine (which cannot protect one) a refusal.
TEST(StagingWin32, WhatIsInTheWayIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setUp;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}},
        {"a plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"a folder of the default descriptor", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        const StagingAccess access = platformStagingAccess();
        const fs::path stagingRoot = root.path() / "Zorvane-Updates";
        c.setUp(stagingRoot);
        if (runningUnderWine()) {
            EXPECT_THROW(prepareStagingDirectory(access, stagingRoot), std::runtime_error);
            EXPECT_EQ(access.kindOf(stagingRoot), StagedPathKind::Directory) << "the file in the way went";
            std::error_code error;
            EXPECT_TRUE(fs::is_empty(stagingRoot, error)) << "no staging folder in an unprotected root";
            continue;
        }
        const fs::path stage = prepareStagingDirectory(access, stagingRoot);
        EXPECT_TRUE(access.isProtectedDirectory(stagingRoot));
        EXPECT_EQ(stage.parent_path(), stagingRoot);
        EXPECT_TRUE(access.isProtectedDirectory(stage));
        EXPECT_FALSE(launchInstaller(access, stage / "missing.exe", stage, false));
        EXPECT_FALSE(fs::exists(stage / "temp"));
    }
}

// The folder and file calls, and the GUID, as the clean-up and the clearing use them.
TEST(StagingWin32, RemoveDeleteMoveAndGuid) {
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    const fs::path folder = root.path() / "folder";
    const fs::path file = root.path() / "file";
    fs::create_directory(folder);
    std::ofstream(file) << "x";
    std::ofstream(folder / "inside") << "x";
    EXPECT_FALSE(access.removeDirectory(folder)) << "only an empty folder goes";
    EXPECT_FALSE(access.deleteFile(folder));
    EXPECT_TRUE(access.moveFile(folder, root.path() / "aside"));
    EXPECT_FALSE(access.moveFile(file, root.path() / "aside")) << "a move without flags replaces nothing";
    EXPECT_EQ(access.kindOf(folder), StagedPathKind::Missing);
    EXPECT_EQ(access.kindOf(file), StagedPathKind::Other);
    EXPECT_TRUE(access.deleteFile(file));
    EXPECT_TRUE(access.deleteFile(root.path() / "aside" / "inside"));
    EXPECT_TRUE(access.removeDirectory(root.path() / "aside"));
    const std::optional<std::string> guid = access.newBracedGuid();
    ASSERT_TRUE(guid);
    EXPECT_EQ(guid->size(), 38u);
    EXPECT_EQ(guid->front(), '{');
    EXPECT_EQ(guid->back(), '}');
    EXPECT_NE(access.newBracedGuid(), guid);
}

// CreateProcessW with the installer's environment block and the staging folder as its current
// folder: the started program sees exactly TEMP, TMP and the result protocol the block names.
TEST(StagingWin32, TheInstallerStartsWithItsEnvironmentAndFolder) {
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    const fs::path stage = root.path() / "stage";
    const fs::path temp = stagingTempDirectory(stage);
    fs::create_directories(temp);
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    const fs::path cmd = fs::path(system) / L"cmd.exe";
    const std::u16string block = installerEnvironmentBlock(access.environmentStrings(), temp);
    const fs::path out = stage / "seen.txt";
    const std::u16string line = u"\"" + cmd.u16string() +
                                u"\" /c \"cd>seen.new&set>>seen.new&move seen.new seen.txt\"";
    for (const bool breakaway : {true, false}) {
        SCOPED_TRACE(breakaway ? "with job breakaway" : "without");
        fs::remove(out);
        const std::uint32_t error = access.createProcess(cmd, line, breakaway, block, stage);
        if (breakaway && error == kWindowsAccessDenied) continue;  // a job that allows no breakaway
        ASSERT_EQ(error, 0u);
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }, 60s)) << "the program did not run";
        const std::string seen = testing::fileText(out);
        EXPECT_NE(seen.find(toUtf8(stage.u16string()) + "\r\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("TEMP=" + toUtf8(temp.u16string()) + "\r\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("TMP=" + toUtf8(temp.u16string()) + "\r\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("ZORVANE_HOST_UPDATE_RESULT_PROTOCOL=2\r\n"), std::string::npos) << seen;
        // The service's own TEMP and TMP, in whatever case, are gone.
        std::string lowered = "\n" + seen;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const char* name : {"\ntemp=", "\ntmp=", "\nzorvane_host_update_result_protocol="}) {
            EXPECT_EQ(lowered.find(name), lowered.rfind(name)) << name << " once";
        }
    }
    EXPECT_EQ(access.createProcess(stage / "missing.exe", u"\"missing.exe\"", true, block, stage), 2u)
        << "ERROR_FILE_NOT_FOUND";
}

bool isReparsePoint(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A directory link made as Windows makes one: a symbolic link where the account may make one,
// else a junction (a mount-point reparse point, which needs no privilege). False when neither:
// Wine 8 keeps no reparse point (its CreateSymbolicLinkW answers success and makes nothing, its
// FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED).
bool makeDirectoryLink(const fs::path& link, const fs::path& target) {
    if (::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                              SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        isReparsePoint(link)) {
        return true;
    }
    if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
    const HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    // REPARSE_DATA_BUFFER's mount-point form: the substitute name "\??\" + target, then the
    // print name (empty), each NUL-ended.
    const std::wstring substitute = L"\\??\\" + target.wstring();
    std::vector<std::uint8_t> buffer(8 + 8 + (substitute.size() + 2) * sizeof(wchar_t));
    const auto put16 = [&](std::size_t at, std::size_t value) {
        buffer[at] = static_cast<std::uint8_t>(value);
        buffer[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, buffer.size() - 8);                                    // ReparseDataLength
    put16(8, 0);                                                    // SubstituteNameOffset
    put16(10, substitute.size() * sizeof(wchar_t));                 // SubstituteNameLength
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));           // PrintNameOffset
    put16(14, 0);                                                   // PrintNameLength
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const bool ok = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr) != 0;
    ::CloseHandle(handle);
    if (!ok || !isReparsePoint(link)) {
        ::RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

// The listing judges each entry as itself, and the sweep on Windows takes a leftover staging
// folder whole; Wine, which can protect no folder, has it refuse the unprotected root and touch
// nothing.
TEST(StagingWin32, TheSweepTakesALeftoverStagingFolder) {
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    const fs::path listed = root.path() / "listed";
    fs::create_directories(listed / "folder");
    std::ofstream(listed / "file") << "x";
    const std::optional<std::vector<StagedEntry>> entries = access.listFolder(listed);
    ASSERT_TRUE(entries);
    std::map<std::string, StagedPathKind> kinds;
    for (const StagedEntry& entry : *entries) kinds[toUtf8(entry.name.u16string())] = entry.kind;
    EXPECT_EQ(kinds, (std::map<std::string, StagedPathKind>{{"file", StagedPathKind::Other},
                                                            {"folder", StagedPathKind::Directory}}));
    EXPECT_FALSE(access.listFolder(listed / "file")) << "a file lists nothing";

    const fs::path stagingRoot = root.path() / "Zorvane-Updates";
    const fs::path old = stagingRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    if (runningUnderWine()) {
        fs::create_directories(old / "temp");
    } else {
        prepareStagingDirectory(access, stagingRoot);
        ASSERT_EQ(access.createDirectory(old, StagingProtection::Inherited), 0u);
        ASSERT_EQ(access.createDirectory(old / "temp", StagingProtection::Inherited), 0u);
    }
    std::ofstream(old / "Zorvane-Host-1.2.3-windows-x64.exe") << "MZ";
    std::ofstream(old / "temp" / "install.log") << "x";
    if (runningUnderWine()) {
        EXPECT_FALSE(access.isTrustedDirectory(old / "temp")) << "Wine kept the owner: this test's note is out of date";
        EXPECT_EQ(sweepStagingFolders(access, stagingRoot, {}), 0u);
        EXPECT_TRUE(fs::exists(old / "temp" / "install.log"));
        return;
    }
    EXPECT_TRUE(access.isTrustedDirectory(old / "temp"));
    EXPECT_EQ(sweepStagingFolders(access, stagingRoot, {}), 1u);
    EXPECT_FALSE(fs::exists(old));
}

// A link in a staging folder is listed as a link and goes as one: what it leads to stays.
TEST(StagingWin32, TheSweepFollowsNoLink) {
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "x";
    const fs::path listed = root.path() / "listed";
    fs::create_directories(listed);
    if (!makeDirectoryLink(listed / "link", outside)) GTEST_SKIP() << "no directory link can be made here (Wine 8 keeps no reparse point)";
    const std::optional<std::vector<StagedEntry>> entries = access.listFolder(listed);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().kind, StagedPathKind::Link);

    const fs::path stagingRoot = root.path() / "Zorvane-Updates";
    prepareStagingDirectory(access, stagingRoot);
    const fs::path old = stagingRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    ASSERT_EQ(access.createDirectory(old, StagingProtection::Inherited), 0u);
    ASSERT_TRUE(makeDirectoryLink(old / "temp", outside));
    EXPECT_EQ(sweepStagingFolders(access, stagingRoot, {}), 1u);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(outside / "file"));
}

}  // namespace
}  // namespace host
