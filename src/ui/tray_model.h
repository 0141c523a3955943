// What the tray shows and decides, apart from the notification area itself: the tooltip, the
// menu, and how opening the settings program ends. The Win32 tray (win32/tray_win32.cpp) draws
// these; tests check them natively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "servicecontrol/service_control.h"

namespace host {

inline constexpr char16_t kTrayMutexName[] = u"Local\\ZorvaneHostTray";
inline constexpr char16_t kTraySelfTestMutexPrefix[] = u"Local\\ZorvaneHostTray.QA.";
inline constexpr char16_t kTrayWindowClass[] = u"ZorvaneHostTray025";
inline constexpr std::uint32_t kTrayCallbackMessage = 0x800B;  // WM_APP + 11
inline constexpr std::uint32_t kTrayTimerMs = 10000;
inline constexpr std::uint32_t kTraySelfTestTimerMs = 250;
inline constexpr std::size_t kTrayTooltipUnits = 127;  // NOTIFYICONDATAW::szTip less its terminator

inline constexpr char16_t kTrayCloseText[] =
    u"트레이 아이콘만 닫습니다.\n호스트 서비스와 원격 연결은 계속 실행됩니다.\n다음 Windows 로그인 시 아이콘이 다시 표시됩니다.";
inline constexpr char16_t kTrayCloseCaption[] = u"트레이 아이콘 닫기";
inline constexpr char16_t kTraySettingsNotFound[] = u"설정 프로그램을 찾지 못했습니다. 설치 파일로 호스트를 다시 설치하세요.";
inline constexpr char16_t kTraySettingsFailed[] = u"설정 프로그램을 관리자 권한으로 열지 못했습니다. 다시 시도해주세요.";

// The mutex of a tray: one per session, or one per process for a self-test.
std::u16string trayMutexName(bool selfTest, std::uint32_t processId);

// "Zorvane Host · " and the service's state text, cut to 127 UTF-16 units.
std::u16string trayTooltip(const ServiceQueryResult& service);

struct TrayMenuItem {
    std::uint32_t id = 0;  // 0 for the state line and separators
    std::u16string text;   // empty for a separator
    bool grayed = false;
};
enum TrayCommand : std::uint32_t { kTrayOpenSettings = 1, kTrayRefresh = 2, kTrayClose = 3 };
std::vector<TrayMenuItem> trayMenu(const ServiceQueryResult& service);

// How opening the settings program ended, and the box it shows (empty: none).
enum class TrayOpen { kStarted, kUntrusted, kDeclined, kFailed };
std::u16string trayOpenMessage(TrayOpen outcome);

}  // namespace host
