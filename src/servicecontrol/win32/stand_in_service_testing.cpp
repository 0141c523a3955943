#include "servicecontrol/win32/stand_in_service_testing.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "servicecontrol/service_control.h"

namespace host::testing {

bool runStandInService(const std::u16string& serviceName, const std::function<void(std::uint32_t)>& control,
                       const std::function<void()>& running, std::uint32_t& error) {
    const ServiceHostAccess host = platformServiceHostAccess();
    std::atomic<bool> stop{false};
    return host.runDispatcher(serviceName, [&](const std::u16string& name) {
        std::uint32_t e = 0;
        ServiceStatusHandle status;
        status = host.registerHandler(name, [&](const ServiceControlEvent& event) -> std::uint32_t {
            if (event.control == kServiceControlStop) {
                ServiceStatusProcess pending;
                pending.currentState = kServiceStopPending;
                pending.waitHint = 5000;
                std::uint32_t ignored = 0;
                host.setStatus(status, pending, ignored);
                stop = true;
                return 0;
            }
            if (event.control >= 128) {
                if (control) control(event.control);
                return 0;
            }
            return event.control == kServiceControlInterrogate ? 0 : ERROR_CALL_NOT_IMPLEMENTED;
        }, e);
        if (running) running();
        ServiceStatusProcess up;
        up.currentState = kServiceRunning;
        up.controlsAccepted = kServiceAcceptStop;
        host.setStatus(status, up, e);
        for (int i = 0; i < 1200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ServiceStatusProcess stopped;
        stopped.currentState = kServiceStopped;
        host.setStatus(status, stopped, e);
    }, error);
}

}  // namespace host::testing
