// libFuzzer target for what a client says about a USB device: the descriptor text's decoding,
// the descriptor parse and the class policy. Besides crashes it checks that a valid parse keeps
// its configurations inside the raw bytes and that the canonical decoder accepts only texts that
// re-encode to themselves.
// Fuzz sources: usb_descriptors.cpp text.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "foundation/text/text.h"
#include "usb/usb_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const host::usb::UsbDescriptors d = host::usb::parseUsbDescriptors(bytes);
    if (d.valid) {
        for (const auto& c : d.configurations)
            if (c.offset + c.length > d.raw.size() || c.interfaces.empty()) std::abort();
        host::usb::classifyUsbDevice(d);
    }
    std::vector<std::uint8_t> decoded;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (host::usb::decodeDescriptorText(text, decoded) && host::encodeBase64(decoded) != text) std::abort();
    return 0;
}
