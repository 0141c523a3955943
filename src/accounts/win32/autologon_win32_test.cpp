// The Windows bindings against the system's own calls (run under Wine by the Windows build).
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "accounts/autologon/autologon_platform.h"
#include "accounts/autologon/native_access.h"
#include "accounts/local_accounts.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/win32/wide_text.h"

namespace host::autologon {
namespace {

// The SID codec against ConvertSidToStringSidW and ConvertStringSidToSidW.
TEST(AutologonWin32, SidCodecMatchesTheSystem) {
    for (const char16_t* text : {u"S-1-5-18", u"S-1-5-32-544", u"S-1-5-21-3623811015-3361044348-30300820-1013",
                                 u"S-1-1-0", u"S-1-5-21-1-2-3-4294967295"}) {
        const std::u16string expected(text);
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(asWide(expected), &sid));
        const auto* bytes = static_cast<const std::uint8_t*>(sid);
        const std::vector<std::uint8_t> system(bytes, bytes + GetLengthSid(sid));
        wchar_t* back = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidW(sid, &back));
        EXPECT_EQ(sidToText(system), fromWide(back));
        EXPECT_EQ(sidFromText(expected), system);
        LocalFree(back);
        LocalFree(sid);
    }
}

// NativeAccess writes the Winlogon values with their exact types; reg.exe reads them back.
TEST(AutologonWin32, WinlogonValuesReachTheRegistry) {
    AutologonPlatform platform = windowsAutologonPlatform();
    std::uint32_t openError = 0;
    const std::uint32_t error =
        platform.writeWinlogonValue(u"AutoAdminLogon", winlogonStringValue(u"0"), openError);
    if (openError != 0) GTEST_SKIP() << "the Winlogon key cannot be opened for writing here (" << openError << ")";
    ASSERT_EQ(error, 0u);
    const RegistryRead read = platform.queryValue(kWinlogonKey, u"AutoAdminLogon", true);
    EXPECT_EQ(read.error, 0u);
    EXPECT_EQ(read.type, kRegSz);
    EXPECT_EQ(read.data, winlogonStringValue(u"0").data);
    const ProgramRun reg = runProgram("C:\\windows\\system32\\reg.exe",
                                      {"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                       "/v", "AutoAdminLogon"});
    EXPECT_NE(reg.out.find("REG_SZ"), std::string::npos) << reg.out << reg.err;
    EXPECT_EQ(platform.writeWinlogonValue(u"AutoAdminLogon", WinlogonValue{}, openError), 0u);
    EXPECT_EQ(platform.queryValue(kWinlogonKey, u"AutoAdminLogon", true).error, kErrorFileNotFound);
    // Deleting an absent value succeeds.
    EXPECT_EQ(platform.writeWinlogonValue(u"AutoAdminLogon", WinlogonValue{}, openError), 0u);
    const LsaRead lsa = platform.retrieveLsaPassword();
    if (lsa.openError != 0) {
        GTEST_SKIP() << "LSA private data is not available here (LsaOpenPolicy: " << lsa.openError << ")";
    }
}

// The tool modes as the Windows program runs them.
TEST(AutologonWin32, ToolModes) {
    const ProgramRun check = runProgram(builtProgram("ZorvaneHostTool"), {"--windows-autologon-update-journal-check"});
    if (check.exitCode != 0 && check.err.find("Administrator approval") != std::string::npos) {
        GTEST_SKIP() << "the test does not run as an administrator here";
    }
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("\"safeToUpdate\":true"), std::string::npos) << check.out;
    const ProgramRun cleanup = runProgram(builtProgram("ZorvaneHostTool"), {"--windows-autologon-uninstall-cleanup"});
    EXPECT_EQ(cleanup.exitCode, 20);
    EXPECT_NE(cleanup.out.find("\"result\":\"confirmation_required\",\"ok\":false"), std::string::npos) << cleanup.out;
}

}  // namespace
}  // namespace host::autologon
