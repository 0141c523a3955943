// libFuzzer target for the two binary formats the USB redirection reads from outside: usb-v1
// frames from the client and USB/IP command headers from the controller. Checks that a decoded
// frame encodes back to the same bytes.
// Fuzz sources: usb_frame.cpp usbip_protocol.cpp host_route.cpp text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>

#include "usb/usb_frame.h"
#include "usb/usbip_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto frame = host::usb::decodeUsbFrame(bytes)) {
        const auto again = host::usb::encodeUsbFrame(*frame);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    }
    if (size >= host::usb::kUsbIpCommandBytes) {
        host::usb::Urb urb;
        if (host::usb::parseUsbIpCommand(data, urb) && (urb.direction > 1 || (urb.command != 1 && urb.command != 2)))
            std::abort();
    }
    return 0;
}
