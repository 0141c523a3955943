#include <gtest/gtest.h>

#include <filesystem>

#include "drive/helpers/drive_mount.h"
#include "drive/helpers/user_helper.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

const std::string kTokenA = "Zorvane-" + std::string(43, 'a');
const std::string kTokenB = "Zorvane-" + std::string(43, 'b');
const std::string kLabels = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2";

// The real ZorvaneHost "--drive-mount", started by the service's launcher in alice's session.
class DriveMountLinux : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/sessions.json",
                       R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                       R"({"id":1,"state":"active","userName":"alice","console":true}]})");
        writeSimulatedRegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\NetworkProvider", "Name",
                                    "REG_SZ", Json("Web Client Network"));
        start = platformUserHelperStarter((std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost").u16string());
    }
    Json helper(const std::string& request) { return launchUserHelperProcess(1, request, 20000, u"--drive-mount", start); }
    std::string mapTwo() {
        return "{\"op\":\"map\",\"port\":41000,\"shares\":[{\"token\":\"" + kTokenA +
               "\",\"label\":\"Photos\"},{\"token\":\"" + kTokenB + "\",\"label\":\"Music\"}]}";
    }
    UserHelperStarter start;
};

TEST_F(DriveMountLinux, MapsIntoTheFreeLettersLabelsAndSweeps) {
    root.writeFile("machine/wnet.json", R"({"localDisks":"CDEFGHIJKLMNOPQRSTUVWZ"})");
    const Json mapped = helper(mapTwo());
    EXPECT_EQ(serializeJson(&mapped), "{\"results\":[{\"letter\":\"Y\",\"token\":\"" + kTokenA +
                                          "\"},{\"letter\":\"X\",\"token\":\"" + kTokenB + "\"}]}");
    const Json wnet = readMachineJson("wnet.json");
    const Json& alice = jsonMember(&jsonMember(&wnet, "users"), "alice");
    ASSERT_TRUE(alice.isArray());
    ASSERT_EQ(std::get<JsonArray>(alice).size(), 2u);
    EXPECT_EQ(jsonString(&jsonMember(&std::get<JsonArray>(alice)[0], "remote")), "\\\\localhost@41000\\" + kTokenA);
    const auto label = readSimulatedRegistryValue(kLabels + "\\##localhost@41000#" + kTokenA, "_LabelFromReg");
    ASSERT_TRUE(label);
    EXPECT_EQ(jsonString(&label->data), "Photos (\xEB\x82\xB4 PC)");

    const Json swept = helper("{\"op\":\"sweep\"}");
    EXPECT_EQ(serializeJson(&swept), "{\"left\":[],\"removed\":2}");
    const Json after = readMachineJson("wnet.json");
    EXPECT_TRUE(std::get<JsonArray>(jsonMember(&jsonMember(&after, "users"), "alice")).empty());
    EXPECT_TRUE(simulatedRegistrySubkeys(kLabels).empty());
}

TEST_F(DriveMountLinux, AWNetThatKeepsRefusingIsReportedAfterFourAttempts) {
    root.writeFile("machine/wnet.json", R"({"failures":{"alice":[85,85,85,85,85,85,85,85]}})");
    const Json mapped = helper(mapTwo());
    EXPECT_EQ(serializeJson(&mapped), "{\"results\":[{\"error\":\"drive_map_failed\",\"token\":\"" + kTokenA +
                                          "\",\"win32\":85},{\"error\":\"drive_map_failed\",\"token\":\"" + kTokenB +
                                          "\",\"win32\":85}]}");
    EXPECT_TRUE(simulatedRegistrySubkeys(kLabels).empty());
}

TEST_F(DriveMountLinux, BadRequestsEndTheHelperWithoutAnAnswer) {
    for (const std::string& request :
         {std::string("{\"op\":\"map\",\"port\":1023,\"shares\":[{\"token\":\"" + kTokenA + "\",\"label\":\"x\"}]}"),
          std::string(16385, ' ')}) {
        try {
            helper(request);
            ADD_FAILURE() << "answered";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "drive_helper_failed");
        }
    }
}

}  // namespace
}  // namespace host::drive
