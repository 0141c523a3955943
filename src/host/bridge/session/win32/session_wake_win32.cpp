#include <windows.h>

#include <stdexcept>

#include "foundation/platform/win32/handles.h"
#include "host/bridge/session/session_wake.h"

namespace host {
namespace {

class Win32SessionWake final : public SessionWakeEvent {
public:
    Win32SessionWake() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        if (!event_) throw std::runtime_error("Cannot create the session wake event");
    }
    WaitableHandle handle() const override { return reinterpret_cast<WaitableHandle>(event_.get()); }
    void signal() override { SetEvent(event_.get()); }
    // The satisfied wait has reset the event already.
    void take() override {}

private:
    WinHandle event_;
};

}  // namespace

std::shared_ptr<SessionWakeEvent> createSessionWakeEvent() { return std::make_shared<Win32SessionWake>(); }

}  // namespace host
