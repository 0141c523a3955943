#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "display/scale/display_scale_access.h"

namespace host {
namespace {

// Grants Everyone write access to the path on top of what it has.
bool letEveryoneWrite(const std::filesystem::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(everyone);
    bool ok = CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size) != FALSE;
    EXPLICIT_ACCESSW grant{};
    grant.grfAccessPermissions = GENERIC_WRITE;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL widened = nullptr;
    ok = ok && SetEntriesInAclW(1, &grant, dacl, &widened) == ERROR_SUCCESS;
    ok = ok && SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, widened, nullptr) == ERROR_SUCCESS;
    LocalFree(widened);
    LocalFree(descriptor);
    return ok;
}

TEST(DisplayScaleWin32, StateFileIsTheUsersOwn) {
    DisplayScaleStore store(nativeDisplayScaleAccess());
    const SavedDisplayScale entry{u"\\\\?\\DISPLAY#TEST0001#1", -1};
    ASSERT_TRUE(store.savePrevious(entry));
    const std::filesystem::path file = displayScaleStatePath();
    ASSERT_EQ(store.savedScales().size(), 1u) << "the user's own file is read";
    ASSERT_TRUE(letEveryoneWrite(file));
    EXPECT_TRUE(store.savedScales().empty()) << "a file anyone may write is not";
    std::error_code error;
    std::filesystem::remove(file, error);
}

// The relative DPI steps of the first active display through device information -3, and a write
// of the step it already has through -4.
TEST(DisplayScaleWin32, DpiStepsOfAnActiveDisplay) {
    DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    std::u16string name;
    for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &device, 0); ++i) {
        if (device.StateFlags & DISPLAY_DEVICE_ACTIVE) {
            name = reinterpret_cast<const char16_t*>(device.DeviceName);
            break;
        }
    }
    if (name.empty()) GTEST_SKIP() << "no active display here";
    const DisplayScaleAccess access = nativeDisplayScaleAccess();
    const std::optional<DisplayScaleTarget> target = access.findTarget(name);
    if (!target) GTEST_SKIP() << "the display has no monitor device path here (Wine reports none)";
    const std::optional<DisplayScaleRange> range = access.readRange(*target);
    // Wine does not know the undocumented device information types -3 and -4.
    if (!range) GTEST_SKIP() << "the DPI step request -3 is not answered here (Wine lacks it)";
    EXPECT_TRUE(usableDisplayScaleRange(*range));
    EXPECT_TRUE(access.writeScale(*target, range->current));
}

}  // namespace
}  // namespace host
