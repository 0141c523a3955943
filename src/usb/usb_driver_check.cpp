#include "usb/usb_driver_check.h"

#include "usb/usb_driver.h"

namespace host {

void usbDriverCheckThread() { usb::checkUsbDriverAtStart(); }

}  // namespace host
