// The server side of USB/IP 1.1.1 as the host speaks it to the virtual host controller: the
// operation headers, the 312-byte device record of an import reply, the parsed command (URB)
// and the RET_SUBMIT / RET_UNLINK replies. Every integer is big-endian on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/host_route.h"

namespace host::usb {

inline constexpr std::uint16_t kUsbIpVersion = 0x0111;
inline constexpr std::uint16_t kOpReqDevlist = 0x8005;
inline constexpr std::uint16_t kOpRepDevlist = 0x0005;
inline constexpr std::uint16_t kOpReqImport = 0x8003;
inline constexpr std::uint16_t kOpRepImport = 0x0003;
inline constexpr std::uint32_t kImportNoSuchDevice = 4;

inline constexpr std::size_t kUsbIpOpHeaderBytes = 8;
inline constexpr std::size_t kUsbIpBusIdBytes = 32;
inline constexpr std::size_t kUsbIpDeviceRecordBytes = 312;
inline constexpr std::size_t kUsbIpImportReplyBytes = kUsbIpOpHeaderBytes + kUsbIpDeviceRecordBytes;  // 320
inline constexpr std::size_t kUsbIpCommandBytes = kUsbIpHeaderSize;  // 48
inline constexpr std::uint32_t kUsbIpMaxOutBytes = 4194304;

inline constexpr std::uint32_t kCmdSubmit = 1;
inline constexpr std::uint32_t kCmdUnlink = 2;
inline constexpr std::uint32_t kRetSubmit = 3;
inline constexpr std::uint32_t kRetUnlink = 4;

// Linux errno values the replies carry, negated.
inline constexpr std::int32_t kStatusStall = -32;     // EPIPE
inline constexpr std::int32_t kStatusOverflow = -75;  // EOVERFLOW
inline constexpr std::int32_t kStatusCancelled = -104;  // ECONNRESET

// The layouts as they lie on the wire, for the offsets (the code writes bytes explicitly).
#pragma pack(push, 1)
struct UsbIpDeviceRecordWire {
    char path[256];
    char busId[32];
    std::uint32_t busNumber;
    std::uint32_t deviceNumber;
    std::uint32_t speed;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t deviceClass;
    std::uint8_t deviceSubClass;
    std::uint8_t deviceProtocol;
    std::uint8_t configurationValue;
    std::uint8_t numConfigurations;
    std::uint8_t numInterfaces;
};
struct UsbIpSubmitWire {
    std::uint32_t command, seqnum, devid, direction, ep;
    std::uint32_t transferFlags;
    std::int32_t transferBufferLength, startFrame, numberOfPackets, interval;
    std::uint8_t setup[8];
};
#pragma pack(pop)
static_assert(sizeof(UsbIpDeviceRecordWire) == kUsbIpDeviceRecordBytes);
static_assert(offsetof(UsbIpDeviceRecordWire, busNumber) == 288 && offsetof(UsbIpDeviceRecordWire, idVendor) == 300 &&
              offsetof(UsbIpDeviceRecordWire, deviceClass) == 306);
static_assert(sizeof(UsbIpSubmitWire) == kUsbIpCommandBytes && offsetof(UsbIpSubmitWire, setup) == 40);

// The fields of an imported device's record.
struct UsbIpDeviceDescription {
    std::string path;
    std::string busId;
    std::uint32_t busNumber = 1;
    std::uint32_t deviceNumber = 0;
    std::uint32_t speed = 0;  // 1 low, 2 full, 3 high
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t deviceClass = 0;
    std::uint8_t deviceSubClass = 0;
    std::uint8_t deviceProtocol = 0;
    std::uint8_t configurationValue = 0;
    std::uint8_t numConfigurations = 0;
    std::uint8_t numInterfaces = 0;
};

// Exactly 312 bytes; texts cut to their width minus one and zero-filled.
std::vector<std::uint8_t> usbipDeviceRecord(const UsbIpDeviceDescription& description);

// version, code, status.
std::vector<std::uint8_t> usbipOpHeader(std::uint16_t code, std::uint32_t status);

// One parsed command and the OUT data that followed it.
struct Urb {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = 0;  // 0 OUT, 1 IN
    std::uint32_t ep = 0;
    std::uint32_t transferFlags = 0;
    std::int32_t transferBufferLength = 0;
    std::int32_t startFrame = 0;
    std::int32_t numberOfPackets = 0;
    std::int32_t interval = 0;
    std::uint8_t setup[8] = {};
    std::uint32_t unlinkSeqnum = 0;
    std::vector<std::uint8_t> data;
};

// A 48-byte header with command 1 or 2 and direction 0 or 1; false otherwise.
bool parseUsbIpCommand(const std::uint8_t* header, Urb& out);

// RET_SUBMIT: the header then the data. The header alone is written into the first 48 bytes of
// `out`, for a reply whose data was gathered behind room left for it.
void usbipRetSubmitHeader(std::uint8_t* out, std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                          std::uint32_t ep, std::int32_t status, std::uint32_t actualLength);
std::vector<std::uint8_t> usbipRetSubmit(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                                         std::uint32_t ep, std::int32_t status, const std::vector<std::uint8_t>& data,
                                         std::uint32_t actualLength);
std::vector<std::uint8_t> usbipRetUnlink(std::uint32_t seqnum, std::uint32_t devid, std::int32_t status);

// The 8 setup bytes of a control request.
struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};
SetupPacket readSetup(const std::uint8_t* setup);

}  // namespace host::usb
