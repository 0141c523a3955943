// The viewport change's file calls and the package trust check against the real Windows
// binding, in a folder of their own under the temporary folder.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "display-helper/helper_package.h"
#include "display-helper/viewport/viewport_transaction.h"
#include "foundation/files/data_dir.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;

bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::u16string wide(const fs::path& path) {
    const std::wstring text = path.wstring();
    return std::u16string(text.begin(), text.end());
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file or folder created with exactly this security descriptor.
bool createWith(const fs::path& path, const wchar_t* sddl, bool folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    bool created = false;
    if (folder) {
        created = ::CreateDirectoryW(path.c_str(), &attributes) != FALSE;
    } else {
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
        created = file != INVALID_HANDLE_VALUE;
        if (created) {
            DWORD written = 0;
            created = ::WriteFile(file, "package", 7, &written, nullptr) && written == 7;
            ::CloseHandle(file);
        }
    }
    // Wine takes an access list only when it is set on an existing file (it keeps it as the
    // file's Unix mode), not from CreateFileW's attributes.
    if (created) {
        created = ::SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
    }
    ::LocalFree(descriptor);
    return created;
}

class WindowsViewportFiles : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
        folder = fs::path(temp) / ("zorvane-viewport-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::vector<std::u16string> temporaries() const {
        std::vector<std::u16string> names;
        const std::optional<std::vector<std::u16string>> listed = package.folderNames(wide(folder));
        if (!listed) {
            ADD_FAILURE() << "the folder cannot be listed";
            return names;
        }
        for (const std::u16string& name : *listed) {
            if (name.starts_with(u"zorvane-viewport-write-")) names.push_back(name);
        }
        return names;
    }

    fs::path folder;
    PackageSystem package = platformPackageSystem();
};

TEST_F(WindowsViewportFiles, TheCopyAndTheJournalAreMovedIntoPlaceWhole) {
    const fs::path journal = folder / "zorvane-viewport-pending.txt";
    writeViewportFileOnce(package, wide(journal), "ZORVANE-VIEWPORT-2\nfirst");
    EXPECT_EQ(readBytes(journal), "ZORVANE-VIEWPORT-2\nfirst");
    EXPECT_EQ(temporaries(), std::vector<std::u16string>{});
    // The move never replaces a file that is there: the first text stays, nothing is left beside it.
    try {
        writeViewportFileOnce(package, wide(journal), "second");
        ADD_FAILURE() << "replaced";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "viewport_private_file_create_failed");
    }
    EXPECT_EQ(readBytes(journal), "ZORVANE-VIEWPORT-2\nfirst");
    EXPECT_EQ(temporaries(), std::vector<std::u16string>{});
}

// Thrown from inside a write to stop the writer there, as a kill would: nothing after it runs.
struct Stopped {};

// The writer stops inside the write of the temporary file, with part of it on disk: the file it
// was meant for does not exist, and the next run clears the leftover and writes it whole.
TEST_F(WindowsViewportFiles, AStopInsideTheWriteLeavesNoTornFile) {
    const fs::path copy = folder / "zorvane-viewport-original.xml";
    const std::string original = "<vdd_settings><resolutions></resolutions></vdd_settings>";
    for (const std::size_t kept : {std::size_t{0}, original.size() / 2, original.size()}) {
        SCOPED_TRACE(kept);
        PackageSystem dying = package;
        dying.writePrivateFile = [real = package.writePrivateFile, kept](std::u16string_view path, std::string_view bytes,
                                                                         bool readable) {
            real(path, bytes.substr(0, kept), readable);
            throw Stopped{};
        };
        EXPECT_THROW(writeViewportFileOnce(dying, wide(copy), original), Stopped);
        EXPECT_FALSE(fs::exists(copy));
        ASSERT_EQ(temporaries().size(), 1u);
        // Another folder's name that only looks alike stays.
        std::ofstream(folder / "zorvane-viewport-write-1-2.tmp.keep") << "kept";
        removeViewportLeftovers(package, wide(folder));
        EXPECT_EQ(temporaries(), std::vector<std::u16string>{u"zorvane-viewport-write-1-2.tmp.keep"});
        fs::remove(folder / "zorvane-viewport-write-1-2.tmp.keep");
        writeViewportFileOnce(package, wide(copy), original);
        EXPECT_EQ(readBytes(copy), original);
        fs::remove(copy);
    }
}

// Whether the path's access list lets anyone but SYSTEM and Administrators change it.
bool othersMayChange(const fs::path& path) {
    const std::optional<host::SecurityFacts> facts = host::platformDataDirectoryAccess().readSecurity(path);
    if (!facts) return false;
    for (const host::AccessEntry& entry : facts->entries) {
        if (entry.kind == host::AccessEntry::Kind::Allow && !entry.inheritOnly &&
            (entry.mask & host::kAdministratorControlledWriteMask) != 0 && entry.sid != host::kSystemSid &&
            entry.sid != host::kAdministratorsSid && entry.sid != facts->ownerSid) {
            return true;
        }
    }
    return false;
}

TEST_F(WindowsViewportFiles, ThePackageFolderAndEachFileMustBeAdministratorControlled) {
    const wchar_t* const kControlled = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;WD)";
    const wchar_t* const kAnyoneWrites = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)";
    const fs::path driver = folder / "driver";
    ASSERT_TRUE(createWith(driver, kControlled, true));
    for (const std::u16string_view name : kPackageFiles) ASSERT_TRUE(createWith(driver / fs::path(name), kControlled, false));
    const fs::path open = folder / "open.xml";
    ASSERT_TRUE(createWith(open, kAnyoneWrites, false));
    // The binding reads the grant to everyone that a file was created with, and only that one.
    EXPECT_TRUE(othersMayChange(open));
    EXPECT_FALSE(othersMayChange(driver / "vdd_settings.xml"));
    const std::optional<host::SecurityFacts> facts = host::platformDataDirectoryAccess().readSecurity(driver);
    if (!facts || facts->ownerSid != host::kAdministratorsSid) {
        ASSERT_TRUE(underWine());
        GTEST_SKIP() << "Wine keeps no owner for a file: it reports the Unix user, "
                     << (facts ? facts->ownerSid : std::string("nothing")) << ", so nothing here is administrator-controlled";
    }
    EXPECT_NO_THROW(requireAdministratorControlledPackage(package, wide(driver)));
    for (const std::u16string_view name : kPackageFiles) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        const fs::path file = driver / fs::path(name);
        ASSERT_TRUE(fs::remove(file));
        ASSERT_TRUE(createWith(file, kAnyoneWrites, false));
        try {
            requireAdministratorControlledPackage(package, wide(driver));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "viewport_package_not_administrator_controlled");
        }
        ASSERT_TRUE(fs::remove(file));
        ASSERT_TRUE(createWith(file, kControlled, false));
    }
}

}  // namespace
}  // namespace display_helper
