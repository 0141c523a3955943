#include "ui/tray_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "ui/elevated_start.h"

namespace host {
namespace {

TEST(TrayModel, TooltipAndMenuFollowTheService) {
    struct Case {
        const char* name;
        ServiceQueryResult service;
        std::u16string state;
    };
    const std::vector<Case> cases = {
        {"absent", {true, true, false, false, 0, 0}, u"서비스 미설치"},
        {"running", {true, true, true, true, kServiceRunning, 0}, u"서비스 실행 중"},
        {"manager unreachable", {false, false, false, false, 0, 1063}, u"서비스 상태 확인 필요"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trayTooltip(c.service), u"Zorvane Host · " + c.state);
        const std::vector<TrayMenuItem> menu = trayMenu(c.service);
        ASSERT_EQ(menu.size(), 6u);
        EXPECT_EQ(menu[0].text, u"서비스: " + c.state);
        EXPECT_TRUE(menu[0].grayed);
        EXPECT_EQ(menu[2].id, static_cast<std::uint32_t>(kTrayOpenSettings));
        EXPECT_EQ(menu[5].text, u"트레이 아이콘 닫기");
    }
}

TEST(TrayModel, MutexNames) {
    EXPECT_EQ(trayMutexName(false, 42), u"Local\\ZorvaneHostTray");
    EXPECT_EQ(trayMutexName(true, 4242), u"Local\\ZorvaneHostTray.QA.4242");
}

// An elevated start only for a settings program that passed the trust test; otherwise the tray
// says the program was not found and nothing is started.
TEST(TrayModel, SettingsProgramStartsElevatedOnlyWhenTrusted) {
    struct Case {
        const char* name;
        bool trusted;
        bool starts;
        ElevatedStart outcome;
    };
    for (const Case& c : {Case{"trusted", true, true, ElevatedStart::kStarted},
                          Case{"replaceable by a user", false, true, ElevatedStart::kUntrusted},
                          Case{"declined", true, false, ElevatedStart::kFailed}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> started;
        std::u16string checked;
        ElevatedStartAccess access;
#ifdef _WIN32
        access.executablePath = [] { return std::u16string(u"C:\\Program Files\\Zorvane\\Host\\1.0.0\\bin\\ZorvaneHost.exe"); };
        const std::u16string expected = u"C:\\Program Files\\Zorvane\\Host\\1.0.0\\bin\\ZorvaneHostSettings.exe";
#else
        access.executablePath = [] { return std::u16string(u"/pf/Zorvane/Host/1.0.0/bin/ZorvaneHost"); };
        const std::u16string expected = u"/pf/Zorvane/Host/1.0.0/bin/ZorvaneHostSettings.exe";
#endif
        access.trusted = [&](const std::u16string& path) {
            checked = path;
            return c.trusted;
        };
        access.start = [&](const std::u16string& path, const std::u16string& parameters) {
            started.push_back(path + u" " + parameters);
            return c.starts;
        };
        EXPECT_EQ(startSettingsProgramElevated(access), c.outcome);
        EXPECT_EQ(checked, expected);
        EXPECT_EQ(started.size(), c.trusted ? 1u : 0u);
        if (c.trusted) {
            EXPECT_EQ(started[0], expected + u" --host-settings");
        }
    }
    EXPECT_EQ(trayOpenMessage(TrayOpen::kUntrusted), kTraySettingsNotFound);
    EXPECT_EQ(trayOpenMessage(TrayOpen::kDeclined), u"");
}

}  // namespace
}  // namespace host
