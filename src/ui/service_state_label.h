// The tray's text for the host service's state, as shown to the user.
#pragma once

#include <string>

#include "servicecontrol/service_control.h"

namespace host {

// "서비스 상태 확인 필요" when the query is not known or not answered, "서비스 미설치" when the
// service is not installed, otherwise one text per service state.
std::u16string serviceStateLabel(const ServiceQueryResult& result);

// The label of the host service's current state.
std::u16string serviceStateText();
std::u16string serviceStateText(const ServiceControlAccess& access);

}  // namespace host
