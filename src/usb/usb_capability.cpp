#include "usb/usb_capability.h"

namespace host {

// USB redirection is not part of this build.
std::string usbCapabilityField() { return {}; }

}  // namespace host
