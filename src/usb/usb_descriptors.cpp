/*
 * Turns a client's base64 descriptor text into bytes, parses them into configurations, interfaces
 * and endpoints, and decides from the classes found whether the device may be redirected. The
 * steps pass plain values along: decodeDescriptorText fills a byte vector, parseUsbDescriptors
 * walks it, and classifyUsbDevice names the grants that isGranted compares with the result of
 * parseUsbGrant. The classification does not look at valid, so callers must test it first.
 */
#include "usb/usb_descriptors.h"

#include <cmath>

#include "foundation/text/text.h"

namespace host::usb {

Grant parseUsbGrant(const Json& sessionStart) {
    const Json& grant = jsonMember(&sessionStart, "usbGrant");
    const auto flag = [&](std::string_view name) {
        const Json& value = jsonMember(&grant, name);
        // std::get throws on another alternative, so the isBool test has to come first.
        return value.isBool() && std::get<bool>(value);
    };
    // The values reach Grant by position and are all bool, so reordering its fields would swap
    // grants without a compile error.
    return Grant{flag("drives"), flag("printers"), flag("smartCards"), flag("serialPorts")};
}

// Looks at neededGrants alone: an empty set passes, even in a denied decision, so allowed has to
// be tested separately. The names must match those classifyUsbDevice inserts.
bool UsbClassDecision::isGranted(const Grant& grant) const {
    for (const std::string& need : neededGrants) {
        if (need == "drives" && !grant.drives) return false;
        if (need == "printers" && !grant.printers) return false;
        if (need == "smartCards" && !grant.smartCards) return false;
        if (need == "serialPorts" && !grant.serialPorts) return false;
    }
    return true;
}

bool decodeDescriptorText(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    if (text.size() < 4 || text.size() > kMaxDescriptorText) return false;
    // The length of the text fixes the byte count of its one canonical spelling.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    // Four characters or more give at least 3 bytes, so taking off up to 2 cannot wrap. The
    // longest text gives 5464 / 4 * 3 = 4098, which fits the byte limit only with two padding
    // characters.
    const std::size_t bytes = text.size() / 4 * 3 - padding;
    if (bytes > kMaxDescriptorBytes) return false;
    auto decoded = decodeExactBase64(text, bytes);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
}

namespace {

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

bool parseConfiguration(const std::vector<std::uint8_t>& b, std::size_t at, UsbConfiguration& out) {
    // The caller keeps at within the size, so the subtraction cannot wrap; this test stands first
    // because it guards the reads after it.
    if (b.size() - at < 9 || b[at] != 9 || b[at + 1] != 2) return false;
    const std::size_t total = le16(b, at + 2);
    if (total < 9 || total > b.size() - at) return false;
    if (b[at + 4] == 0 || b[at + 5] == 0) return false;  // bNumInterfaces, bConfigurationValue
    out.value = b[at + 5];
    out.offset = at;
    out.length = total;
    const std::size_t end = at + total;
    std::size_t p = at + 9;
    while (p < end) {
        if (end - p < 2) return false;
        const std::size_t length = b[p];
        const std::uint8_t type = b[p + 1];
        // A length of 0 would keep the loop in place for good, and one past end would read into
        // the next configuration.
        if (length < 2 || length > end - p) return false;
        if (type == 4) {
            if (length != 9) return false;
            UsbInterface itf;
            itf.number = b[p + 2];
            itf.alternateSetting = b[p + 3];
            itf.numEndpoints = b[p + 4];
            itf.interfaceClass = b[p + 5];
            itf.interfaceSubClass = b[p + 6];
            itf.interfaceProtocol = b[p + 7];
            out.interfaces.push_back(itf);
        } else if (type == 5) {
            if (out.interfaces.empty() || (length != 7 && length != 9)) return false;
            // An endpoint belongs to the interface descriptor last seen. The low two bits are the
            // transfer type: 0x0D & 3 gives 1, isochronous.
            out.interfaces.back().endpoints.push_back(
                UsbEndpoint{b[p + 2], static_cast<std::uint8_t>(b[p + 3] & 3), le16(b, p + 4)});
        }
        p += length;
    }
    if (out.interfaces.empty()) return false;
    // Endpoints follow their interface, so the announced counts can be compared only after the
    // walk.
    for (const UsbInterface& itf : out.interfaces) {
        if (itf.endpoints.size() != itf.numEndpoints) return false;
    }
    return true;
}

}  // namespace

UsbDescriptors parseUsbDescriptors(const std::vector<std::uint8_t>& bytes) {
    UsbDescriptors d;
    // The minimum is the 18-byte device descriptor plus one 9-byte configuration header.
    if (bytes.size() < 27 || bytes.size() > kMaxDescriptorBytes) return d;
    if (bytes[0] != 18 || bytes[1] != 1) return d;
    const std::uint8_t count = bytes[17];
    const std::uint8_t packet0 = bytes[7];
    if (count < 1 || count > 4) return d;
    if (packet0 != 8 && packet0 != 16 && packet0 != 32 && packet0 != 64) return d;
    d.deviceClass = bytes[4];
    d.deviceSubClass = bytes[5];
    d.deviceProtocol = bytes[6];
    d.maxPacketSize0 = packet0;
    d.idVendor = le16(bytes, 8);
    d.idProduct = le16(bytes, 10);
    d.bcdDevice = le16(bytes, 12);
    std::size_t at = 18;
    for (std::uint8_t i = 0; i < count; ++i) {
        UsbConfiguration configuration;
        // A fresh value keeps the fields already filled in d from leaving with a failed parse.
        if (!parseConfiguration(bytes, at, configuration)) return UsbDescriptors{};
        at += configuration.length;
        d.configurations.push_back(std::move(configuration));
    }
    if (at != bytes.size()) return UsbDescriptors{};
    d.raw = bytes;
    d.valid = true;
    return d;
}

UsbClassDecision classifyUsbDevice(const UsbDescriptors& descriptors) {
    UsbClassDecision decision;
    // Earlier interfaces may already have added classes and grants, so a refusal empties both
    // sets.
    const auto deny = [&](const char* reason) {
        decision.allowed = false;
        decision.reason = reason;
        decision.neededGrants.clear();
        decision.interfaceClasses.clear();
        return decision;
    };
    const std::uint8_t deviceClass = descriptors.deviceClass;
    if (deviceClass == 1 || deviceClass == 14) return deny("usb_isochronous_denied");
    if (deviceClass == 9 || deviceClass == 224) return deny("usb_class_denied");
    for (const UsbConfiguration& configuration : descriptors.configurations) {
        for (const UsbInterface& itf : configuration.interfaces) {
            decision.interfaceClasses.insert(itf.interfaceClass);
            // Alternate settings are entries of their own, so one isochronous endpoint in any of
            // them refuses the whole device.
            for (const UsbEndpoint& endpoint : itf.endpoints) {
                if (endpoint.transferType == 1) return deny("usb_isochronous_denied");
            }
            switch (itf.interfaceClass) {
            case 1:
            case 14:
                return deny("usb_isochronous_denied");
            case 3:
                if (itf.interfaceSubClass == 1) return deny("usb_hid_boot_denied");
                break;
            case 9:
            case 224:
                return deny("usb_class_denied");
            case 2:
            case 10:
                decision.neededGrants.insert("serialPorts");
                break;
            case 7:
                decision.neededGrants.insert("printers");
                break;
            case 8:
                decision.neededGrants.insert("drives");
                break;
            case 11:
                decision.neededGrants.insert("smartCards");
                break;
            default:
                break;
            }
        }
    }
    decision.allowed = true;
    return decision;
}

bool isIntegerInRange(double value, double min, double max) {
    // Infinity equals its own floor, so isfinite is what rejects it when max is infinite too.
    return std::isfinite(value) && std::floor(value) == value && value >= min && value <= max;
}

}  // namespace host::usb
