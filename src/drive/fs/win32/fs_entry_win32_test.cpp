// The file-system helper's services as "--drive-fs" builds them on Windows: every member there,
// the WinFsp drives' labels written, removed and swept in the user's own MountPoints2 key, and
// Explorer asked to open a drive.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/fs/fs_platform.h"
#include "drive/helpers/drive_mount.h"

namespace host::drive::fs {
namespace {

// "Zorvane-" plus 43 characters makes 51 in all, the same form as the key names that
// LabelsInTheUsersHive expects a sweep to take.
const std::string kToken = "Zorvane-" + std::string(43, 'P');

// The path is relative to HKEY_CURRENT_USER, so these tests change the hive of whoever runs them.
std::u16string subkeyOf(const std::u16string& keyName) { return std::u16string(kMountPointsKey) + u"\\" + keyName; }

// A failed ASSERT_EQ leaves this helper alone and not the test that called it, which goes on to
// its next line. The byte count includes the terminator: "old" is written as (3 + 1) * 2 = 8
// bytes.
void writeLabel(const std::u16string& keyName, const std::u16string& label) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(subkeyOf(keyName).c_str()), L"_LabelFromReg",
                              REG_SZ, label.c_str(), static_cast<DWORD>((label.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
}

// "<missing>" stands for any failed read: no key, no value, a type other than REG_SZ, or a text
// that does not fit 127 characters and the terminator.
std::u16string readLabel(const std::u16string& keyName) {
    wchar_t value[128] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(subkeyOf(keyName).c_str()), L"_LabelFromReg",
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return u"<missing>";
    return std::u16string(reinterpret_cast<const char16_t*>(value));
}

TEST(DriveFsEntryWin32, TheHelpersServicesAreAllThere) {
    const Helper::Services services = driveFsHelperServices(windowsFsHelperPlatform(), platformDriveMountAccess());
    EXPECT_FALSE(services.userSid.empty());
    const std::vector<std::pair<const char*, bool>> members = {
        {"makeFs", bool(services.makeFs)},
        {"labels.sweepStale", bool(services.labels.sweepStale)},
        {"labels.write", bool(services.labels.write)},
        {"labels.remove", bool(services.labels.remove)},
        {"openFolder", bool(services.openFolder)},
        {"checkRoot", bool(services.checkRoot)},
    };
    for (const auto& [name, filled] : members) {
        // Names the member in the failure message, since the check itself prints just a false.
        SCOPED_TRACE(name);
        EXPECT_TRUE(filled);
    }
    // fileSystemAvailable is the machine's answer: false without WinFsp, as under Wine.
}

TEST(DriveFsEntryWin32, LabelsInTheUsersHive) {
    const Helper::Labels labels = driveFsHelperServices(windowsFsHelperPlatform(), platformDriveMountAccess()).labels;
    struct Key {
        std::u16string name;
        bool swept;
    };
    // A tail of 43 characters is swept and one of 42 is not, nor is a key of another server, so
    // the sweep has to match the whole form and not a prefix.
    const std::vector<Key> keys = {
        {u"##zorvane#Zorvane-" + std::u16string(43, u'S'), true},
        {u"##ZORVANE#zorvane-" + std::u16string(43, u's'), true},
        {u"##zorvane#Zorvane-" + std::u16string(42, u'S'), false},
        {u"##fileserver#zorvane-test-share", false},
    };
    // All the keys are there before the one sweep, so it has to tell them apart.
    for (const Key& key : keys) writeLabel(key.name, u"old");
    labels.sweepStale();
    for (const Key& key : keys) {
        SCOPED_TRACE(std::string(key.name.begin(), key.name.end()));
        // One comparison serves both outcomes: a swept key must read as missing, and the others
        // must still have their label.
        EXPECT_EQ(readLabel(key.name) == u"<missing>", key.swept);
        // Clears what the sweep rightly left in the user's hive. For a key already gone the call
        // fails, and its result is not looked at.
        RegDeleteKeyW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(subkeyOf(key.name).c_str()));
    }
    // The token is plain ASCII, so widening it character by character gives the same text in
    // UTF-16.
    const std::u16string own = u"##zorvane#" + std::u16string(kToken.begin(), kToken.end());
    labels.write(kToken, u"Photos");
    EXPECT_EQ(readLabel(own), u"Photos");
    labels.remove(kToken);
    EXPECT_EQ(readLabel(own), u"<missing>");
}

TEST(DriveFsEntryWin32, AnOpenIsAnswered) {
    const Helper::Services services = driveFsHelperServices(windowsFsHelperPlatform(), platformDriveMountAccess());
    // Wine runs no shell of the user's logon; a desktop would open the folder ("").
    const std::string answer = services.openFolder(u"C:\\");
    // Each of these answers passes, as the outcome depends on the session the test runs in; any
    // other text fails and is printed.
    EXPECT_TRUE(answer == "" || answer == "no_interactive_session" || answer == "drive_open_unavailable" ||
                answer == "drive_open_unknown")
        << answer;
}

}  // namespace
}  // namespace host::drive::fs
