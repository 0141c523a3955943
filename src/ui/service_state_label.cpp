#include "ui/service_state_label.h"

namespace host {

std::u16string serviceStateLabel(const ServiceQueryResult& result) {
    if (!result.known || !result.answered) return u"서비스 상태 확인 필요";
    if (!result.installed) return u"서비스 미설치";
    switch (result.state) {
        case kServiceStopped: return u"서비스 중지됨";
        case kServiceStartPending: return u"서비스 시작 중";
        case kServiceStopPending: return u"서비스 중지 중";
        case kServiceRunning: return u"서비스 실행 중";
        case kServiceContinuePending:
        case kServicePausePending: return u"서비스 상태 전환 중";
        case kServicePaused: return u"서비스 일시 중지";
        default: return u"서비스 상태 확인 필요";
    }
}

std::u16string serviceStateText(const ServiceControlAccess& access) {
    return serviceStateLabel(queryServiceRunning(access, hostServiceName(access)));
}

std::u16string serviceStateText() { return serviceStateText(platformServiceControlAccess()); }

}  // namespace host
