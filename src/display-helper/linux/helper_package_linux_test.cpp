#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "display-helper/helper_package.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;

// The stand-in package copied into a private root, with the simulated machine's trust table
// naming the catalog and the DLL as signed.
class PackageFolder : public host::LinuxRootTest {
protected:
    void SetUp() override {
        folder = root.path() / "ProgramFiles" / "Zorvane" / "Host" / "driver";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const fs::path shipped = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "virtual_display_package";
        for (const auto name : kPackageFiles) fs::copy_file(shipped / host::toUtf8(name), folder / host::toUtf8(name));
        root.writeFile("machine/trust.json", "{\"signers\":{\"" + digest("qrvvdd.cat") + "\":\"SignPath Foundation\",\"" +
                                                 digest("QrvVDD.dll") + "\":\"SignPath Foundation\"}}\n");
    }
    std::string digest(const char* name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return host::sha256Hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    std::u16string wideFolder() const { return host::toWide(folder.string()); }
    std::string verifyError(bool allFour = true) const {
        try {
            if (allFour) {
                verifyDriverPackage(system, wideFolder(), shippedPackagePins());
            } else {
                verifyDriverPackageFiles(system, wideFolder(), shippedPackagePins());
            }
            return "";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    }
    fs::path folder;
    PackageSystem system = platformPackageSystem();
};

TEST_F(PackageFolder, ShippedPackagePassesAndItsDigestsArePinned) {
    EXPECT_EQ(verifyError(), "");
    for (std::size_t i = 0; i < kPackageFiles.size(); ++i) {
        SCOPED_TRACE(host::toUtf8(kPackageFiles[i]));
        EXPECT_EQ(fileSha256Hex(system, host::toWide((folder / host::toUtf8(kPackageFiles[i])).string())),
                  shippedPackagePins()[i]);
    }
    EXPECT_EQ(lockDriverPackage(system, wideFolder()).size(), 5u);
}

TEST_F(PackageFolder, FaultsGetTheirCodes) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string verify;
        std::string files;
    };
    const Case cases[] = {
        {"settings edited", [this] { std::ofstream(folder / "vdd_settings.xml", std::ios::app) << " "; },
         "driver_hash_mismatch", ""},
        {"dll tampered", [this] { std::ofstream(folder / "QrvVDD.dll", std::ios::app) << "x"; },
         "driver_hash_mismatch", "driver_hash_mismatch"},
        {"catalog missing", [this] { fs::remove(folder / "qrvvdd.cat"); }, "driver_file_unavailable",
         "driver_file_unavailable"},
        {"renamed file", [this] { fs::rename(folder / "QrvVDD.inf", folder / "qrvvdd.inf"); },
         "driver_file_unavailable", "driver_file_unavailable"},
        {"settings is a folder",
         [this] {
             fs::remove(folder / "vdd_settings.xml");
             fs::create_directory(folder / "vdd_settings.xml");
         },
         "driver_path_type_invalid", ""},
        {"dll is a link",
         [this] {
             fs::rename(folder / "QrvVDD.dll", folder / "real.dll");
             fs::create_symlink(folder / "real.dll", folder / "QrvVDD.dll");
         },
         "driver_path_reparse_point", "driver_path_reparse_point"},
        {"catalog unsigned", [this] { root.writeFile("machine/trust.json", "{\"signers\":{}}"); },
         "driver_signature_untrusted", "driver_signature_untrusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(folder);
        SetUp();
        c.change();
        EXPECT_EQ(verifyError(true), c.verify);
        EXPECT_EQ(verifyError(false), c.files);
    }
}

TEST_F(PackageFolder, FolderThatIsALinkIsRefusedBeforeAnyFile) {
    const fs::path link = root.path() / "linked-driver";
    fs::create_directory_symlink(folder, link);
    try {
        verifyDriverPackage(system, host::toWide(link.string()), shippedPackagePins());
        ADD_FAILURE() << "verified";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "driver_path_reparse_point");
    }
    try {
        lockDriverPackage(system, host::toWide(link.string()));
        ADD_FAILURE() << "locked";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "driver_path_reparse_point");
    }
}

TEST_F(PackageFolder, FolderWritableByOthersIsNotAdministratorControlled) {
    EXPECT_NO_THROW(requireAdministratorControlled(system, wideFolder()));
    fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
    try {
        requireAdministratorControlled(system, wideFolder());
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "viewport_package_not_administrator_controlled");
    }
}

}  // namespace
}  // namespace display_helper
