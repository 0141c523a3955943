// The USB driver, controller and protection calls on the simulated machine.
//
// machine/devices.json, the device tree (this file is its one reader and writer):
//   {"nodes": [
//      {"instanceId": "ROOT\\USB\\0000", "hardwareIds": ["ROOT\\USBIP_WIN2\\UDE"], "present": true,
//       "started": true, "problem": 0, "infPath": "oem1.inf", "security": "D:P(...)", "phantomOnRemove": false,
//       "interfaces": [{"class": "{B4030C06-DC5F-4FCC-87EB-E5515A0935C0}", "path": "\\\\?\\ROOT#USB#0000#{...}",
//                       "security": "D:P(...)"}],
//       "ports": [1]},
//      {"instanceId": "USB\\VID_1209&PID_0001\\1-1", "present": true, "started": true, "problem": 0}],
//    "driverStore": [{"inf": "oem1.inf", "original": "usbip2_ude.inf", "folder": "driver-store/oem1"}],
//    "install": {"controllerStarts": true, "reboot": false}}
// - "hardwareIds": an array is a multi-string; a plain string stands for a value of another type.
// - "present": false is a phantom node; "started" and "problem" are the device manager's status.
// - ROOT nodes begin "ROOT\\", devices the controller imported begin "USB\\".
// - "interfaces": the present device interfaces; "security" an SDDL text set by the host (empty
//   or missing: ordinary users may open it).
// - "ports": the controller ports of the devices it imported (left behind by a process that ended).
// - "driverStore": installed INF names, their original names and folders below machine/.
// - "install": how the simulated installation behaves (defaults: the controller starts, no reboot);
//   "phantomOnRemove" on a node keeps it as a phantom when it is removed.
// Missing file: an empty tree.
//
// machine/trust.json, the signatures: {"signers": {"<sha256 of a file>": "<signer display name>"}}.
// A catalog file (.cat) here is JSON: {"members": ["<SHA256 of a member file, upper-case hex>"]}.
//
// The simulated controller lives in this process, as the kernel driver lives in the machine: its
// plug-in request decodes the 1100-byte record, connects to the USB/IP server, imports the bus id
// and enumerates the device (GET_DESCRIPTOR device and configuration, SET_CONFIGURATION) as the
// USB stack would, then adds the USB device node, started, or with problem 10 when enumeration
// failed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/text/json.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/platform/linux/simulated_registry.h"
#include "foundation/text/text.h"
#include "usb/usb_controller_interface.h"
#include "usb/usb_driver.h"
#include "usb/usb_system.h"
#include "usb/usbip_protocol.h"
#include "foundation/platform/thread_start.h"

namespace host::usb {
namespace {

constexpr char kDevices[] = "devices.json";
constexpr char kTrust[] = "trust.json";
constexpr std::uint32_t kErrorFileNotFound = 2;

std::string u8(const std::u16string& text) { return toUtf8(text); }

JsonArray& arrayMember(Json& object, const char* name) {
    if (!object.isObject()) object = JsonObject{};
    Json& member = std::get<JsonObject>(object)[name];
    if (!member.isArray()) member = JsonArray{};
    return std::get<JsonArray>(member);
}

bool sameText(const std::string& a, const std::string& b) { return equalsIgnoringAsciiCase(toWide(a), toWide(b)); }

std::string text(const Json& object, const char* name) { return jsonString(&jsonMember(&object, name)); }
bool flag(const Json& object, const char* name, bool fallback) { return jsonBool(&jsonMember(&object, name), fallback); }

Json* findNode(Json& devices, const std::string& id) {
    for (Json& node : arrayMember(devices, "nodes"))
        if (sameText(text(node, "instanceId"), id)) return &node;
    return nullptr;
}

bool isController(const Json& node) {
    const Json& ids = jsonMember(&node, "hardwareIds");
    return ids.isArray() && !std::get<JsonArray>(ids).empty() && std::get<JsonArray>(ids)[0].isString() &&
           sameText(std::get<std::string>(std::get<JsonArray>(ids)[0]), u8(kUdeHardwareId));
}

NodeStatus statusOf(const Json* node) {
    if (node == nullptr || !flag(*node, "present", true)) return {};
    return NodeStatus{true, flag(*node, "started", false),
                      static_cast<std::uint32_t>(jsonNumber(&jsonMember(node, "problem"), 0))};
}

bool grantsOrdinaryUsers(const std::string& sddl) {
    return sddl.empty() || sddl.find(";;;WD)") != std::string::npos || sddl.find(";;;BU)") != std::string::npos ||
           sddl.find(";;;AU)") != std::string::npos;
}

// The interface record with this path on a present controller node.
const Json* findInterface(const Json& devices, const std::string& path, const Json** owner = nullptr) {
    const Json& nodes = jsonMember(&devices, "nodes");
    if (!nodes.isArray()) return nullptr;
    for (const Json& node : std::get<JsonArray>(nodes)) {
        if (!flag(node, "present", true)) continue;
        const Json& interfaces = jsonMember(&node, "interfaces");
        if (!interfaces.isArray()) continue;
        for (const Json& itf : std::get<JsonArray>(interfaces)) {
            if (text(itf, "path") == path) {
                if (owner) *owner = &node;
                return &itf;
            }
        }
    }
    return nullptr;
}

std::optional<std::vector<std::uint8_t>> readSmall(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::vector<std::uint8_t>> out;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= 8388608) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        bool ok = true;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (ok) out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

std::string sha256Of(const std::vector<std::uint8_t>& bytes) {
    UsbSystemAccess none;
    none.readVerifiableFile = [&](const std::u16string&) { return std::optional(bytes); };
    return fileSha256Hex(none, u"");
}

// ---- The simulated controller ----

int connectTo(const std::string& host, const std::string& service) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(service.c_str())));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    timeval wait{15, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return s;
}

bool sendAll(int s, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int s, std::uint8_t* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(s, buffer + done, count - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One control transfer on endpoint 0: the status and the IN data.
std::optional<std::pair<std::int32_t, std::vector<std::uint8_t>>> control(int s, std::uint32_t seqnum, std::uint32_t devid,
                                                                         std::uint8_t requestType, std::uint8_t request,
                                                                         std::uint16_t value, std::uint16_t length) {
    std::vector<std::uint8_t> command;
    const bool in = (requestType & 0x80) != 0;
    for (std::uint32_t v : {kCmdSubmit, seqnum, devid, in ? 1u : 0u, 0u, 0u, std::uint32_t{length}, 0u, 0u, 0u}) {
        for (int i = 3; i >= 0; --i) command.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    for (std::uint8_t b : {requestType, request, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                           std::uint8_t{0}, std::uint8_t{0}, static_cast<std::uint8_t>(length),
                           static_cast<std::uint8_t>(length >> 8)})
        command.push_back(b);
    if (!sendAll(s, command)) return std::nullopt;
    std::uint8_t reply[kUsbIpCommandBytes];
    if (!receiveAll(s, reply, sizeof reply) || be32(reply) != kRetSubmit || be32(reply + 4) != seqnum)
        return std::nullopt;
    const auto status = static_cast<std::int32_t>(be32(reply + 20));
    const std::uint32_t actual = be32(reply + 24);
    std::vector<std::uint8_t> data(in ? actual : 0);
    if (!data.empty() && !receiveAll(s, data.data(), data.size())) return std::nullopt;
    return std::pair{status, data};
}

class SimulatedController {
public:
    static SimulatedController& instance() {
        static SimulatedController controller;
        return controller;
    }

    std::uint32_t plugin(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& output) {
        const auto request = parsePluginRecord(input);
        if (!request) return kErrorInvalidParameter;
        const int s = connectTo(request->host, request->service);
        if (s < 0) return kErrorGenFailure;
        std::vector<std::uint8_t> import = usbipOpHeader(kOpReqImport, 0);
        std::vector<std::uint8_t> busId(32, 0);
        std::memcpy(busId.data(), request->busId.data(), request->busId.size());
        import.insert(import.end(), busId.begin(), busId.end());
        std::uint8_t header[8];
        std::vector<std::uint8_t> record(kUsbIpDeviceRecordBytes);
        if (!sendAll(s, import) || !receiveAll(s, header, 8) || be32(header + 4) != 0 ||
            !receiveAll(s, record.data(), record.size())) {
            ::close(s);
            return kErrorGenFailure;
        }
        const std::uint32_t devid = (be32(&record[288]) << 16) | be32(&record[292]);
        const auto vendor = static_cast<std::uint16_t>((record[300] << 8) | record[301]);
        const auto product = static_cast<std::uint16_t>((record[302] << 8) | record[303]);
        char id[96];
        std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\%s", vendor, product, request->busId.c_str());
        std::lock_guard guard(mutex_);
        int port = 1;
        while (ports_.count(port) != 0) ++port;
        auto attached = std::make_unique<Attached>();
        attached->socket = s;
        attached->deviceId = id;
        // The port is on record before enumeration can start the device: whoever sees it started
        // sees its port.
        updateMachineJson(kDevices, [&](Json& devices) {
            for (Json& node : arrayMember(devices, "nodes"))
                if (isController(node) && flag(node, "present", true)) arrayMember(node, "ports").push_back(Json(port));
            return true;
        });
        try {
            attached->thread = startThread(ThreadRole::usbEnumeration,
                                           [s, devid, deviceId = std::string(id), configurationValue = record[309]] {
                                               enumerate(s, devid, deviceId, configurationValue);
                                           });
        } catch (const std::exception&) {
            // Nothing would enumerate the device: its port goes again, and the attach fails.
            updateMachineJson(kDevices, [&](Json& devices) {
                for (Json& node : arrayMember(devices, "nodes")) {
                    if (!isController(node)) continue;
                    std::erase_if(arrayMember(node, "ports"),
                                  [&](const Json& p) { return p.isNumber() && std::get<double>(p) == port; });
                }
                return true;
            });
            ::close(s);
            return kErrorGenFailure;
        }
        ports_[port] = std::move(attached);
        output.assign(8, 0);
        output[0] = 8;
        for (int i = 0; i < 4; ++i) output[4 + i] = static_cast<std::uint8_t>(port >> (8 * i));
        return 0;
    }

    std::uint32_t plugout(int port) {
        std::unique_ptr<Attached> attached;
        {
            std::lock_guard guard(mutex_);
            auto it = ports_.find(port);
            if (it != ports_.end()) {
                attached = std::move(it->second);
                ports_.erase(it);
            }
        }
        std::string deviceId;
        if (attached) {
            ::shutdown(attached->socket, SHUT_RDWR);
            if (attached->thread.joinable()) attached->thread.join();
            ::close(attached->socket);
            deviceId = attached->deviceId;
        }
        bool known = attached != nullptr;
        updateMachineJson(kDevices, [&](Json& devices) {
            for (Json& node : arrayMember(devices, "nodes")) {
                if (!isController(node)) continue;
                JsonArray& ports = arrayMember(node, "ports");
                for (auto it = ports.begin(); it != ports.end();) {
                    if (it->isNumber() && std::get<double>(*it) == port) {
                        it = ports.erase(it);
                        known = true;
                    } else {
                        ++it;
                    }
                }
            }
            JsonArray& nodes = arrayMember(devices, "nodes");
            std::erase_if(nodes, [&](const Json& node) { return !deviceId.empty() && text(node, "instanceId") == deviceId; });
            return true;
        });
        return known ? 0 : kErrorInvalidParameter;
    }

    std::vector<int> ports() {
        std::vector<int> out;
        const Json devices = readMachineJson(kDevices);
        const Json& nodes = jsonMember(&devices, "nodes");
        if (nodes.isArray()) {
            for (const Json& node : std::get<JsonArray>(nodes)) {
                if (!isController(node)) continue;
                const Json& ports = jsonMember(&node, "ports");
                if (!ports.isArray()) continue;
                for (const Json& p : std::get<JsonArray>(ports))
                    if (p.isNumber()) out.push_back(static_cast<int>(std::get<double>(p)));
            }
        }
        return out;
    }

    void reset() {
        for (int port : ports()) plugout(port);
    }

private:
    struct Attached {
        int socket = -1;
        std::string deviceId;
        std::thread thread;
    };

    static void enumerate(int s, std::uint32_t devid, const std::string& deviceId, std::uint8_t configurationValue) {
        bool ok = false;
        if (auto device = control(s, 1, devid, 0x80, 6, 0x0100, 18); device && device->first == 0 &&
                                                                        device->second.size() == 18) {
            if (auto head = control(s, 2, devid, 0x80, 6, 0x0200, 9); head && head->first == 0 && head->second.size() == 9) {
                const auto total = static_cast<std::uint16_t>(head->second[2] | (head->second[3] << 8));
                if (auto whole = control(s, 3, devid, 0x80, 6, 0x0200, total); whole && whole->first == 0) {
                    auto set = control(s, 4, devid, 0x00, 9, configurationValue, 0);
                    ok = set && set->first == 0;
                }
            }
        }
        try {
            updateMachineJson(kDevices, [&](Json& devices) {
                arrayMember(devices, "nodes")
                    .push_back(JsonObject{{"instanceId", Json(deviceId)}, {"present", Json(true)}, {"started", Json(ok)},
                                          {"problem", Json(ok ? 0 : 10)}});
                return true;
            });
        } catch (...) {
        }
        // The device stays attached until it is plugged out: drain whatever still arrives.
        std::uint8_t sink[4096];
        while (::recv(s, sink, sizeof sink, 0) > 0) {
        }
    }

    std::mutex mutex_;
    std::map<int, std::unique_ptr<Attached>> ports_;
};

std::uint32_t controllerRequest(std::uint32_t code, const std::vector<std::uint8_t>& input, std::size_t outputSize,
                                std::vector<std::uint8_t>& output) {
    SimulatedController& controller = SimulatedController::instance();
    output.clear();
    switch (code) {
    case kIoctlPlugin:
        return controller.plugin(input, output);
    case kIoctlPlugout: {
        if (input.size() != 8) return kErrorInvalidParameter;
        const int port = static_cast<int>(input[4] | (input[5] << 8) | (input[6] << 16) | (input[7] << 24));
        return controller.plugout(port);
    }
    case kIoctlImportedPorts: {
        const std::vector<int> ports = controller.ports();
        const std::size_t needed = 4 + ports.size() * kImportedPortEntryBytes;
        if (outputSize < needed) return kErrorInsufficientBuffer;
        output.assign(needed, 0);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const std::size_t at = 4 + i * kImportedPortEntryBytes;
            for (int b = 0; b < 4; ++b) output[at + b] = static_cast<std::uint8_t>(ports[i] >> (8 * b));
        }
        return 0;
    }
    case kIoctlReset:
        controller.reset();
        output.assign(std::min(outputSize, kResetRecordBytes), 0);
        return 0;
    default:
        return 1;  // ERROR_INVALID_FUNCTION
    }
}

// Copies the INF's folder's files of the same base name into a new driver-store folder.
std::string stage(Json& devices, const std::filesystem::path& inf) {
    JsonArray& store = arrayMember(devices, "driverStore");
    const std::string name = "oem" + std::to_string(store.size() + 1) + ".inf";
    const std::string folder = "driver-store/oem" + std::to_string(store.size() + 1);
    std::filesystem::create_directories(linuxMachineDir() / folder);
    const std::string base = inf.stem().string();
    for (const char* suffix : {".inf", ".sys", ".cat"}) {
        const auto from = inf.parent_path() / (base + suffix);
        std::error_code ec;
        std::filesystem::copy_file(from, linuxMachineDir() / folder / (base + suffix),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    store.push_back(JsonObject{{"inf", Json(name)}, {"original", Json(inf.filename().string())}, {"folder", Json(folder)}});
    return name;
}

}  // namespace

UsbSystemAccess linuxUsbSystemAccess() {
    UsbSystemAccess a;
    a.executableDirectory = [] { return toWide(linuxProgramFilesDir().string()); };
    a.fileExists = [](const std::u16string& path) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::path(u8(path)), ec);
    };
    a.readVerifiableFile = [](const std::u16string& path) { return readSmall(u8(path)); };
    a.authenticodeSigner = [](const std::u16string& path) -> std::optional<std::u16string> {
        const auto bytes = readSmall(u8(path));
        if (!bytes) return std::nullopt;
        const Json trust = readMachineJson(kTrust);
        const Json& signer = jsonMember(&jsonMember(&trust, "signers"), sha256Of(*bytes));
        if (!signer.isString()) return std::nullopt;
        return toWide(std::get<std::string>(signer));
    };
    a.catalogHasMember = [](const std::u16string& catalog, const std::u16string& member) {
        const auto cat = readSmall(u8(catalog));
        const auto file = readSmall(u8(member));
        if (!cat || !file) return false;
        try {
            const Json parsed = parseControlJson(std::string(cat->begin(), cat->end()));
            std::string tag = sha256Of(*file);
            for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const Json& members = jsonMember(&parsed, "members");
            if (!members.isArray()) return false;
            for (const Json& m : std::get<JsonArray>(members))
                if (m.isString() && std::get<std::string>(m) == tag) return true;
        } catch (...) {
        }
        return false;
    };
    a.osVersion = [] {
        OsVersion v;
        const auto major = readSimulatedRegistryValue("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                      "CurrentMajorVersionNumber");
        const auto build = readSimulatedRegistryValue("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                                      "CurrentBuildNumber");
        const auto product = readSimulatedRegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                                                        "ProductType");
        if (!major || !build || !product || !major->data.isNumber() || !build->data.isString() ||
            !product->data.isString())
            return v;
        v.ok = true;
        v.major = static_cast<std::uint32_t>(std::get<double>(major->data));
        v.build = static_cast<std::uint32_t>(std::strtoul(std::get<std::string>(build->data).c_str(), nullptr, 10));
        v.productType = std::get<std::string>(product->data) == "WinNT" ? 1 : 3;
        return v;
    };
    a.readString = [](const std::u16string& key, const std::u16string& name) -> std::optional<std::u16string> {
        const auto value = readSimulatedRegistryValue("HKLM\\" + u8(key), u8(name));
        if (!value || value->type != "REG_SZ" || !value->data.isString()) return std::nullopt;
        std::u16string out = toWide(std::get<std::string>(value->data));
        if (out.size() > 511) return std::nullopt;
        return out;
    };
    a.writeString = [](const std::u16string& key, const std::u16string& name, const std::u16string& data) {
        try {
            writeSimulatedRegistryValue("HKLM\\" + u8(key), u8(name), "REG_SZ", Json(u8(data)));
            return true;
        } catch (...) {
            return false;
        }
    };
    a.setDwordIfKeyExists = [](const std::u16string& key, const std::u16string& name, std::uint32_t data) {
        if (simulatedRegistryKeyExists("HKLM\\" + u8(key)))
            writeSimulatedRegistryValue("HKLM\\" + u8(key), u8(name), "REG_DWORD", Json(data));
    };
    a.rootNodes = []() -> std::optional<std::vector<DeviceNode>> {
        Json devices = readMachineJson(kDevices);
        std::vector<DeviceNode> out;
        for (const Json& node : arrayMember(devices, "nodes")) {
            const std::string id = text(node, "instanceId");
            if (id.rfind("ROOT\\", 0) != 0) continue;
            DeviceNode d{toWide(id), std::nullopt};
            const Json& ids = jsonMember(&node, "hardwareIds");
            if (ids.isArray()) {
                d.hardwareIds.emplace();
                for (const Json& h : std::get<JsonArray>(ids))
                    if (h.isString()) d.hardwareIds->push_back(toWide(std::get<std::string>(h)));
            }
            out.push_back(std::move(d));
        }
        return out;
    };
    a.nodeStatus = [](const std::u16string& id) {
        Json devices = readMachineJson(kDevices);
        return statusOf(findNode(devices, u8(id)));
    };
    a.deviceStatus = a.nodeStatus;
    a.nodeExists = [](const std::u16string& id) {
        Json devices = readMachineJson(kDevices);
        return findNode(devices, u8(id)) != nullptr;
    };
    a.nodeInfPath = [](const std::u16string& id) -> std::optional<std::u16string> {
        Json devices = readMachineJson(kDevices);
        const Json* node = findNode(devices, u8(id));
        if (node == nullptr || text(*node, "infPath").empty()) return std::nullopt;
        return toWide(text(*node, "infPath"));
    };
    a.driverStoreLocation = [](const std::u16string& inf) -> std::optional<std::u16string> {
        const Json devices = readMachineJson(kDevices);
        const Json& store = jsonMember(&devices, "driverStore");
        if (!store.isArray()) return std::nullopt;
        for (const Json& entry : std::get<JsonArray>(store))
            if (sameText(text(entry, "inf"), u8(inf)))
                return toWide((linuxMachineDir() / text(entry, "folder") / text(entry, "original")).string());
        return std::nullopt;
    };
    a.removeNode = [](const std::u16string& id) {
        bool removed = false;
        updateMachineJson(kDevices, [&](Json& devices) {
            JsonArray& nodes = arrayMember(devices, "nodes");
            for (auto it = nodes.begin(); it != nodes.end(); ++it) {
                if (!sameText(text(*it, "instanceId"), u8(id)) || !isController(*it)) continue;
                if (flag(*it, "phantomOnRemove", false)) {
                    std::get<JsonObject>(*it)["present"] = Json(false);
                    std::get<JsonObject>(*it)["interfaces"] = JsonArray{};
                } else {
                    nodes.erase(it);
                }
                removed = true;
                return true;
            }
            return false;
        });
        return removed;
    };
    a.setNodeSecurity = [](const std::u16string& id, const std::u16string& sddl) {
        bool set = false;
        updateMachineJson(kDevices, [&](Json& devices) {
            Json* node = findNode(devices, u8(id));
            if (node == nullptr || !isController(*node)) return false;
            std::get<JsonObject>(*node)["security"] = Json(u8(sddl));
            set = true;
            return true;
        });
        return set;
    };
    a.presentInterfaces = [](const std::u16string& classGuid) -> std::optional<std::vector<std::u16string>> {
        const Json devices = readMachineJson(kDevices);
        std::vector<std::u16string> out;
        const Json& nodes = jsonMember(&devices, "nodes");
        if (!nodes.isArray()) return out;
        for (const Json& node : std::get<JsonArray>(nodes)) {
            if (!flag(node, "present", true)) continue;
            const Json& interfaces = jsonMember(&node, "interfaces");
            if (!interfaces.isArray()) continue;
            for (const Json& itf : std::get<JsonArray>(interfaces))
                if (sameText(text(itf, "class"), u8(classGuid))) out.push_back(toWide(text(itf, "path")));
        }
        return out;
    };
    a.presentUsbDeviceIds = []() -> std::optional<std::vector<std::u16string>> {
        Json devices = readMachineJson(kDevices);
        std::vector<std::u16string> out;
        for (const Json& node : arrayMember(devices, "nodes")) {
            const std::string id = text(node, "instanceId");
            if (id.rfind("USB\\", 0) == 0 && flag(node, "present", true)) out.push_back(toWide(id));
        }
        return out;
    };
    a.installDriverPackage = [](const std::u16string& inf, bool& reboot) -> std::uint32_t {
        const std::filesystem::path path(u8(inf));
        if (!std::filesystem::is_regular_file(path)) return kErrorFileNotFound;
        updateMachineJson(kDevices, [&](Json& devices) {
            stage(devices, path);
            reboot = flag(jsonMember(&devices, "install"), "reboot", false);
            return true;
        });
        return 0;
    };
    a.installControllerNode = [](const std::u16string& inf, const std::u16string& existing,
                                 const std::function<bool(const std::u16string&)>& record, bool& reboot) -> std::uint32_t {
        const std::filesystem::path path(u8(inf));
        if (!std::filesystem::is_regular_file(path)) return kErrorFileNotFound;
        std::uint32_t result = 0;
        updateMachineJson(kDevices, [&](Json& devices) {
            JsonArray& nodes = arrayMember(devices, "nodes");
            std::string id = u8(existing);
            if (id.empty()) {
                int n = 0;
                while (findNode(devices, "ROOT\\USB\\" + std::string(n < 10 ? "000" : "00") + std::to_string(n))) ++n;
                id = "ROOT\\USB\\" + std::string(n < 10 ? "000" : "00") + std::to_string(n);
                nodes.push_back(JsonObject{{"instanceId", Json(id)},
                                           {"hardwareIds", JsonArray{Json(u8(kUdeHardwareId))}},
                                           {"present", Json(true)}, {"started", Json(false)}, {"problem", Json(28)}});
            }
            if (!record(toWide(id))) {
                if (existing.empty()) std::erase_if(nodes, [&](const Json& node) { return text(node, "instanceId") == id; });
                result = kErrorAccessDenied;
                return true;
            }
            const std::string name = stage(devices, path);
            const Json& install = jsonMember(&devices, "install");
            const bool starts = flag(install, "controllerStarts", true);
            reboot = flag(install, "reboot", false);
            Json* node = findNode(devices, id);
            JsonObject& n = std::get<JsonObject>(*node);
            n["infPath"] = Json(name);
            n["present"] = Json(true);
            n["started"] = Json(starts);
            n["problem"] = Json(starts ? 0 : 28);
            std::string flat = id;
            std::replace(flat.begin(), flat.end(), '\\', '#');
            const std::string path2 = "\\\\?\\" + flat + "#" + u8(kControllerInterfaceClass);
            n["interfaces"] = starts ? Json(JsonArray{JsonObject{{"class", Json(u8(kControllerInterfaceClass))},
                                                                 {"path", Json(path2)}}})
                                     : Json(JsonArray{});
            return true;
        });
        return result;
    };
    a.deviceIoControl = [](const std::u16string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                           std::size_t outputSize, std::vector<std::uint8_t>& output) -> std::uint32_t {
        const Json devices = readMachineJson(kDevices);
        const Json* owner = nullptr;
        if (findInterface(devices, u8(path), &owner) == nullptr || !isController(*owner) || !flag(*owner, "started", false))
            return kErrorFileNotFound;
        return controllerRequest(code, input, outputSize, output);
    };
    a.openReadWrite = [](const std::u16string& path) -> std::uint32_t {
        const Json devices = readMachineJson(kDevices);
        return findInterface(devices, u8(path)) ? 0 : kErrorFileNotFound;
    };
    a.protectInterface = [](const std::u16string& path, const std::u16string& sddl) {
        bool set = false;
        updateMachineJson(kDevices, [&](Json& devices) {
            for (Json& node : arrayMember(devices, "nodes")) {
                Json& interfaces = std::get<JsonObject>(node)["interfaces"];
                if (!interfaces.isArray()) continue;
                for (Json& itf : std::get<JsonArray>(interfaces)) {
                    if (text(itf, "path") != u8(path)) continue;
                    std::get<JsonObject>(itf)["security"] = Json(u8(sddl));
                    set = true;
                }
            }
            return set;
        });
        return set;
    };
    a.restrictedOpenError = [](const std::u16string& classGuid) -> std::optional<std::uint32_t> {
        const Json devices = readMachineJson(kDevices);
        std::vector<const Json*> found;
        const Json& nodes = jsonMember(&devices, "nodes");
        if (nodes.isArray()) {
            for (const Json& node : std::get<JsonArray>(nodes)) {
                if (!flag(node, "present", true)) continue;
                const Json& interfaces = jsonMember(&node, "interfaces");
                if (!interfaces.isArray()) continue;
                for (const Json& itf : std::get<JsonArray>(interfaces))
                    if (sameText(text(itf, "class"), u8(classGuid))) found.push_back(&itf);
            }
        }
        if (found.size() != 1) return kErrorFileNotFound;
        return grantsOrdinaryUsers(text(*found.front(), "security")) ? 0u : kErrorAccessDenied;
    };
    return a;
}

UsbSystemAccess platformUsbSystemAccess() { return linuxUsbSystemAccess(); }

const UsbSystemAccess& sharedUsbSystemAccess() {
    static const UsbSystemAccess access = platformUsbSystemAccess();
    return access;
}

}  // namespace host::usb
