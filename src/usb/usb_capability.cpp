#include "usb/usb_capability.h"

#include "foundation/time/clocks.h"
#include "usb/usb_redirection_session.h"

namespace host {

std::string usbCapabilityField() {
    return usb::usbCapabilityField(usb::nativeDriverAccess(), steadyMilliseconds());
}

}  // namespace host
