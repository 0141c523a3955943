#include <windows.h>

#include "broker/status/broker_status_pipe.h"
#include "ui/native_reset_client.h"

namespace host {

bool ownSessionIsRemote() { return GetSystemMetrics(SM_REMOTESESSION) != 0; }

std::u16string serviceProcessImagePath(std::uint32_t processId) {
    const BrokerStatusPipeAccess processes = platformBrokerStatusPipeAccess();
    const BrokerStatusPipeAccess::Process process = processes.openProcess(processId);
    return process ? processes.processImagePath(process) : std::u16string();
}

}  // namespace host
