#include "ui/tray_model.h"

#include "ui/service_state_label.h"

namespace host {

std::u16string trayMutexName(bool selfTest, std::uint32_t processId) {
    if (!selfTest) return kTrayMutexName;
    std::u16string name = kTraySelfTestMutexPrefix;
    for (char c : std::to_string(processId)) name += static_cast<char16_t>(c);
    return name;
}

std::u16string trayTooltip(const ServiceQueryResult& service) {
    std::u16string tip = u"Zorvane Host · " + serviceStateLabel(service);
    if (tip.size() > kTrayTooltipUnits) tip.resize(kTrayTooltipUnits);
    return tip;
}

std::vector<TrayMenuItem> trayMenu(const ServiceQueryResult& service) {
    return {
        {0, u"서비스: " + serviceStateLabel(service), true},
        {0, u"", false},
        {kTrayOpenSettings, u"호스트 설정 열기", false},
        {kTrayRefresh, u"상태 새로고침", false},
        {0, u"", false},
        {kTrayClose, u"트레이 아이콘 닫기", false},
    };
}

std::u16string trayOpenMessage(TrayOpen outcome) {
    switch (outcome) {
        case TrayOpen::kUntrusted: return kTraySettingsNotFound;
        case TrayOpen::kFailed: return kTraySettingsFailed;
        case TrayOpen::kStarted:
        case TrayOpen::kDeclined: return u"";
    }
    return u"";
}

}  // namespace host
