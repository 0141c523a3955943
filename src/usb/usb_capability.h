// The USB redirection's member of the host capabilities.
#pragma once

#include <string>

namespace host {

// ,"usbProtocol":"usb-v1" when USB redirection is available, else empty.
std::string usbCapabilityField();

}  // namespace host
