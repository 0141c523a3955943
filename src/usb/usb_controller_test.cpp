#include "usb/usb_controller.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/text/text.h"
#include "usb/usb_controller_interface.h"
#include "usb/usb_driver.h"
#include "usb/usb_testing.h"

namespace host::usb {
namespace {

// A device manager, registry and file system in memory, recording what changes.
struct FakeSystem {
    struct Node {
        std::optional<std::vector<std::u16string>> hardwareIds{{kUdeHardwareId}};
        NodeStatus status{true, true, 0};
        std::u16string infPath;
        bool phantomOnRemove = false;
        bool removable = true;
    };
    std::map<std::u16string, Node> nodes;
    std::vector<std::u16string> order;
    std::map<std::u16string, std::u16string> registry;  // "key|name" -> REG_SZ
    std::map<std::u16string, std::vector<std::uint8_t>> files;
    std::map<std::u16string, std::u16string> store;  // installed INF name -> store path
    std::vector<std::u16string> interfaces{u"\\\\?\\iface"};
    std::vector<std::u16string> removed;
    std::vector<std::u16string> usbIds;
    std::map<std::u16string, NodeStatus> usbStatus;
    std::vector<int> ports;
    std::vector<int> pluggedOut;
    bool listFails = false;
    bool controllerStartsAfterInstall = true;
    bool installReboot = false;
    std::uint32_t restrictedError = kErrorAccessDenied;
    std::vector<std::vector<std::uint8_t>> requests;
    OsVersion version{true, 10, 19045, 1};

    void addNode(const std::u16string& id, Node node) {
        nodes[id] = node;
        order.push_back(id);
    }
    void record(const std::u16string& id) { registry[std::u16string(kUsbInstanceKey) + u"|Instance"] = id; }

    UsbSystemAccess access() {
        UsbSystemAccess a;
        a.executableDirectory = [] { return std::u16string(u"/app"); };
        a.fileExists = [this](const std::u16string& p) { return files.count(p) != 0; };
        a.readVerifiableFile = [this](const std::u16string& p) -> std::optional<std::vector<std::uint8_t>> {
            auto it = files.find(p);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
        a.authenticodeSigner = [](const std::u16string&) { return std::optional<std::u16string>(kRequiredSigner); };
        a.catalogHasMember = [](const std::u16string&, const std::u16string&) { return true; };
        a.osVersion = [this] { return version; };
        a.readString = [this](const std::u16string& key, const std::u16string& name) -> std::optional<std::u16string> {
            auto it = registry.find(key + u"|" + name);
            if (it == registry.end()) return std::nullopt;
            return it->second;
        };
        a.writeString = [this](const std::u16string& key, const std::u16string& name, const std::u16string& data) {
            registry[key + u"|" + name] = data;
            return true;
        };
        a.setDwordIfKeyExists = [](const std::u16string&, const std::u16string&, std::uint32_t) {};
        a.rootNodes = [this]() -> std::optional<std::vector<DeviceNode>> {
            if (listFails) return std::nullopt;
            std::vector<DeviceNode> out;
            for (const auto& id : order)
                if (nodes.count(id)) out.push_back(DeviceNode{id, nodes[id].hardwareIds});
            return out;
        };
        a.nodeStatus = [this](const std::u16string& id) { return nodes.count(id) ? nodes[id].status : NodeStatus{}; };
        a.deviceStatus = [this](const std::u16string& id) { return usbStatus.count(id) ? usbStatus[id] : NodeStatus{}; };
        a.nodeExists = [this](const std::u16string& id) { return nodes.count(id) != 0; };
        a.nodeInfPath = [this](const std::u16string& id) -> std::optional<std::u16string> {
            if (!nodes.count(id) || nodes[id].infPath.empty()) return std::nullopt;
            return nodes[id].infPath;
        };
        a.driverStoreLocation = [this](const std::u16string& inf) -> std::optional<std::u16string> {
            if (!store.count(inf)) return std::nullopt;
            return store[inf];
        };
        a.removeNode = [this](const std::u16string& id) {
            if (!nodes.count(id) || !nodes[id].removable) return false;
            removed.push_back(id);
            if (nodes[id].phantomOnRemove)
                nodes[id].status = NodeStatus{};
            else
                nodes.erase(id);
            return true;
        };
        a.setNodeSecurity = [](const std::u16string&, const std::u16string&) { return true; };
        a.presentInterfaces = [this](const std::u16string&) { return std::optional(interfaces); };
        a.presentUsbDeviceIds = [this] { return std::optional(usbIds); };
        a.installDriverPackage = [this](const std::u16string&, bool& reboot) {
            reboot = installReboot;
            return std::uint32_t{0};
        };
        a.installControllerNode = [this](const std::u16string&, const std::u16string& existing,
                                         const std::function<bool(const std::u16string&)>& rec, bool& reboot) {
            std::u16string id = existing.empty() ? u"ROOT\\USB\\NEW" : existing;
            if (existing.empty()) addNode(id, Node{});
            if (!rec(id)) return kErrorAccessDenied;
            nodes[id].status = controllerStartsAfterInstall ? NodeStatus{true, true, 0} : NodeStatus{true, false, 28};
            nodes[id].infPath = u"oem9.inf";
            store[u"oem9.inf"] = u"/store/usbip2_ude.inf";
            reboot = installReboot;
            return std::uint32_t{0};
        };
        a.deviceIoControl = [this](const std::u16string&, std::uint32_t code, const std::vector<std::uint8_t>& input,
                                   std::size_t outputSize, std::vector<std::uint8_t>& output) -> std::uint32_t {
            requests.push_back(input);
            if (code == kIoctlImportedPorts) {
                const std::size_t needed = 4 + ports.size() * kImportedPortEntryBytes;
                if (outputSize < needed) return kErrorInsufficientBuffer;
                output.assign(needed, 0);
                for (std::size_t i = 0; i < ports.size(); ++i) output[4 + i * kImportedPortEntryBytes] = static_cast<std::uint8_t>(ports[i]);
                return 0;
            }
            if (code == kIoctlPlugout) {
                pluggedOut.push_back(input[4]);
                return 0;
            }
            if (code == kIoctlPlugin) {
                output.assign(8, 0);
                output[0] = 8;
                output[4] = 3;
                return 0;
            }
            return 0;
        };
        a.openReadWrite = [](const std::u16string&) { return std::uint32_t{0}; };
        a.protectInterface = [](const std::u16string&, const std::u16string&) { return true; };
        a.restrictedOpenError = [this](const std::u16string&) { return std::optional<std::uint32_t>(restrictedError); };
        return a;
    }
};

// Store files whose digests do not match the (empty) pins: the package counts as someone else's
// unless a test says otherwise.
void storeUdePackage(FakeSystem& s, const std::u16string& inf, const std::u16string& storePath) {
    s.store[inf] = storePath;
    const std::u16string folder = storePath.substr(0, storePath.find_last_of(u'/'));
    for (const char16_t* name : {u"usbip2_ude.inf", u"usbip2_ude.sys", u"usbip2_ude.cat"})
        s.files[joinPath(folder, name)] = {1, 2, 3};
}

TEST(UsbController, OwnerAndStatusTable) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> arrange;
        int owner;
        int status;
    };
    const Case cases[] = {
        {"no node", [](FakeSystem&) {}, kOwnerNone, 0},
        {"recorded and running", [](FakeSystem& s) { s.addNode(u"ROOT\\USB\\0000", {}); s.record(u"root\\usb\\0000"); },
         kOwnerStarted, 1},
        {"recorded but disabled", [](FakeSystem& s) {
             FakeSystem::Node n;
             n.status = NodeStatus{true, false, 22};
             s.addNode(u"ROOT\\USB\\0000", n);
             s.record(u"ROOT\\USB\\0000");
         }, kOwnerStopped, 2},
        {"recorded, running, no interface", [](FakeSystem& s) {
             s.addNode(u"ROOT\\USB\\0000", {});
             s.record(u"ROOT\\USB\\0000");
             s.interfaces.push_back(u"\\\\?\\second");
         }, kOwnerStopped, 2},
        {"unrecorded, another INF", [](FakeSystem& s) {
             FakeSystem::Node n;
             n.infPath = u"oem4.inf";
             s.addNode(u"ROOT\\USB\\0000", n);
             storeUdePackage(s, u"oem4.inf", u"/store/other.inf");
         }, kOwnerForeign, 3},
        {"unrecorded, our INF name but other digests", [](FakeSystem& s) {
             FakeSystem::Node n;
             n.infPath = u"oem4.inf";
             s.addNode(u"ROOT\\USB\\0000", n);
             storeUdePackage(s, u"oem4.inf", u"/store/usbip2_ude.inf");
         }, kOwnerForeign, 3},
        {"unrecorded, package unknown", [](FakeSystem& s) { s.addNode(u"ROOT\\USB\\0000", {}); }, kOwnerUnknown, 3},
        {"two nodes, one foreign", [](FakeSystem& s) {
             s.addNode(u"ROOT\\USB\\0000", {});
             s.record(u"ROOT\\USB\\0000");
             FakeSystem::Node n;
             n.infPath = u"oem4.inf";
             s.addNode(u"ROOT\\USB\\0001", n);
             storeUdePackage(s, u"oem4.inf", u"/store/other.inf");
         }, kOwnerMultiple, 3},
        {"listing fails", [](FakeSystem& s) { s.listFails = true; }, kOwnerUnknown, 4},
        {"hardware id as a plain string is not listed", [](FakeSystem& s) {
             FakeSystem::Node n;
             n.hardwareIds.reset();
             s.addNode(u"ROOT\\USB\\0000", n);
         }, kOwnerNone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem s;
        c.arrange(s);
        const UsbSystemAccess a = s.access();
        EXPECT_EQ(usbControllerState(a), c.owner);
        EXPECT_EQ(usbControllerStatus(a), c.status);
    }
    EXPECT_EQ(controllerOwnerName(kOwnerDuplicates), "duplicates");
    EXPECT_EQ(controllerOwnerName(42), "unknown");
}

TEST(UsbController, AdoptionNeverRemovesAForeignNode) {
    FakeSystem s;
    s.addNode(u"ROOT\\USB\\0000", {});
    s.record(u"ROOT\\USB\\0000");
    FakeSystem::Node foreign;
    foreign.infPath = u"oem4.inf";
    s.addNode(u"ROOT\\USB\\0001", foreign);
    storeUdePackage(s, u"oem4.inf", u"/store/other.inf");
    EXPECT_EQ(adoptUsbController(s.access()), kOwnerMultiple);
    EXPECT_TRUE(s.removed.empty());
}

// Store files whose digests are the pins of a test package: the host's own controller.
PackageTable ownPackage(FakeSystem& s, const std::u16string& inf, const std::u16string& storePath) {
    storeUdePackage(s, inf, storePath);
    PackageTable table = usbDriverPackage();
    static const std::string pin = sha256Hex(std::span<const std::uint8_t>(std::vector<std::uint8_t>{1, 2, 3}));
    for (PackageFile& f : table) f.sha256 = pin;
    return table;
}

TEST(UsbController, AdoptionOfTheHostsOwnNodes) {
    {
        SCOPED_TRACE("one unmarked node");
        FakeSystem s;
        FakeSystem::Node n;
        n.infPath = u"oem4.inf";
        s.addNode(u"ROOT\\USB\\0000", n);
        const PackageTable table = ownPackage(s, u"oem4.inf", u"/store/usbip2_ude.inf");
        EXPECT_EQ(usbControllerState(s.access(), table), kOwnerUnmarked);
        EXPECT_EQ(adoptUsbController(s.access(), table), kOwnerStarted);
        EXPECT_EQ(readUsbDriverInstance(s.access()), u"ROOT\\USB\\0000");
    }
    {
        SCOPED_TRACE("duplicates");
        FakeSystem s;
        FakeSystem::Node n;
        n.infPath = u"oem4.inf";
        s.addNode(u"ROOT\\USB\\0000", n);
        s.addNode(u"ROOT\\USB\\0001", n);
        s.record(u"ROOT\\USB\\0001");
        const PackageTable table = ownPackage(s, u"oem4.inf", u"/store/usbip2_ude.inf");
        EXPECT_EQ(usbControllerState(s.access(), table), kOwnerDuplicates);
        EXPECT_EQ(adoptUsbController(s.access(), table), kOwnerStarted);
        EXPECT_EQ(s.removed, std::vector<std::u16string>{u"ROOT\\USB\\0000"}) << "the recorded node is kept";
    }
}

TEST(UsbController, ReplacementReplies) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> arrange;
        bool confirmed;
        std::string reply;
        std::uint32_t ok, expected;  // the settings program's record, stage 30
    };
    const auto foreignNode = [](FakeSystem& s) {
        FakeSystem::Node n;
        n.infPath = u"oem4.inf";
        s.addNode(u"ROOT\\USB\\0000", n);
        storeUdePackage(s, u"oem4.inf", u"/store/other.inf");
    };
    const Case cases[] = {
        {"not confirmed", foreignNode, false, R"({"error":"confirmation_required","restart":false,"removed":0})", 0, 0},
        {"foreign replaced", foreignNode, true, R"({"error":"","restart":false,"removed":1})", 1, 1},
        {"started is not foreign", [](FakeSystem& s) { s.addNode(u"ROOT\\USB\\0000", {}); s.record(u"ROOT\\USB\\0000"); },
         true, R"({"error":"usb_controller_not_foreign","restart":false,"removed":0})", 0, 0},
        {"phantom left behind", [&](FakeSystem& s) {
             foreignNode(s);
             s.nodes[u"ROOT\\USB\\0000"].phantomOnRemove = true;
         }, true, R"({"error":"usb_restart_required","restart":true,"removed":1})", 0, 1},
        {"removal fails", [&](FakeSystem& s) {
             foreignNode(s);
             s.nodes[u"ROOT\\USB\\0000"].removable = false;
         }, true, R"({"error":"usb_replace_remove_failed","restart":false,"removed":0})", 0, 0},
        {"installed controller does not start", [&](FakeSystem& s) {
             foreignNode(s);
             s.controllerStartsAfterInstall = false;
         }, true, R"({"error":"usb_driver_install_failed","restart":false,"removed":1})", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem s;
        c.arrange(s);
        ReplacementAccess access = nativeReplacementAccess(s.access());
        access.packagePresent = [] { return true; };
        access.packageTrusted = [] { return true; };
        std::vector<UsbEventValues> events;
        EXPECT_EQ(usbReplacementAction(access, c.confirmed, [&](const UsbEventValues& v) { events.push_back(v); }),
                  c.reply);
        if (!c.confirmed) {
            EXPECT_TRUE(s.removed.empty());
        }
        ASSERT_EQ(events.size(), 1u);
        std::vector<std::string> keys;
        for (const OperationalEventValue& v : events[0]) keys.emplace_back(v.key);
        EXPECT_EQ(keys, (std::vector<std::string>{"action", "stage", "ok", "error", "expected"}));
        EXPECT_EQ(testing::eventValue(events[0], "action"), 250);
        EXPECT_EQ(testing::eventValue(events[0], "stage"), 30);
        EXPECT_EQ(testing::eventValue(events[0], "ok"), c.ok);
        EXPECT_EQ(testing::eventValue(events[0], "error"), 0);
        EXPECT_EQ(testing::eventValue(events[0], "expected"), c.expected);
    }
}

// ---- Preparation ----

struct PrepareCase {
    const char* name;
    std::function<void(DriverAccess&)> arrange;
    int result;
    std::uint32_t stage;
    std::int64_t error;
};

TEST(UsbDriverPrepare, ResultsAndEvents) {
    const PrepareCase cases[] = {
        {"ready", [](DriverAccess&) {}, 0, 0, -1},
        {"build 17762", [](DriverAccess& a) { a.platformSupported = [] { return false; }; }, 2, 3, 1},
        {"missing file", [](DriverAccess& a) { a.packagePresent = [] { return false; }; }, 1, 3, 2},
        {"changed catalog", [](DriverAccess& a) { a.packageTrusted = [] { return false; }; }, 3, 5, 1},
        {"enumeration fails", [](DriverAccess& a) { a.controllerStatus = [] { return 4; }; }, 5, 5, 4},
        {"foreign, no adoption", [](DriverAccess& a) {
             a.controllerStatus = [] { return 3; };
             a.adoptController = [] { return int{kOwnerForeign}; };
         }, 4, 8, 3},
        {"reboot without a running controller", [](DriverAccess& a) {
             a.controllerStatus = [] { return 0; };
             a.installDriver = [](bool& restart) {
                 restart = true;
                 return std::uint32_t{0};
             };
         }, 6, 7, 2},
        {"installed but not running", [](DriverAccess& a) { a.controllerStatus = [] { return 0; }; }, 5, 5, 2},
        {"install error", [](DriverAccess& a) {
             a.controllerStatus = [] { return 0; };
             a.installDriver = [](bool&) { return std::uint32_t{1460}; };
         }, 5, 5, 1460},
        {"not protected", [](DriverAccess& a) { a.controllerProtected = [] { return false; }; }, 7, 6, 0},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        DriverAccess a;
        a.platformSupported = [] { return true; };
        a.packagePresent = [] { return true; };
        a.packageTrusted = [] { return true; };
        a.controllerStatus = [] { return 1; };
        a.installDriver = [](bool&) { return std::uint32_t{0}; };
        a.protectController = [] { return true; };
        a.controllerProtected = [] { return true; };
        a.detachStaleDevices = [] { return 2; };
        a.adoptController = [] { return int{kOwnerStarted}; };
        c.arrange(a);
        std::vector<UsbEventValues> events;
        std::atomic<bool> stopping{false};
        EXPECT_EQ(a.prepare(stopping, [&](const UsbEventValues& v) { events.push_back(v); }), c.result);
        if (c.stage != 0) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(testing::eventValue(events.back(), "stage"), c.stage);
            EXPECT_EQ(testing::eventValue(events.back(), "error"), c.error);
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(testing::eventValue(events[0], "stage"), 21);
            EXPECT_EQ(testing::eventValue(events[0], "expected"), 2);
        }
    }
    // The session ends while the preparation would install: nothing is installed.
    DriverAccess a;
    a.platformSupported = a.packagePresent = a.packageTrusted = [] { return true; };
    a.controllerStatus = [] { return 0; };
    bool installed = false;
    a.installDriver = [&](bool&) {
        installed = true;
        return std::uint32_t{0};
    };
    std::atomic<bool> stopping{true};
    EXPECT_EQ(a.prepare(stopping, {}), 5);
    EXPECT_FALSE(installed);
}

TEST(UsbDriverPackage, PlatformPresenceAndDigests) {
    FakeSystem s;
    const UsbSystemAccess a = s.access();
    const std::u16string folder = usbDriverDirectory(a);
    PackageTable table = usbDriverPackage();
    std::vector<std::string> pins;
    for (PackageFile& f : table) {
        const std::vector<std::uint8_t> bytes(f.name.begin(), f.name.end());
        s.files[joinPath(folder, f.name)] = bytes;
        pins.push_back(sha256Hex(std::span<const std::uint8_t>(bytes)));
    }
    for (std::size_t i = 0; i < table.size(); ++i) table[i].sha256 = pins[i];
    EXPECT_TRUE(usbDriverPackagePresent(a, folder, table));
    EXPECT_TRUE(verifyUsbDriverPackage(a, folder, table));
    // The shipped table's empty pins trust nothing.
    EXPECT_FALSE(verifyUsbDriverPackage(a, folder));
    s.files[joinPath(folder, u"usbip2_filter.cat")].push_back(0);
    EXPECT_FALSE(verifyUsbDriverPackage(a, folder, table));
    s.files.erase(joinPath(folder, u"usbip2_ude.sys"));
    EXPECT_FALSE(usbDriverPackagePresent(a, folder, table));

    for (const auto& [version, supported] :
         std::vector<std::pair<OsVersion, bool>>{{{true, 10, 17763, 1}, true}, {{true, 10, 17762, 1}, false},
                                                 {{true, 10, 20348, 3}, false}, {{false, 10, 19045, 1}, false}}) {
        s.version = version;
        EXPECT_EQ(isUsbPlatformSupported(s.access()), supported) << version.build;
    }
}

TEST(UsbDriverInstall, CreatesAndRecordsTheControllerNode) {
    FakeSystem s;
    bool restart = false;
    EXPECT_EQ(installUsbDriver(s.access(), u"/app/usb-driver", restart), 0u);
    EXPECT_FALSE(restart);
    EXPECT_EQ(readUsbDriverInstance(s.access()), u"ROOT\\USB\\NEW");
    EXPECT_EQ(usbControllerStatus(s.access()), 1);
}

// ---- The controller's interface ----

TEST(UsbControllerInterface, PluginRecordLayout) {
    const auto record = pluginRecord("127.0.0.1", 54321, std::string(31, 'b'));
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->size(), 1100u);
    EXPECT_EQ((*record)[0], 0x4C);  // 1100 = 0x044C
    EXPECT_EQ((*record)[1], 0x04);
    EXPECT_EQ((*record)[8], 'b');
    EXPECT_EQ((*record)[39], 0);
    EXPECT_EQ(std::string(record->begin() + 40, record->begin() + 45), "54321");
    EXPECT_EQ(std::string(record->begin() + 72, record->begin() + 81), "127.0.0.1");
    const auto parsed = parsePluginRecord(*record);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->service, "54321");
    EXPECT_FALSE(pluginRecord("127.0.0.1", 1, std::string(32, 'b')).has_value());
    EXPECT_FALSE(pluginRecord(std::string(1025, 'h'), 1, "1-1").has_value());

    FakeSystem s;
    EXPECT_EQ(pluginUsbDevice(s.access(), "127.0.0.1", 5000, std::string(32, 'b')), 0);
    EXPECT_TRUE(s.requests.empty()) << "refused without a request";
    EXPECT_EQ(pluginUsbDevice(s.access(), "127.0.0.1", 5000, "1-1"), 3);
    s.interfaces.push_back(u"\\\\?\\second");
    EXPECT_EQ(pluginUsbDevice(s.access(), "127.0.0.1", 5000, "1-1"), 0) << "two interfaces: ambiguous";
    EXPECT_FALSE(isUsbControllerProtected(s.access()));
}

TEST(UsbControllerInterface, ImportedPortsGrowTheBuffer) {
    FakeSystem s;
    s.ports = {1, 2, 3, 4, 5};
    EXPECT_EQ(importedUsbPorts(s.access()), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(s.requests.size(), 2u) << "4 entries did not fit, 8 did";
    EXPECT_EQ(detachImportedUsbDevices(s.access()), 5);
    EXPECT_EQ(s.pluggedOut, (std::vector<int>{1, 2, 3, 4, 5}));

    UsbSystemAccess odd = s.access();
    odd.deviceIoControl = [](const std::u16string&, std::uint32_t, const std::vector<std::uint8_t>&, std::size_t,
                             std::vector<std::uint8_t>& output) {
        output.assign(4 + 1107, 0);
        return std::uint32_t{0};
    };
    EXPECT_TRUE(importedUsbPorts(odd).empty());
}

TEST(UsbControllerInterface, DeviceStateAndProtection) {
    FakeSystem s;
    s.usbIds = {u"USB\\VID_1209&PID_0001\\1-1", u"USB\\VID_1209&PID_0001\\1-2", u"USB\\VID_1209&PID_0002\\1-3"};
    s.usbStatus[u"USB\\VID_1209&PID_0001\\1-1"] = NodeStatus{true, false, 28};
    s.usbStatus[u"USB\\VID_1209&PID_0001\\1-2"] = NodeStatus{true, true, 0};
    UsbVmState state = usbDeviceState(s.access(), 0x1209, 0x0001);
    EXPECT_EQ(state.presence, 2u);
    s.usbStatus.erase(u"USB\\VID_1209&PID_0001\\1-2");
    state = usbDeviceState(s.access(), 0x1209, 0x0001);
    EXPECT_EQ(state.presence, 1u);
    EXPECT_EQ(state.problem, 28u);
    EXPECT_EQ(usbDeviceState(s.access(), 0xAAAA, 1).presence, 0u);

    EXPECT_TRUE(isUsbControllerProtected(s.access()));
    s.restrictedError = 0;
    EXPECT_FALSE(isUsbControllerProtected(s.access())) << "an open DACL";
}

}  // namespace
}  // namespace host::usb
