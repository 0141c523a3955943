// The file-system helper as "--drive-fs" builds it, on the simulated machine: its services are
// all there, and a WinFsp drive gets its Explorer label, opens in Explorer and takes its label
// away, while labels an earlier helper left are swept when it starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "drive/drive_testing.h"
#include "drive/fs/fs_platform.h"
#include "drive/fs/fs_testing.h"
#include "drive/fs/fs_wire.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host::drive::fs {
namespace {

using drive::testing::eventually;
using testing::BytePipe;

// Ends in a backslash so that a key's name can be appended directly.
const std::string kLabels = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\";
const std::string kToken = "Zorvane-" + std::string(43, 'P');

// A non-empty REG_SZ InstallDir is what the Linux platform's loadFileSystem looks for. The folder
// itself need not exist.
void installWinFsp() {
    writeSimulatedRegistryValue("HKLM\\Software\\WOW6432Node\\WinFsp", "InstallDir", "REG_SZ",
                                Json(std::string("C:\\Program Files (x86)\\WinFsp\\")));
}

void writeLabel(const std::string& key, const std::string& label) {
    writeSimulatedRegistryValue(kLabels + key, "_LabelFromReg", "REG_SZ", Json(label));
}

// Gives nothing when the value is missing, has another registry type or does not hold a string, so
// a label counts as present only in the form writeLabel gives it.
std::optional<std::string> labelOf(const std::string& key) {
    const auto value = readSimulatedRegistryValue(kLabels + key, "_LabelFromReg");
    if (!value || value->type != "REG_SZ" || !value->data.isString()) return std::nullopt;
    return std::get<std::string>(value->data);
}

// A file that does not exist yet reads as an empty string, so a test can poll this until Explorer
// has been opened.
std::string explorerOpened() {
    std::ifstream in(linuxMachineFile("explorer-opened.txt"));
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DriveFsEntry, TheHelpersServicesAreAllThere) {
    // Comes before installWinFsp, so that the registry value is written under the test's own root.
    ScopedLinuxRoot root;
    installWinFsp();
    const Helper::Services services = driveFsHelperServices(platformFsHelperPlatform(), platformDriveMountAccess());
    EXPECT_TRUE(services.fileSystemAvailable);
    EXPECT_FALSE(services.userSid.empty());
    // An empty std::function converts to false, so a service that was left unset shows up here by
    // name instead of throwing when it is first called.
    const std::vector<std::pair<const char*, bool>> members = {
        {"makeFs", bool(services.makeFs)},
        {"labels.sweepStale", bool(services.labels.sweepStale)},
        {"labels.write", bool(services.labels.write)},
        {"labels.remove", bool(services.labels.remove)},
        {"openFolder", bool(services.openFolder)},
        {"checkRoot", bool(services.checkRoot)},
    };
    for (const auto& [name, filled] : members) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(filled);
    }
}

TEST(DriveFsEntry, LabelsSweepAndWriteAndRemoveTheWinFspKeysOnly) {
    ScopedLinuxRoot root;
    // WinFsp is not installed in this test: sweeping, writing and removing labels must work
    // without it.
    const Helper::Labels labels = driveFsHelperServices(platformFsHelperPlatform(), platformDriveMountAccess()).labels;
    struct Key {
        std::string name;
        bool swept;
    };
    // Swept are the keys with the "##zorvane#" prefix and a token of exactly 43 characters after
    // "Zorvane-", in either case of letters. One character fewer or more keeps the key, as does
    // another server's name, so labels of foreign shares survive.
    const std::vector<Key> keys = {
        {"##zorvane#Zorvane-" + std::string(43, 'S'), true},
        {"##ZORVANE#zorvane-" + std::string(43, 's'), true},  // the prefix in another case
        {"##zorvane#Zorvane-" + std::string(42, 'S'), false},
        {"##zorvane#Zorvane-" + std::string(44, 'S'), false},
        {"##fileserver#public", false},
        {"##localhost@41000#Zorvane-" + std::string(43, 'W'), false},  // the WebClient road's
    };
    // The labels are all in place before the single sweep, so the test also shows that removing
    // some keys does not disturb their neighbours.
    for (const Key& key : keys) writeLabel(key.name, "old");
    labels.sweepStale();
    for (const Key& key : keys) {
        SCOPED_TRACE(key.name);
        EXPECT_EQ(labelOf(key.name).has_value(), !key.swept);
    }
    // The caller passes the bare token; the service puts the "##zorvane#" prefix in front.
    labels.write(kToken, u"Photos");
    EXPECT_EQ(labelOf("##zorvane#" + kToken), "Photos");
    labels.remove(kToken);
    // The whole key must be gone, not just its label value, so this asks for the key where labelOf
    // would ask for the value.
    EXPECT_FALSE(simulatedRegistryKeyExists(kLabels + "##zorvane#" + kToken));
}

// The whole helper over its product services: a share mounted on the simulated WinFsp's first
// letter, opened in Explorer, unmounted.
TEST(DriveFsEntry, AMountedShareIsLabelledOpenedAndUnlabelled) {
    ScopedLinuxRoot root;
    // Before the helper's services are built, since these record whether the file system is
    // available.
    installWinFsp();
    const std::string stale = "##zorvane#Zorvane-" + std::string(43, 'S');
    // Written before the helper starts, to stand for a label that an earlier run left.
    writeLabel(stale, "Left behind");
    BytePipe toHelper;
    BytePipe fromHelper;
    Helper helper(driveFsHelperServices(platformFsHelperPlatform(), platformDriveMountAccess()),
                  Helper::Transport{toHelper.reader(), [&](const std::vector<std::uint8_t>& b) { return fromHelper.write(b); }});
    auto control = [&](const std::string& text) { toHelper.write(wire::encodeFrame(wire::controlFrame(text))); };
    // run() handles messages until it is told to stop, so it gets its own thread while the test
    // plays the service.
    auto run = std::async(std::launch::async, [&] { return helper.run(); });

    control(R"({"type":"mount","token":")" + kToken + R"(","id":"s1","label":"Photos","readOnly":false})");
    // The label is the sign that the mount went through; waiting for it keeps the open request
    // from being sent ahead of the drive.
    ASSERT_TRUE(eventually([&] { return labelOf("##zorvane#" + kToken).has_value(); }));
    EXPECT_EQ(labelOf("##zorvane#" + kToken), "Photos");
    EXPECT_FALSE(labelOf(stale).has_value()) << "swept before the helper was ready";
    control(R"({"type":"open","token":")" + kToken + R"(","id":7})");
    // The whole file is compared, so a second opening, which would add to it, would fail as well.
    // The line is the drive's root, D:\, and a newline.
    EXPECT_TRUE(eventually([&] { return explorerOpened() == "D:\\\n"; })) << explorerOpened();
    control(R"({"type":"unmount","token":")" + kToken + R"("})");
    // Waits for the key to go before the stop is sent, so the removal is shown to come from the
    // unmount and not from the helper's shutdown.
    EXPECT_TRUE(eventually([&] { return !simulatedRegistryKeyExists(kLabels + "##zorvane#" + kToken); }));
    control(R"({"type":"stop"})");
    toHelper.close();
    EXPECT_EQ(run.get(), 0);

    // Closed once the helper has finished: the loop below then reads the events already written
    // and meets the end of the stream instead of waiting for more.
    fromHelper.close();
    std::vector<std::string> events;
    wire::Frame frame;
    while (wire::readFrame(fromHelper.reader(), frame)) events.push_back(frame.text);
    // Compared as one list, so the order counts and an extra event fails. The 7 from the open
    // request comes back in "opened", which lets the service match the answer to its question.
    const std::vector<std::string> expected = {
        R"({"type":"ready"})",
        R"({"type":"mounted","token":")" + kToken + R"(","letter":"D"})",
        R"({"type":"opened","id":7,"token":")" + kToken + R"(","error":""})",
        R"({"type":"unmounted","token":")" + kToken + R"("})",
    };
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(std::filesystem::exists(linuxRunFile("winfsp-D.volume"))) << "the drive's device goes with it";
}

}  // namespace
}  // namespace host::drive::fs
