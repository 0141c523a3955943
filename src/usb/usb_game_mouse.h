// The game mouse: a virtual relative mouse the client can attach over usb-v1. Its descriptors
// are built into the host; a device whose descriptors equal them byte for byte is served by the
// host itself (control requests from these descriptors, interrupt reads from reports fetched
// from the client ahead of time). The serving itself is part of the session core.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "usb/usbip_protocol.h"

namespace host::usb {

inline constexpr std::size_t kMouseReportBytes = 7;

// 18 bytes.
const std::vector<std::uint8_t>& gameMouseDeviceDescriptor();
// 34 bytes: configuration, interface, HID and endpoint descriptors.
const std::vector<std::uint8_t>& gameMouseConfiguration();
// The device descriptor followed by the configuration set: 52 bytes.
const std::vector<std::uint8_t>& gameMouseDescriptorBlob();
// 79 bytes: buttons 1-5, X and Y (16-bit relative), wheel, AC Pan.
const std::vector<std::uint8_t>& relativeMouseReportDescriptor();

// The last report's button byte and six zero bytes.
std::vector<std::uint8_t> gameMouseInputReport(std::span<const std::uint8_t> lastReport);

struct ControlAnswer {
    std::int32_t status = 0;  // 0, or -32 for a stall
    std::vector<std::uint8_t> data;
};

// The answer to one control request of the game mouse, data cut to wLength.
ControlAnswer gameMouseControlAnswer(const std::uint8_t* setup, std::span<const std::uint8_t> lastReport);

}  // namespace host::usb
