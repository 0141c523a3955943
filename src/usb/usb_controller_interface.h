// The controller's device interface: finding it, restricting it to SYSTEM and Administrators and
// proving an ordinary user cannot open it, its four requests (plug-in, plug-out, imported ports,
// reset) with their fixed records, and the probe that tells whether a redirected device appeared
// on this machine. Every operation opens and closes its own handle and reports failure by its
// result; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb_session_core.h"
#include "usb/usb_system.h"

namespace host::usb {

inline constexpr char16_t kControllerInterfaceClass[] = u"{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}";
inline constexpr char16_t kControllerSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

inline constexpr std::uint32_t kIoctlPlugin = 0x22E000;
inline constexpr std::uint32_t kIoctlPlugout = 0x22E004;
inline constexpr std::uint32_t kIoctlImportedPorts = 0x22E008;
inline constexpr std::uint32_t kIoctlReset = 0x22E014;

inline constexpr std::size_t kPluginRecordBytes = 1100;
inline constexpr std::size_t kImportedPortEntryBytes = 1108;
inline constexpr std::size_t kResetRecordBytes = 1104;

// The plug-in record as it lies in the request buffer (little-endian).
#pragma pack(push, 1)
struct PluginRecordWire {
    std::uint32_t size;     // 1100
    std::int32_t port;      // 0 in the request; the assigned port in the answer
    char busId[32];
    char service[32];       // the TCP port as decimal text
    char host[1025];
    std::uint8_t zero[3];
};
#pragma pack(pop)
static_assert(sizeof(PluginRecordWire) == kPluginRecordBytes);
static_assert(offsetof(PluginRecordWire, busId) == 8 && offsetof(PluginRecordWire, service) == 40 &&
              offsetof(PluginRecordWire, host) == 72 && offsetof(PluginRecordWire, zero) == 1097);

// The request record, or nothing when a text does not fit (bus id of 32 bytes or more, a port
// text over 31 bytes, a host of 1025 bytes or more).
std::optional<std::vector<std::uint8_t>> pluginRecord(const std::string& host, std::uint16_t port,
                                                      const std::string& busId);
struct PluginRequest {
    std::string host;
    std::string service;
    std::string busId;
};
// Reads a request record (the simulated controller's side); nothing when malformed.
std::optional<PluginRequest> parsePluginRecord(const std::vector<std::uint8_t>& record);

// The single present interface of the class, else empty.
std::u16string usbControllerInterfacePath(const UsbSystemAccess& system);
bool protectUsbController(const UsbSystemAccess& system);
bool isUsbControllerProtected(const UsbSystemAccess& system);
int pluginUsbDevice(const UsbSystemAccess& system, const std::string& host, std::uint16_t port,
                    const std::string& busId);
bool plugoutUsbDevice(const UsbSystemAccess& system, int port);
void resetUsbController(const UsbSystemAccess& system);
std::vector<int> importedUsbPorts(const UsbSystemAccess& system);
int detachImportedUsbDevices(const UsbSystemAccess& system);
UsbVmState usbDeviceState(const UsbSystemAccess& system, std::uint16_t vendorId, std::uint16_t productId);

}  // namespace host::usb
