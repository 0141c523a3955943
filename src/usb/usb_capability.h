// The USB redirection's member of the host capabilities.
#pragma once

#include <string>

namespace host {

// ,"usbProtocol":"usb-v1" when the platform is supported and the driver package is present,
// else empty; the answer is reused for 60 seconds.
std::string usbCapabilityField();

}  // namespace host
