#include "usb/usb_driver_check.h"

namespace host {

void usbDriverCheckThread() {}

}  // namespace host
