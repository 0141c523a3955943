#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "drive/helpers/drive_availability.h"
#include "drive/helpers/drive_mount.h"
#include "drive/helpers/webclient_service.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"

namespace host::drive {
namespace {

const std::string kToken = "Zorvane-" + std::string(43, 'w');

std::u16string readLabel(const std::u16string& keyName) {
    const std::u16string subkey = std::u16string(kMountPointsKey) + u"\\" + keyName;
    wchar_t value[128] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(subkey.c_str()), L"_LabelFromReg", RRF_RT_REG_SZ,
                     nullptr, value, &size) != ERROR_SUCCESS) {
        return u"<missing>";
    }
    return std::u16string(reinterpret_cast<const char16_t*>(value));
}

TEST(DriveMountWin32, LabelsAreWrittenReadBackAndSweptInTheUsersHive) {
    const DriveMountAccess access = platformDriveMountAccess();
    const std::u16string own = mountPointsKeyName(webDavUncPath(41000, kToken));
    const std::u16string foreign = u"##fileserver#zorvane-test-share";
    access.writeLabel(own, driveLabelText("Photos"));
    access.writeLabel(foreign, u"foreign");
    // The suffix as Explorer must show it: U+B0B4 between the blank and " PC)".
    EXPECT_EQ(readLabel(own), u"Photos (\uB0B4 PC)");
    // And as the registry's own tool exports it, byte for byte.
    const std::u16string exported = exportedRegistryKey("HKCU\\" + toUtf8(std::u16string(kMountPointsKey)) + "\\" + toUtf8(own));
    EXPECT_NE(exported.find(u"\"_LabelFromReg\"=\"Photos (\uB0B4 PC)\"\r\n"), std::u16string::npos) << toUtf8(exported);
    removeStaleLabels(access, std::set<std::string>{kToken});
    EXPECT_EQ(readLabel(own), u"<missing>");
    EXPECT_EQ(readLabel(foreign), u"foreign");
    access.deleteLabelKey(foreign);
    EXPECT_EQ(readLabel(foreign), u"<missing>");
}

TEST(DriveMountWin32, SweepAnswersOnThisMachine) {
    EXPECT_EQ(handleDriveMountCommand(parseControlJson("{\"op\":\"sweep\"}"), platformDriveMountAccess()),
              "{\"removed\":0,\"left\":[]}");
}

// Wine has no WebClient service: the WebClient path reports itself unavailable.
TEST(DriveMountWin32, NoWebClientServiceMeansUnavailable) {
    if (queryWebClientServiceState() != 0) GTEST_SKIP() << "this machine has a WebClient service";
    WindowsWebClient web;
    const WebClientPreparation p = prepareWebClient(web);
    EXPECT_EQ(p.stage, 7u);
    EXPECT_EQ(p.error, "drive_webclient_unavailable");
}

}  // namespace
}  // namespace host::drive
