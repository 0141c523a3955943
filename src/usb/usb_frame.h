// One binary message of the usb-v1 channel: a 24-byte little-endian header and a payload, the
// same layout in both directions between the host and the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace host::usb {

inline constexpr std::size_t kUsbFrameHeaderBytes = 24;
inline constexpr std::size_t kUsbFramePayloadMax = 262144;

enum UsbFrameKind : std::uint8_t {
    kFrameSubmit = 1,        // host to client
    kFrameReturn = 2,        // client to host
    kFrameUnlink = 3,        // host to client
    kFrameUnlinkResult = 4,  // client to host
};

// The header as it lies on the wire (no padding; every field at its documented offset).
#pragma pack(push, 1)
struct UsbFrameWireHeader {
    std::uint8_t kind;
    std::uint8_t device;
    std::uint8_t endpoint;      // bit 7 set for IN
    std::uint8_t transferType;  // 0 control, 2 bulk, 3 interrupt
    std::uint32_t id;
    std::uint32_t length;
    std::int32_t status;
    std::uint8_t setup[8];
};
#pragma pack(pop)
static_assert(sizeof(UsbFrameWireHeader) == kUsbFrameHeaderBytes);
static_assert(offsetof(UsbFrameWireHeader, id) == 4 && offsetof(UsbFrameWireHeader, length) == 8 &&
              offsetof(UsbFrameWireHeader, status) == 12 && offsetof(UsbFrameWireHeader, setup) == 16);

struct Frame {
    std::uint8_t kind = 0;
    std::uint8_t device = 0;
    std::uint8_t endpoint = 0;
    std::uint8_t transferType = 0;
    std::uint32_t id = 0;
    std::uint32_t length = 0;  // requested or carried (submit), actual (return), target id (unlink)
    std::int32_t status = 0;
    std::uint8_t setup[8] = {};
    std::vector<std::uint8_t> payload;
};

// Header (little-endian) then the payload.
std::vector<std::uint8_t> encodeUsbFrame(const Frame& frame);
// Nothing for fewer than 24 bytes; the payload is everything after the header.
std::optional<Frame> decodeUsbFrame(std::span<const std::uint8_t> bytes);
// The header alone (payload left empty): the payload is bytes.subspan(kUsbFrameHeaderBytes).
std::optional<Frame> decodeUsbFrameHeader(std::span<const std::uint8_t> bytes);

}  // namespace host::usb
