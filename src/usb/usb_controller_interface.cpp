#include "usb/usb_controller_interface.h"

#include <cstdio>
#include <cstring>

#include "foundation/text/text.h"
#include "usb/usb_controller.h"

namespace host::usb {
namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}

std::optional<std::string> fieldText(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
    const auto* begin = reinterpret_cast<const char*>(b.data() + at);
    const void* end = std::memchr(begin, 0, width);
    if (end == nullptr) return std::nullopt;
    return std::string(begin, static_cast<const char*>(end));
}

std::uint32_t request(const UsbSystemAccess& system, std::uint32_t code, const std::vector<std::uint8_t>& input,
                      std::size_t outputSize, std::vector<std::uint8_t>& output) {
    const std::u16string path = usbControllerInterfacePath(system);
    if (path.empty()) return 2;  // ERROR_FILE_NOT_FOUND
    return system.deviceIoControl(path, code, input, outputSize, output);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> pluginRecord(const std::string& host, std::uint16_t port,
                                                      const std::string& busId) {
    const std::string service = std::to_string(port);
    if (busId.size() >= 32 || service.size() >= 32 || host.size() >= 1025) return std::nullopt;
    std::vector<std::uint8_t> record(kPluginRecordBytes, 0);
    put32(record, 0, static_cast<std::uint32_t>(kPluginRecordBytes));
    std::memcpy(&record[offsetof(PluginRecordWire, busId)], busId.data(), busId.size());
    std::memcpy(&record[offsetof(PluginRecordWire, service)], service.data(), service.size());
    std::memcpy(&record[offsetof(PluginRecordWire, host)], host.data(), host.size());
    return record;
}

std::optional<PluginRequest> parsePluginRecord(const std::vector<std::uint8_t>& record) {
    if (record.size() != kPluginRecordBytes || get32(record, 0) != kPluginRecordBytes) return std::nullopt;
    auto busId = fieldText(record, offsetof(PluginRecordWire, busId), 32);
    auto service = fieldText(record, offsetof(PluginRecordWire, service), 32);
    auto host = fieldText(record, offsetof(PluginRecordWire, host), 1025);
    if (!busId || !service || !host || busId->empty() || service->empty() || host->empty()) return std::nullopt;
    return PluginRequest{*host, *service, *busId};
}

std::u16string usbControllerInterfacePath(const UsbSystemAccess& system) {
    try {
        const auto list = system.presentInterfaces(kControllerInterfaceClass);
        if (!list || list->size() != 1) return {};
        return list->front();
    } catch (...) {
        return {};
    }
}

bool protectUsbController(const UsbSystemAccess& system) {
    try {
        const auto nodes = findUsbIpUdeDevices(system);
        if (!nodes || nodes->size() != 1) return false;
        if (!system.setNodeSecurity(nodes->front(), kControllerSddl)) return false;
        const std::u16string path = usbControllerInterfacePath(system);
        return !path.empty() && system.protectInterface(path, kControllerSddl);
    } catch (...) {
        return false;
    }
}

bool isUsbControllerProtected(const UsbSystemAccess& system) {
    try {
        const std::u16string path = usbControllerInterfacePath(system);
        if (path.empty() || system.openReadWrite(path) != 0) return false;
        const auto error = system.restrictedOpenError(kControllerInterfaceClass);
        return error && *error == kErrorAccessDenied;
    } catch (...) {
        return false;
    }
}

int pluginUsbDevice(const UsbSystemAccess& system, const std::string& host, std::uint16_t port,
                    const std::string& busId) {
    try {
        const std::u16string path = usbControllerInterfacePath(system);
        if (path.empty()) return 0;
        const auto record = pluginRecord(host, port, busId);
        if (!record) return 0;
        std::vector<std::uint8_t> output;
        if (system.deviceIoControl(path, kIoctlPlugin, *record, 8, output) != 0 || output.size() != 8) return 0;
        const auto assigned = static_cast<std::int32_t>(get32(output, 4));
        return assigned > 0 ? assigned : 0;
    } catch (...) {
        return 0;
    }
}

bool plugoutUsbDevice(const UsbSystemAccess& system, int port) {
    try {
        std::vector<std::uint8_t> input(8, 0), output;
        put32(input, 0, 8);
        put32(input, 4, static_cast<std::uint32_t>(port));
        return request(system, kIoctlPlugout, input, 0, output) == 0;
    } catch (...) {
        return false;
    }
}

void resetUsbController(const UsbSystemAccess& system) {
    try {
        std::vector<std::uint8_t> input(kResetRecordBytes, 0), output;
        put32(input, 0, static_cast<std::uint32_t>(kResetRecordBytes));
        request(system, kIoctlReset, input, kResetRecordBytes, output);
    } catch (...) {
    }
}

std::vector<int> importedUsbPorts(const UsbSystemAccess& system) {
    try {
        const std::u16string path = usbControllerInterfacePath(system);
        if (path.empty()) return {};
        std::vector<std::uint8_t> input(4, 0);
        put32(input, 0, 4 + kImportedPortEntryBytes);
        for (std::size_t n = 4; n <= 128; n *= 2) {
            std::vector<std::uint8_t> output;
            const std::uint32_t error =
                system.deviceIoControl(path, kIoctlImportedPorts, input, 4 + n * kImportedPortEntryBytes, output);
            if (error == kErrorInsufficientBuffer) continue;
            if (error != 0) return {};
            if (output.size() < 4 || (output.size() - 4) % kImportedPortEntryBytes != 0) return {};
            std::vector<int> ports;
            for (std::size_t at = 4; at < output.size(); at += kImportedPortEntryBytes) {
                const auto port = static_cast<std::int32_t>(get32(output, at));
                if (port > 0) ports.push_back(port);
            }
            return ports;
        }
        return {};
    } catch (...) {
        return {};
    }
}

int detachImportedUsbDevices(const UsbSystemAccess& system) {
    const std::vector<int> ports = importedUsbPorts(system);
    for (int port : ports) plugoutUsbDevice(system, port);
    return static_cast<int>(ports.size());
}

UsbVmState usbDeviceState(const UsbSystemAccess& system, std::uint16_t vendorId, std::uint16_t productId) {
    try {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", vendorId, productId);
        const std::u16string wanted = toWide(prefix);
        const auto ids = system.presentUsbDeviceIds();
        if (!ids) return {};
        UsbVmState result;
        for (const std::u16string& id : *ids) {
            if (id.size() < wanted.size() || !equalsIgnoringAsciiCase(std::u16string_view(id).substr(0, wanted.size()), wanted))
                continue;
            const NodeStatus status = system.deviceStatus(id);
            if (!status.located) continue;
            if (status.started && status.problem == 0) return UsbVmState{2, 0};
            result = UsbVmState{1, status.problem};
        }
        return result;
    } catch (...) {
        return {};
    }
}

}  // namespace host::usb
