// What the host checks of a client's USB device before it may attach: the descriptor text of
// "usb.attach" decoded strictly, the descriptors parsed with strict layout rules, and the class
// policy (classes never redirected, and classes that need a grant of the session). Nothing here
// throws; failures are results.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/json.h"

namespace host::usb {

// What the session start grants ("usbGrant"): device classes beyond the always-allowed ones.
struct Grant {
    bool drives = false;
    bool printers = false;
    bool smartCards = false;
    bool serialPorts = false;
};

// The "usbGrant" object of a session start; a member counts only when it is the JSON true.
Grant parseUsbGrant(const Json& sessionStart);

inline constexpr std::size_t kMaxDescriptorBytes = 4096;
inline constexpr std::size_t kMaxDescriptorText = 5464;  // base64 of 4096 bytes

struct UsbEndpoint {
    std::uint8_t address = 0;       // bEndpointAddress
    std::uint8_t transferType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t maxPacketSize = 0;
};

struct UsbInterface {
    std::uint8_t number = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t numEndpoints = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::vector<UsbEndpoint> endpoints;
};

struct UsbConfiguration {
    std::uint8_t value = 0;  // bConfigurationValue
    std::vector<UsbInterface> interfaces;  // one per interface descriptor, alternates included
    std::size_t offset = 0;  // of its descriptor set in the raw bytes
    std::size_t length = 0;  // wTotalLength
};

struct UsbDescriptors {
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t maxPacketSize0 = 0;
    std::vector<UsbConfiguration> configurations;
    std::vector<std::uint8_t> raw;
    bool valid = false;
};

struct UsbClassDecision {
    bool allowed = false;
    std::string reason;  // empty when allowed
    std::set<std::string> neededGrants;  // "drives", "printers", "smartCards", "serialPorts"
    std::set<std::uint8_t> interfaceClasses;  // emptied when denied

    // True when every needed grant is given.
    bool isGranted(const Grant& grant) const;
};

// The descriptor text: canonical base64 (1 to 5464 characters, decoding to 1 to 4096 bytes, and
// equal to the re-encoding of what it decodes to). False with `out` empty otherwise.
bool decodeDescriptorText(std::string_view text, std::vector<std::uint8_t>& out);

// The device descriptor followed by every configuration's whole descriptor set, nothing after
// the last one. `valid` is false on any layout violation.
UsbDescriptors parseUsbDescriptors(const std::vector<std::uint8_t>& bytes);

UsbClassDecision classifyUsbDevice(const UsbDescriptors& descriptors);

// Finite, whole and within [min, max].
bool isIntegerInRange(double value, double min, double max);

}  // namespace host::usb
