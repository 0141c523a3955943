#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "display-helper/helper_install.h"
#include "display-helper/helper_package.h"
#include "display-helper/helper_system_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;

// The stand-in package copied into a private root, with the simulated machine's trust table
// naming the catalog and the DLL as signed.
class PackageFolder : public host::LinuxRootTest {
public:
    void SetUp() override {
        // The install fixture reports the parent of this folder as the module directory, so the
        // last component, "driver", is what the install has to find below it.
        folder = root.path() / "ProgramFiles" / "Zorvane" / "Host" / "driver";
        fs::create_directories(folder);
        // The mode is set outright to 0755 so that the umask of the test run has no say. A write
        // bit for others would make the administrator check refuse the folder.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        const fs::path shipped = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "virtual_display_package";
        // copy_file without options throws when the target exists. Code that calls SetUp a second
        // time must therefore remove the folder first.
        for (const auto name : kPackageFiles) fs::copy_file(shipped / host::toUtf8(name), folder / host::toUtf8(name));
        // Signers are looked up by digest, so this must follow the copies. The digests are those
        // of the files as copied; a catalog or DLL edited later no longer has an entry here.
        root.writeFile("machine/trust.json", "{\"signers\":{\"" + digest("qrvvdd.cat") + "\":\"SignPath Foundation\",\"" +
                                                 digest("QrvVDD.dll") + "\":\"SignPath Foundation\"}}\n");
    }
    // Hashes the whole file in binary mode. A file that cannot be opened reads as empty and gives
    // the digest of no bytes instead of an error.
    std::string digest(const char* name) const {
        std::ifstream in(folder / name, std::ios::binary);
        return host::sha256Hex(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
    std::u16string wideFolder() const { return host::toWide(folder.string()); }
    // Turns the outcome into a string: empty for a pass, otherwise the error code. Exceptions that
    // are not runtime errors pass through and fail the test. The flag picks between the full check
    // and the narrower one, which lets a changed settings file pass.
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
    // Names and pins are matched by index, so reordering one list without the other fails here
    // with the file name in the trace.
    for (std::size_t i = 0; i < kPackageFiles.size(); ++i) {
        SCOPED_TRACE(host::toUtf8(kPackageFiles[i]));
        EXPECT_EQ(fileSha256Hex(system, host::toWide((folder / host::toUtf8(kPackageFiles[i])).string())),
                  shippedPackagePins()[i]);
    }
    EXPECT_EQ(lockDriverPackage(system, wideFolder()).size(), 5u);
}

TEST_F(PackageFolder, FaultsGetTheirCodes) {
    // The two strings are the results expected from the full and the narrower check. An empty
    // string means that the check passes, as for the edited settings file in the second column.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string verify;
        std::string files;
    };
    // The renamed file differs from the expected name in letter case alone, which shows that names
    // are matched with regard to case. The signature row leaves the files intact and empties the
    // trust table instead.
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
             // The file has to go first, because a directory cannot be created under a name that a
             // file still holds.
             fs::remove(folder / "vdd_settings.xml");
             fs::create_directory(folder / "vdd_settings.xml");
         },
         "driver_path_type_invalid", ""},
        {"dll is a link",
         [this] {
             // The link leads to the unchanged bytes, so a digest taken through it would still
             // match. The refusal has to come from the link itself.
             fs::rename(folder / "QrvVDD.dll", folder / "real.dll");
             fs::create_symlink(folder / "real.dll", folder / "QrvVDD.dll");
         },
         "driver_path_reparse_point", "driver_path_reparse_point"},
        {"catalog unsigned", [this] { root.writeFile("machine/trust.json", "{\"signers\":{}}"); },
         "driver_signature_untrusted", "driver_signature_untrusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework sets the fixture up once per test and not per row, so it is torn down and
        // rebuilt by hand. SetUp also writes the trust table again, which keeps one row's change
        // out of the next.
        TearDown();
        fs::remove_all(folder);
        SetUp();
        c.change();
        EXPECT_EQ(verifyError(true), c.verify);
        EXPECT_EQ(verifyError(false), c.files);
    }
}

// The link leads to a complete, valid package, so the expected code can only be about the folder.
// Verification and locking must both give it.
TEST_F(PackageFolder, FolderThatIsALinkIsRefusedBeforeAnyFile) {
    const fs::path link = root.path() / "linked-driver";
    fs::create_directory_symlink(folder, link);
    try {
        verifyDriverPackage(system, host::toWide(link.string()), shippedPackagePins());
        // Reaching this line means that nothing was thrown. Without it a missing refusal would
        // pass unnoticed, since the comparison sits in the catch block.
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
    // The unchanged folder is accepted first, so the refusal below is due to the one permission
    // bit added in between.
    EXPECT_NO_THROW(requireAdministratorControlled(system, wideFolder()));
    fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
    try {
        requireAdministratorControlled(system, wideFolder());
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "viewport_package_not_administrator_controlled");
    }
}

// Install over the stand-in package in the fixture's folder, on a fake machine with one console
// display, the new device's two sources and its two monitors waiting below it.
class Install : public PackageFolder {
public:
    // The base part must run first because it assigns the folder. The module directory is a
    // callback that reads the folder when called, not a copy taken here.
    void SetUp() override {
        PackageFolder::SetUp();
        package.moduleDirectory = [this] { return host::toWide(folder.parent_path().string()); };
        machine.addDevice(u"PCI\\VEN_1234&DEV_1111\\0", false);
        // DISPLAY3 is added ahead of DISPLAY2, so the order of the paths is not the order of the
        // display numbers.
        machine.addPath(kNew, u"\\\\.\\DISPLAY3", 2);
        machine.addPath(kNew, u"\\\\.\\DISPLAY2", 1);
        machine.attach(u"\\\\.\\DISPLAY1", 0, 0, 2560, 1440, true);
        // Both new sources have a stored mode of 1024 x 768 at 60 Hz but are not attached;
        // DISPLAY1 alone is on the desktop at the start.
        machine.registryModes[u"\\\\.\\DISPLAY2"] = DisplaySettings{0, 0, 1024, 768, 32, 60};
        machine.registryModes[u"\\\\.\\DISPLAY3"] = DisplaySettings{0, 0, 1024, 768, 32, 60};
        machine.addMonitor(u"DISPLAY\\QRV0001\\UID0", 11, 1001);
        machine.addMonitor(u"DISPLAY\\QRV0001\\UID1", 12, 1001);
    }
    // Returns the error code, or an empty string on success. The output is assigned only when the
    // install returns, so after a failure it still holds what it held before.
    std::string run(std::string& out) {
        try {
            out = installVirtualDisplay(machine.system(), package, shippedPackagePins());
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    bool newDevicePresent() const {
        for (const DeviceNode& node : machine.devices.devices) {
            if (node.instanceId == kNew) return true;
        }
        return false;
    }
    // SetUp adds paths under this instance id before the device exists, and the tests expect the
    // install to create the device with exactly this id.
    static constexpr char16_t kNew[] = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
    PackageSystem package = platformPackageSystem();
    FakeMachine machine;
};

TEST_F(Install, PutsTheDeviceUpConfiguresAndNamesIt) {
    std::string out;
    ASSERT_EQ(run(out), "");
    EXPECT_TRUE(out.starts_with("{\"configured\":true,\"configurationPending\":false,\"rebootRequired\":false,"
                                "\"reason\":\"\",\"displayCountRequested\":2,\"state\":{"))
        << out;
    EXPECT_TRUE(out.ends_with("}\n"));
    EXPECT_TRUE(newDevicePresent());
    const std::u16string packageFolder = driverPackageDirectory(package);
    // The fake registry is keyed by the key, a bar and the value name in one string.
    EXPECT_EQ(machine.values[std::u16string(kVendorKey) + u"|VDDPATH"].value, packageFolder);
    EXPECT_EQ(machine.values[std::u16string(kOwnerKey) + u"|DeviceInstance"].value, kNew);
    EXPECT_EQ(machine.values[std::u16string(kOwnerKey) + u"|PackagePath"].value, packageFolder);
    EXPECT_EQ(machine.friendlyNames[u"DISPLAY\\QRV0001\\UID0"], u"Zorvane Display1");
    // DISPLAY1 ends at 2560 and 4480 is 1920 further right, so DISPLAY3 is not placed directly
    // against the console display.
    EXPECT_EQ(machine.displayNamed(u"\\\\.\\DISPLAY3")->current->left, 4480);
    // The device is ready at once here, so no wait is allowed. The test of a device that does not
    // start expects ten.
    EXPECT_EQ(machine.sleeps, 0);

    // A second install only names the displays and reports the status.
    const std::size_t steps = machine.installSteps.size();
    ASSERT_EQ(run(out), "");
    EXPECT_TRUE(out.starts_with("{\"helperVersion\":")) << out;
    EXPECT_EQ(machine.installSteps.size(), steps);
}

TEST_F(Install, EachGuardedStepFailureRollsTheMachineBack) {
    // The change is a plain function pointer, so a row cannot capture the fixture and can act only
    // on the machine passed to it.
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        std::string failure;
    };
    // Denying the vendor key and denying the owner key give the same code; the row name in the
    // trace tells them apart. The selection step has three rows because its failure text can be
    // set separately.
    const Case cases[] = {
        {"vendor key denied", [](FakeMachine& m) { m.writeDenied.insert(kVendorKey); }, "registry_write_denied"},
        {"driver store refuses", [](FakeMachine& m) { m.driverInstall.reset(); }, "signed_driver_install_failed"},
        {"create", [](FakeMachine& m) { m.failSteps = {"create"}; }, "virtual_device_create_failed"},
        {"hardware id", [](FakeMachine& m) { m.failSteps = {"hardwareId"}; }, "virtual_device_hardware_id_failed"},
        {"register", [](FakeMachine& m) { m.failSteps = {"register"}; }, "virtual_device_register_failed"},
        {"instance id", [](FakeMachine& m) { m.failSteps = {"instanceId"}; }, "device_identity_unavailable"},
        {"owner key denied", [](FakeMachine& m) { m.writeDenied.insert(kOwnerKey); }, "registry_write_denied"},
        {"install parameters",
         [](FakeMachine& m) {
             m.failSteps = {"select"};
             m.selectFailure = "device_install_parameters_unavailable";
         },
         "device_install_parameters_unavailable"},
        {"path too long",
         [](FakeMachine& m) {
             m.failSteps = {"select"};
             m.selectFailure = "driver_path_too_long";
         },
         "driver_path_too_long"},
        {"selection", [](FakeMachine& m) { m.failSteps = {"select"}; }, "pinned_driver_selection_failed"},
        {"bind", [](FakeMachine& m) { m.failSteps = {"bind"}; }, "virtual_device_driver_bind_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        // SetUp adds to the machine it finds. Without a new one, devices and paths would pile up
        // and the failure set by the previous row would still be active.
        machine = FakeMachine{};
        SetUp();
        c.change(machine);
        std::string out;
        EXPECT_EQ(run(out), c.failure);
        // A rollback has to undo three things: the device, the ownership key and the recorded
        // package path.
        EXPECT_FALSE(newDevicePresent());
        EXPECT_FALSE(machine.hasKey(kOwnerKey));
        EXPECT_FALSE(machine.hasValue(kVendorKey, u"VDDPATH"));
    }
}

// When the rollback itself cannot remove the device, the first error is still the one reported.
// The records stay because the device does: without them nothing would mark it as this
// installation's own.
TEST_F(Install, AFailedRemovalKeepsTheOwnershipRecord) {
    machine.failSteps = {"bind", "remove"};
    std::string out;
    EXPECT_EQ(run(out), "virtual_device_driver_bind_failed");
    EXPECT_TRUE(newDevicePresent());
    EXPECT_EQ(machine.values[std::u16string(kOwnerKey) + u"|DeviceInstance"].value, kNew);
    EXPECT_TRUE(machine.hasValue(kVendorKey, u"VDDPATH"));
}

TEST_F(Install, RefusalsBeforeAnyChange) {
    // Rows receive the whole fixture because some change files in the folder and others the
    // machine.
    struct Case {
        const char* name;
        void (*change)(Install&);
        std::string failure;
    };
    const Case cases[] = {
        {"not elevated", [](Install& t) { t.machine.administrator = false; }, "administrator_required"},
        {"tampered package",
         [](Install& t) { std::ofstream(t.folder / "QrvVDD.inf", std::ios::app) << "; tampered\n"; },
         "driver_hash_mismatch"},
        {"foreign device", [](Install& t) { t.machine.addDevice(u"ROOT\\DISPLAY\\0001", true); },
         "existing_virtual_display_requires_review"},
        {"vendor path of another installation",
         [](Install& t) { t.machine.setValue(kVendorKey, u"VDDPATH", u"D:\\other"); },
         "existing_virtual_display_configuration"},
        {"stale marker",
         [](Install& t) { t.machine.setValue(kOwnerKey, u"DeviceInstance", u"ROOT\\ZORVANEVIRTUALDISPLAY\\0007"); },
         "stale_virtual_display_ownership_requires_review"},
        {"device list", [](Install& t) { t.machine.deviceListFails = true; }, "device_list_create_failed"},
        // The driver reads its settings from the package folder at every start.
        {"folder writable by others",
         [](Install& t) { fs::permissions(t.folder, fs::perms::others_write, fs::perm_options::add); },
         "viewport_package_not_administrator_controlled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        machine = FakeMachine{};
        SetUp();
        c.change(*this);
        // The count is taken after the change because two rows write a registry value themselves.
        // Taken earlier, it would differ by one although the install wrote nothing.
        const auto valuesBefore = machine.values.size();
        std::string out;
        EXPECT_EQ(run(out), c.failure);
        EXPECT_TRUE(machine.installSteps.empty());
        EXPECT_EQ(machine.values.size(), valuesBefore);
    }
}

// The driver loads each file of the package, its settings above all, from the folder it is
// pointed at: a file that anybody may change is refused like a folder that anybody may change,
// before the vendor path is recorded.
TEST_F(Install, APackageFileThatOthersMayChangeIsRefusedBeforeAnyChange) {
    struct Case {
        const char* name;
        fs::perms added;
    };
    // Either write bit alone is enough for a refusal, and each is tried on each file in turn, so
    // one unchecked file would show up by name.
    const Case cases[] = {
        {"writable by others", fs::perms::others_write},
        {"writable by the group", fs::perms::group_write},
    };
    for (const Case& c : cases) {
        for (const std::u16string_view file : kPackageFiles) {
            SCOPED_TRACE(std::string(c.name) + ": " + host::toUtf8(file));
            fs::remove_all(folder);
            machine = FakeMachine{};
            SetUp();
            fs::permissions(folder / host::toUtf8(file), c.added, fs::perm_options::add);
            std::string out;
            EXPECT_EQ(run(out), "viewport_package_not_administrator_controlled");
            EXPECT_TRUE(machine.installSteps.empty());
            EXPECT_FALSE(machine.hasValue(kVendorKey, u"VDDPATH"));
            EXPECT_FALSE(machine.hasKey(kOwnerKey));
        }
    }
    // Read access for everyone is what a package folder normally has.
    fs::remove_all(folder);
    // The counterpart of the refusals: with mode 0644 on the files the same install goes through,
    // so it is the write bits that matter.
    machine = FakeMachine{};
    SetUp();
    for (const std::u16string_view file : kPackageFiles) {
        fs::permissions(folder / host::toUtf8(file), fs::perms::owner_read | fs::perms::owner_write |
                                                         fs::perms::group_read | fs::perms::others_read);
    }
    std::string out;
    EXPECT_EQ(run(out), "");
}

// A pending reboot is a success with a reason and not an error. The device cannot be ready before
// the restart, so the install neither waits nor changes a display.
TEST_F(Install, ARebootWaitsForNothing) {
    machine.bindReboot = true;
    std::string out;
    ASSERT_EQ(run(out), "");
    EXPECT_TRUE(out.starts_with("{\"configured\":false,\"configurationPending\":true,\"rebootRequired\":true,"
                                "\"reason\":\"reboot_required\",\"displayCountRequested\":2,"))
        << out;
    EXPECT_EQ(machine.sleeps, 0);
    EXPECT_TRUE(machine.changes.empty());
}

TEST_F(Install, ADeviceThatNeverStartsIsWaitedForTenTimes) {
    machine.bindStarts = false;
    std::string out;
    ASSERT_EQ(run(out), "");
    // The wait is bounded: after ten sleeps the install returns normally and reports the
    // configuration as pending.
    EXPECT_EQ(machine.sleeps, 10);
    EXPECT_TRUE(out.starts_with("{\"configured\":false,\"configurationPending\":true,\"rebootRequired\":false,"
                                "\"reason\":\"virtual_display_device_not_ready\","))
        << out;
}

}  // namespace
}  // namespace display_helper
