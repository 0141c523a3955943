#include "usb/usbip_protocol.h"

#include <cstring>

#include "foundation/text/text.h"

namespace host::usb {
namespace {

void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::uint8_t> usbipDeviceRecord(const UsbIpDeviceDescription& d) {
    std::vector<std::uint8_t> out;
    out.reserve(kUsbIpDeviceRecordBytes);
    appendFixedWidthText(out, d.path, 256);
    appendFixedWidthText(out, d.busId, kUsbIpBusIdBytes);
    putBe32(out, d.busNumber);
    putBe32(out, d.deviceNumber);
    putBe32(out, d.speed);
    putBe16(out, d.idVendor);
    putBe16(out, d.idProduct);
    putBe16(out, d.bcdDevice);
    for (std::uint8_t b : {d.deviceClass, d.deviceSubClass, d.deviceProtocol, d.configurationValue,
                           d.numConfigurations, d.numInterfaces})
        out.push_back(b);
    return out;
}

std::vector<std::uint8_t> usbipOpHeader(std::uint16_t code, std::uint32_t status) {
    std::vector<std::uint8_t> out;
    putBe16(out, kUsbIpVersion);
    putBe16(out, code);
    putBe32(out, status);
    return out;
}

bool parseUsbIpCommand(const std::uint8_t* header, Urb& out) {
    const UsbIpCommand c = host::parseUsbIpCommand(header, kUsbIpCommandBytes);
    if (!c.valid) return false;
    out.command = c.command;
    out.seqnum = c.seqnum;
    out.devid = c.devid;
    out.direction = c.direction;
    out.ep = c.ep;
    out.transferFlags = c.transferFlags;
    out.transferBufferLength = static_cast<std::int32_t>(c.transferBufferLength);
    out.startFrame = static_cast<std::int32_t>(c.startFrame);
    out.numberOfPackets = static_cast<std::int32_t>(c.numberOfPackets);
    out.interval = static_cast<std::int32_t>(c.interval);
    std::memcpy(out.setup, c.setup, 8);
    out.unlinkSeqnum = c.unlinkSeqnum;
    out.data.clear();
    return true;
}

void usbipRetSubmitHeader(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                          std::uint32_t ep, std::int32_t status, std::uint32_t actualLength) {
    std::size_t at = 0;
    for (std::uint32_t v : {kRetSubmit, seqnum, devid, direction, ep, static_cast<std::uint32_t>(status), actualLength,
                            0u, 0xFFFFFFFFu, 0u}) {
        for (int shift = 24; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(v >> shift);
    }
    std::memset(out + at, 0, kUsbIpCommandBytes - at);
}

std::vector<std::uint8_t> usbipRetSubmit(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                                         std::uint32_t ep, std::int32_t status, const std::vector<std::uint8_t>& data,
                                         std::uint32_t actualLength) {
    std::vector<std::uint8_t> out(kUsbIpCommandBytes + data.size());
    usbipRetSubmitHeader(out.data(), seqnum, devid, direction, ep, status, actualLength);
    if (!data.empty()) std::memcpy(out.data() + kUsbIpCommandBytes, data.data(), data.size());
    return out;
}

std::vector<std::uint8_t> usbipRetUnlink(std::uint32_t seqnum, std::uint32_t devid, std::int32_t status) {
    std::vector<std::uint8_t> out;
    out.reserve(kUsbIpCommandBytes);
    for (std::uint32_t v : {kRetUnlink, seqnum, devid, 0u, 0u, static_cast<std::uint32_t>(status)}) putBe32(out, v);
    out.insert(out.end(), 24, 0);
    return out;
}

SetupPacket readSetup(const std::uint8_t* s) {
    return SetupPacket{s[0], s[1], static_cast<std::uint16_t>(s[2] | (s[3] << 8)),
                       static_cast<std::uint16_t>(s[4] | (s[5] << 8)), static_cast<std::uint16_t>(s[6] | (s[7] << 8))};
}

}  // namespace host::usb
