// ZorvaneDisplay on the simulated machine.
//
// - Registry: machine/registry.json (foundation/platform/linux/machine/simulated_registry.h),
//   HKLM keys.
// - Display-class devices: the nodes of machine/devices.json whose "class" is the display class
//   "{4D36E968-E325-11CE-BFC1-08002BE10318}" (read here, never written), in file order, with
//   these members besides the tree's own ("instanceId", "hardwareIds", "present", "started",
//   "problem", "interfaces"): "restartRequired" (the node needs a restart), "friendlyName",
//   "description". A node that is not present answers its status query with CR_NO_SUCH_DEVINST.
// - Desktop and paths: machine/displays.json through the simulated display configuration; a
//   path's adapter is the device whose interface path equals the monitor's adapter path, its
//   source the monitor's GDI name. A monitor offers its current mode only.
// - Changes: registry values through the simulated registry; a removed device leaves
//   devices.json; a display mode change moves or resizes the monitor of that name in a
//   first-schema desktop without display configuration records; a size of 0 x 0 detaches a
//   monitor (not the primary) and a later sized change attaches it again. What the simulated
//   desktop cannot show (the second schema, a registry-kept mode) fails as DISP_CHANGE_FAILED or
//   as an unreadable mode.
// - Naming and install: nodes are numbered from 1 in file order; a node's optional "parent"
//   names its parent's instance id; monitors are the present nodes of the monitor class
//   "{4D36E96E-E325-11CE-BFC1-08002BE10318}". The driver store takes an INF that can be read;
//   a new device is a node ROOT\ZORVANEVIRTUALDISPLAY\<4 digits> (the first number free) that
//   starts once its driver is bound. A bound node records the INF it was installed from as
//   "driverInf": that INF's folder stands in for both %windir%\INF and the driver store.
// - A property change of a node re-reads the driver's settings file from "VDDPATH": the node's
//   "offeredModes" ([[width, height, refresh], ...]) are then offered, after the current mode,
//   by the monitors whose "adapterPath" is one of the node's interfaces. A node refuses as many
//   changes as its "restartFailures" counts down; "restartReboot" true asks for a reboot;
//   "restartStops" true leaves it stopped after the change (it never becomes ready). As
//   on Windows, the adapter comes back under a new identifier: its monitors' adapter LUID gets
//   the next high part (first-schema desktops only; a configuration-schema file keeps its
//   records). The viewport mutex is an flock on machine/viewport.lock (a dead holder's lock is
//   free).
// - The input desktop is "Default" unless the console session is locked. There is no Direct3D.
// - The process runs in the console session of machine/sessions.json (0 when there is none), as
//   the host starts the helper there; the simulation has no remote sessions.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "display-helper/helper_system.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/lock_file_mutex.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/process_facts.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

// The first four are Windows error numbers that the simulation hands out as status values, so
// callers see the same codes as on Windows. The node values below them are status bits that can be
// combined.
constexpr std::int32_t kFileNotFound = 2;
constexpr std::int32_t kMoreData = 234;
constexpr std::int32_t kUnsupportedType = 1630;
constexpr std::int32_t kInternalError = 1359;
constexpr std::uint32_t kNoSuchDevInst = 0x0D;
constexpr std::uint32_t kNodeStarted = 0x8;
constexpr std::uint32_t kNodeNeedRestart = 0x100;
constexpr std::uint32_t kNodeHasProblem = 0x400;
// Two query flags in one value: 0x1 asks for all paths and 0x10 makes the query aware of virtual
// modes.
constexpr std::uint32_t kQueryAllPathsVirtualModeAware = 0x11;

// Reports failures as a status and does not throw. A missing value gives 2, a value that is not a
// REG_SZ string 1630, an overlong text 234 and a registry that cannot be read 1359; the text is
// empty in all four cases.
MachineValue readValue(std::u16string_view key, std::u16string_view name) {
    try {
        const auto value = host::readSimulatedRegistryValue("HKLM\\" + host::toUtf8(key), host::toUtf8(name));
        if (!value) return {u"", kFileNotFound};
        if (value->type != "REG_SZ" || !value->data.isString()) return {u"", kUnsupportedType};
        std::u16string text = host::toWide(std::get<std::string>(value->data));
        // The text ends at the first null character, so "abc", a null and "def" read as "abc".
        // Without a null, find returns npos and the whole text is kept.
        text = text.substr(0, text.find(u'\0'));
        // The limit applies to the text after the cut, in UTF-16 units: 4095 pass and 4096 do not.
        if (text.size() > 4095) return {u"", kMoreData};
        return {text, 0};
    } catch (const std::exception&) {
        return {u"", kInternalError};
    }
}

// Nothing is kept here between calls, and read errors go to the caller, which decides how to
// report them. Node numbers are positions in this file, so a number is good only while the order
// of the nodes stays the same.
host::Json devicesTree() { return host::readMachineJson("devices.json"); }

// Builds the list in file order. A file that cannot be read sets the creation error, while a
// readable file without a node array is a machine with no devices and gives an empty list without
// an error.
DeviceList displayClassDevices() {
    DeviceList list;
    host::Json tree;
    try {
        tree = devicesTree();
    } catch (const std::exception&) {
        list.createError = static_cast<std::uint32_t>(kInternalError);
        return list;
    }
    const host::Json& nodes = host::jsonMember(&tree, "nodes");
    if (!nodes.isArray()) return list;
    for (const host::Json& node : std::get<host::JsonArray>(nodes)) {
        const std::string nodeClass = host::jsonString(&host::jsonMember(&node, "class"));
        if (!host::equalsIgnoringAsciiCase(host::toWide(nodeClass), u"{4D36E968-E325-11CE-BFC1-08002BE10318}")) continue;
        DeviceNode device;
        const host::Json& ids = host::jsonMember(&node, "hardwareIds");
        // Without an array the member keeps its initial state, so a node with no ids recorded
        // stays distinct from one whose list is empty.
        if (ids.isArray()) {
            std::vector<std::u16string> list16;
            for (const host::Json& id : std::get<host::JsonArray>(ids)) list16.push_back(host::toWide(host::jsonString(&id)));
            device.hardwareIds = list16;
        }
        const host::Json& instance = host::jsonMember(&node, "instanceId");
        if (instance.isString()) device.instanceId = host::toWide(std::get<std::string>(instance));
        // A node without a "present" member counts as present. For an absent one the failed status
        // query is the whole answer: problem number and flags stay at their initial values.
        if (!host::jsonBool(&host::jsonMember(&node, "present"), true)) {
            device.statusQueryResult = kNoSuchDevInst;
        } else {
            const std::uint32_t problem = host::jsonMemberUint32(node, "problem");
            device.problemNumber = problem;
            if (problem != 0) device.statusFlags |= kNodeHasProblem;
            // A problem overrides "started". A node with started true, problem 10 and
            // restartRequired true gets 0x400 + 0x100 = 0x500, and without the problem 0x8 + 0x100
            // = 0x108.
            if (host::jsonBool(&host::jsonMember(&node, "started"), false) && problem == 0) device.statusFlags |= kNodeStarted;
            if (host::jsonBool(&host::jsonMember(&node, "restartRequired"), false)) device.statusFlags |= kNodeNeedRestart;
        }
        std::string name = host::jsonString(&host::jsonMember(&node, "friendlyName"));
        // The description stands in when no friendly name was set, so a new device shows its
        // description until it is named.
        if (name.empty()) name = host::jsonString(&host::jsonMember(&node, "description"));
        device.friendlyName = host::toWide(name);
        list.devices.push_back(std::move(device));
    }
    return list;
}

// The instance id of the device that exposes this interface path, empty when none does.
std::u16string interfaceInstanceId(const host::Json& tree, const std::string& path) {
    const host::Json& nodes = host::jsonMember(&tree, "nodes");
    // An empty path is turned away before the search; otherwise it could match an interface entry
    // that has no path of its own.
    if (!nodes.isArray() || path.empty()) return {};
    for (const host::Json& node : std::get<host::JsonArray>(nodes)) {
        const host::Json& interfaces = host::jsonMember(&node, "interfaces");
        if (!interfaces.isArray()) continue;
        for (const host::Json& entry : std::get<host::JsonArray>(interfaces)) {
            if (host::equalsIgnoringAsciiCase(host::toWide(host::jsonString(&host::jsonMember(&entry, "path"))),
                                              host::toWide(path))) {
                return host::toWide(host::jsonString(&host::jsonMember(&node, "instanceId")));
            }
        }
    }
    return {};
}

// Joins three sources: the paths of the display configuration, the monitors they lead to, and the
// device tree that turns a monitor's adapter path into an instance id. The argument is ignored, as
// the query flags are the same for every call.
PathQuery queryAllPaths(bool) {
    PathQuery result;
    try {
        const host::Json tree = devicesTree();
        std::vector<host::DisplayConfigPath> paths;
        std::vector<host::SimulatedMonitor> monitors;
        // Sizes, paths and monitors are taken inside one callback, so they describe the same
        // desktop. Separate reads could size the buffers for one state and fill them from another.
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            std::uint32_t pathCount = 0, modeCount = 0;
            result.status = host::simulatedBufferSizes(displays, kQueryAllPathsVirtualModeAware, pathCount, modeCount);
            if (result.status != 0) return true;
            // Larger counts are refused before anything is allocated. The status is set by hand
            // here, since the size query itself succeeded.
            if (pathCount > 4096 || modeCount > 8192) {
                result.status = 122;
                return true;
            }
            paths.resize(pathCount);
            std::vector<host::DisplayConfigMode> modes(modeCount);
            result.status = host::simulatedQueryDisplayConfig(displays, kQueryAllPathsVirtualModeAware, pathCount,
                                                              paths.data(), modeCount, modes.data());
            // The query can lower the count it was given, so the vector is cut to what was filled
            // in, and to nothing when the query failed.
            paths.resize(result.status == 0 ? pathCount : 0);
            monitors = displays.monitors;
            return true;
        });
        for (const host::DisplayConfigPath& path : paths) {
            DisplayPath entry;
            entry.targetAvailable = path.targetInfo.targetAvailable != 0;
            entry.record = path;
            // A monitor belongs to a path when both halves of the adapter identifier and the
            // target id agree. The monitor's index goes into these lookups, so the list must keep
            // its original order. A path without a matching monitor is still returned, with its
            // names left unset.
            for (std::size_t i = 0; i < monitors.size(); ++i) {
                const host::DisplayConfigLuid adapter = host::simulatedMonitorAdapter(monitors[i], i);
                if (adapter.LowPart != path.targetInfo.adapterId.LowPart ||
                    adapter.HighPart != path.targetInfo.adapterId.HighPart ||
                    host::simulatedMonitorTarget(monitors[i], i) != path.targetInfo.id) {
                    continue;
                }
                entry.adapterInstanceId = interfaceInstanceId(tree, monitors[i].adapterPath);
                entry.sourceName = host::toWide(monitors[i].name);
                entry.connectorInstance = monitors[i].connector;
                break;
            }
            result.paths.push_back(std::move(entry));
        }
    } catch (const std::exception&) {
        result.status = kInternalError;
        // Paths may already have been added when something throws; they are dropped so that an
        // error status does not come with half a list.
        result.paths.clear();
    }
    return result;
}

// A desktop that cannot be read looks like one without displays, so the enumeration built on this
// ends at once and does not throw.
std::vector<host::SimulatedMonitor> desktop() {
    try {
        return host::simulatedGdiMonitors(host::readSimulatedDisplays());
    } catch (const std::exception&) {
        return {};
    }
}

// Negative sizes are raised to 0 before the conversion: -5 would otherwise become 4294967291. The
// simulation stores no colour depth, so 32 bits per pixel is reported throughout.
DisplaySettings settingsOf(const host::SimulatedMonitor& monitor) {
    return DisplaySettings{monitor.left,
                           monitor.top,
                           static_cast<std::uint32_t>(std::max(monitor.width, 0)),
                           static_cast<std::uint32_t>(std::max(monitor.height, 0)),
                           32,
                           monitor.refreshHz};
}

// A session file that cannot be read is treated like a machine where nobody is at the console.
std::uint32_t consoleSession() {
    try {
        const std::uint32_t id = host::simulatedConsoleSessionId(host::readSimulatedSessions());
        return id;
    } catch (const std::exception&) {
        return host::kNoSessionId;
    }
}

// The result starts as failed and becomes successful only after the checks have passed, so each
// early "return false" before that point is a refusal. Edits are made to a copy, and the stored
// monitor is not touched on any route that returns false.
std::int32_t changeDisplay(std::u16string_view name, const ModeRequest& mode, std::uint32_t flags) {
    const std::string target = host::toUtf8(name);
    std::int32_t result = kChangeFailed;
    try {
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            // Desktops of the second schema, and those with display configuration records, are not
            // changed through this call.
            if (host::isSimulatedWorldTables(displays) || displays.ccd) return false;
            const auto found = std::find_if(displays.monitors.begin(), displays.monitors.end(),
                                            [&](const host::SimulatedMonitor& monitor) { return monitor.name == target; });
            if (found == displays.monitors.end()) return false;
            host::SimulatedMonitor changed = *found;
            // A size counts only when width and height are both given. That keeps a request for a
            // width alone from being taken as the 0 x 0 request that detaches a monitor.
            const bool sized = (mode.fields & kFieldWidth) != 0 && (mode.fields & kFieldHeight) != 0;
            if (sized && mode.settings.width == 0 && mode.settings.height == 0) {
                // Off the desktop: the primary display cannot go.
                if (found->primary) return false;
                result = kChangeSuccessful;
                // A test request has its answer by now and must leave the monitor attached.
                if ((flags & kChangeTest) != 0) return false;
                found->detached = true;
                return true;
            }
            // A detached monitor comes back only with a size. A request that just moves it fails
            // and leaves it off the desktop.
            if (changed.detached && !sized) return false;
            changed.detached = false;
            // Values whose field bit is not set are ignored and the current ones stay. A request
            // with the position bit alone and left 2560 moves the monitor and keeps its size and
            // refresh rate.
            if ((mode.fields & kFieldPosition) != 0) {
                changed.left = mode.settings.left;
                changed.top = mode.settings.top;
            }
            // A width too large for the signed type turns negative, for example 4000000000 into
            // -294967296, and is then caught by the range check below.
            if ((mode.fields & kFieldWidth) != 0) changed.width = static_cast<std::int32_t>(mode.settings.width);
            if ((mode.fields & kFieldHeight) != 0) changed.height = static_cast<std::int32_t>(mode.settings.height);
            if ((mode.fields & kFieldFrequency) != 0) changed.refreshHz = mode.settings.refreshRate;
            // The range applies to the merged mode, including values the request did not touch. A
            // monitor stored with a refresh rate of 0 is refused until a request supplies a valid
            // one.
            if (changed.width < 1 || changed.width > 65536 || changed.height < 1 || changed.height > 65536 ||
                changed.refreshHz < 1 || changed.refreshHz > 1000) {
                return false;
            }
            result = kChangeSuccessful;
            if ((flags & kChangeTest) != 0) return false;
            if ((flags & kChangeSetPrimary) != 0) {
                // All marks are cleared before the copy is stored. The other way round, the loop
                // would also clear the mark of the display that was just made primary.
                for (host::SimulatedMonitor& monitor : displays.monitors) monitor.primary = false;
                changed.primary = true;
            }
            *found = changed;
            return true;
        });
    } catch (const std::exception&) {
        // An exception can arise after the callback has already set success, so the stored result
        // is not used here.
        return kChangeFailed;
    }
    return result;
}

// Takes out a node only if it has the display class and exactly this instance id, so an id that
// belongs to a monitor node is left alone. Returns false when there is no such node or the file
// cannot be updated.
bool removeDisplayNode(std::u16string_view instanceId) {
    bool removed = false;
    try {
        host::updateMachineJson("devices.json", [&](host::Json& tree) {
            host::Json* nodes = tree.isObject() ? &std::get<host::JsonObject>(tree)["nodes"] : nullptr;
            if (!nodes || !nodes->isArray()) return false;
            host::JsonArray& list = std::get<host::JsonArray>(*nodes);
            const auto found = std::find_if(list.begin(), list.end(), [&](const host::Json& node) {
                return host::equalsIgnoringAsciiCase(host::toWide(host::jsonString(&host::jsonMember(&node, "class"))),
                                                     u"{4D36E968-E325-11CE-BFC1-08002BE10318}") &&
                       host::toWide(host::jsonString(&host::jsonMember(&node, "instanceId"))) == instanceId;
            });
            if (found == list.end()) return false;
            // The nodes behind the erased one move up. With three nodes, removing the second makes
            // the old number 3 the new number 2, so numbers obtained earlier must be looked up
            // again.
            list.erase(found);
            removed = true;
            return true;
        });
    } catch (const std::exception&) {
        // An exception counts as not removed even if the node was already erased from the tree in
        // memory.
        return false;
    }
    return removed;
}

constexpr char kDisplayClass[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
constexpr char kMonitorClass[] = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";

bool nodeOfClass(const host::Json& node, const char* nodeClass) {
    return host::equalsIgnoringAsciiCase(host::toWide(host::jsonString(&host::jsonMember(&node, "class"))),
                                         host::toWide(nodeClass));
}

std::u16string nodeId(const host::Json& node) {
    return host::toWide(host::jsonString(&host::jsonMember(&node, "instanceId")));
}

// The pointer leads into the tree passed in, so that tree must be a named object that outlives it.
// Null stands for a tree without a node array.
const host::JsonArray* treeNodes(const host::Json& tree) {
    const host::Json& nodes = host::jsonMember(&tree, "nodes");
    return nodes.isArray() ? &std::get<host::JsonArray>(nodes) : nullptr;
}

// Runs change on the node with this instance id (without regard to case); false when there is none.
bool changeNode(std::u16string_view instanceId, const std::function<void(host::JsonArray&, std::size_t)>& change) {
    bool found = false;
    try {
        host::updateMachineJson("devices.json", [&](host::Json& tree) {
            if (!tree.isObject()) return false;
            host::Json& nodes = std::get<host::JsonObject>(tree)["nodes"];
            if (!nodes.isArray()) return false;
            host::JsonArray& list = std::get<host::JsonArray>(nodes);
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (!host::equalsIgnoringAsciiCase(nodeId(list[i]), instanceId)) continue;
                change(list, i);
                found = true;
                return true;
            }
            return false;
        });
    } catch (const std::exception&) {
        return false;
    }
    return found;
}

// Unlike most lookups here this one does not catch: a device file that cannot be read reaches the
// caller as an exception, while an unknown id gives an empty result.
std::optional<OpenedDevice> openDisplayDevice(std::u16string_view instanceId) {
    const host::Json tree = devicesTree();
    const host::JsonArray* nodes = treeNodes(tree);
    if (!nodes) return std::nullopt;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        const host::Json& node = (*nodes)[i];
        if (!nodeOfClass(node, kDisplayClass) || !host::equalsIgnoringAsciiCase(nodeId(node), instanceId)) continue;
        OpenedDevice opened;
        const host::Json& ids = host::jsonMember(&node, "hardwareIds");
        if (ids.isArray()) {
            std::vector<std::u16string> list;
            for (const host::Json& id : std::get<host::JsonArray>(ids)) list.push_back(host::toWide(host::jsonString(&id)));
            opened.device.hardwareIds = list;
        }
        opened.device.instanceId = nodeId(node);
        // The number counts all nodes and not just displays. If a monitor comes first and this
        // display second, its number is 2, the same number that the parent lookup gives for it.
        opened.node = static_cast<std::uint32_t>(i + 1);
        return opened;
    }
    return std::nullopt;
}

// Numbers are positions among all nodes plus one, so they can be passed straight to the parent
// lookup. A failed read is reported in the creation error and not thrown.
MonitorList presentMonitors() {
    MonitorList list;
    try {
        const host::Json tree = devicesTree();
        if (const host::JsonArray* nodes = treeNodes(tree)) {
            for (std::size_t i = 0; i < nodes->size(); ++i) {
                const host::Json& node = (*nodes)[i];
                if (!nodeOfClass(node, kMonitorClass) || !host::jsonBool(&host::jsonMember(&node, "present"), true)) continue;
                list.monitors.push_back(MonitorNode{nodeId(node), static_cast<std::uint32_t>(i + 1)});
            }
        }
    } catch (const std::exception&) {
        list.createError = static_cast<std::uint32_t>(kInternalError);
    }
    return list;
}

// Follows one link upward. If node 3 names the instance id of node 2 as its parent, the answer for
// 3 is 2, which can be compared with the number of an opened display device.
std::optional<std::uint32_t> parentNode(std::uint32_t node) {
    try {
        const host::Json tree = devicesTree();
        const host::JsonArray* nodes = treeNodes(tree);
        // Numbering starts at 1, so 0 names no node and would index before the start of the list
        // once 1 is subtracted.
        if (!nodes || node == 0 || node > nodes->size()) return std::nullopt;
        const host::Json& parent = host::jsonMember(&(*nodes)[node - 1], "parent");
        if (!parent.isString()) return std::nullopt;
        for (std::size_t i = 0; i < nodes->size(); ++i) {
            if (host::equalsIgnoringAsciiCase(nodeId((*nodes)[i]), host::toWide(std::get<std::string>(parent)))) {
                return static_cast<std::uint32_t>(i + 1);
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Windows separators are turned round so that a path built in Windows style can be found on Linux.
// The overload with an error code makes a missing file or folder a plain false and not an
// exception.
bool readableFile(std::u16string_view path) {
    std::string text = host::toUtf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::error_code error;
    return std::filesystem::is_regular_file(text, error);
}

// A new device in the making, with its id and chosen INF as the state carried between steps.
// Registering comes first, as it writes the node and fixes the id that binding and removal look
// for. Selecting stores the INF path that binding then records. The first two steps have nothing
// to simulate and succeed.
class SimulatedNewDevice : public NewDisplayDevice {
public:
    bool create() override { return true; }
    bool setHardwareId() override { return true; }
    bool registerDevice() override {
        try {
            host::updateMachineJson("devices.json", [&](host::Json& tree) {
                // A missing or unusable tree is replaced by an empty one, so a device can be added
                // to a machine that had none.
                if (!tree.isObject()) tree = host::JsonObject{};
                host::Json& nodes = std::get<host::JsonObject>(tree)["nodes"];
                if (!nodes.isArray()) nodes = host::JsonArray{};
                host::JsonArray& list = std::get<host::JsonArray>(nodes);
                // Takes the lowest free number: with 0000 and 0002 in use the new device is 0001.
                // Ids are compared without regard to case and against nodes of all classes. The
                // loop ends as soon as an id is set.
                for (int number = 0; number < 10000 && id_.empty(); ++number) {
                    // The longest result is 27 characters of prefix and 4 digits, which with the
                    // terminator is 32 bytes and fits.
                    char text[48];
                    std::snprintf(text, sizeof text, "ROOT\\ZORVANEVIRTUALDISPLAY\\%04d", number);
                    const std::u16string candidate = host::toWide(text);
                    if (std::none_of(list.begin(), list.end(), [&](const host::Json& node) {
                            return host::equalsIgnoringAsciiCase(nodeId(node), candidate);
                        })) {
                        id_ = candidate;
                    }
                }
                // All ten thousand numbers are in use, so no node is added and the registration
                // fails.
                if (id_.empty()) return false;
                host::JsonObject node;
                node["instanceId"] = host::toUtf8(id_);
                node["class"] = kDisplayClass;
                node["hardwareIds"] = host::JsonArray{host::Json("Root\\QrvVDD")};
                node["present"] = true;
                // The node exists from here on but does not run; binding a driver sets this to
                // true.
                node["started"] = false;
                node["description"] = "Zorvane Virtual Display";
                list.push_back(std::move(node));
                return true;
            });
        } catch (const std::exception&) {
            // The id may have been chosen before the update failed. Clearing it makes the return
            // value false and keeps the id of an unregistered device from being handed out.
            id_.clear();
        }
        return !id_.empty();
    }
    std::optional<std::u16string> instanceId() override {
        if (id_.empty()) return std::nullopt;
        return id_;
    }
    // This step reports failure by throwing the error code, where its neighbours return a value.
    // The length is tested before the file: 259 characters pass, and 260 give the path error
    // whether or not the file exists.
    void selectDriver(std::u16string_view infPath) override {
        if (infPath.size() >= 260) throw std::runtime_error("driver_path_too_long");
        if (!readableFile(infPath)) throw std::runtime_error("pinned_driver_selection_failed");
        inf_ = infPath;
    }
    // The result has three meanings: empty for a failed binding, true for a reboot needed and
    // false for none. The simulation gives only the first and the last.
    std::optional<bool> bindDriver() override {
        if (!changeNode(id_, [&](host::JsonArray& list, std::size_t i) {
                std::get<host::JsonObject>(list[i])["started"] = true;
                // The recorded path is what the lookup of the installed INF reads later, so a
                // device that was not bound has none.
                std::get<host::JsonObject>(list[i])["driverInf"] = host::toUtf8(inf_);
            })) {
            return std::nullopt;
        }
        return false;
    }
    bool remove() override { return removeDisplayNode(id_); }

private:
    std::u16string id_;
    std::u16string inf_;
};

// Accepts both separators, since paths here may be in Windows or Linux style: "C:\pkg\a.inf" gives
// "C:\pkg". A bare file name has no folder and gives an empty string.
std::u16string folderOf(std::u16string_view path) {
    const std::size_t cut = path.find_last_of(u"\\/");
    return std::u16string(cut == std::u16string_view::npos ? std::u16string_view() : path.substr(0, cut));
}

// Works like the query for all paths but takes the caller's flags and returns the raw records with
// their modes. The sizes and the query share one callback, so the buffers fit the state they are
// filled from.
ConfigQuery queryConfig(std::uint32_t flags) {
    ConfigQuery result;
    try {
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            std::uint32_t pathCount = 0, modeCount = 0;
            result.status = host::simulatedBufferSizes(displays, flags, pathCount, modeCount);
            if (result.status != 0) return true;
            // The same limits as in the query for all paths, but reported as -1.
            if (pathCount > 4096 || modeCount > 8192) {
                result.status = -1;
                return true;
            }
            result.paths.resize(pathCount);
            result.modes.resize(modeCount);
            result.status = host::simulatedQueryDisplayConfig(displays, flags, pathCount, result.paths.data(), modeCount,
                                                              result.modes.data());
            // Both vectors are cut to the counts the query returned and emptied when it failed, so
            // callers can use their sizes as the number of valid records.
            result.paths.resize(result.status == 0 ? pathCount : 0);
            result.modes.resize(result.status == 0 ? modeCount : 0);
            return true;
        });
    } catch (const std::exception&) {
        result.status = kInternalError;
    }
    return result;
}

// Goes from a source to a name in two steps: a path with this adapter and source id leads to a
// target, and the target leads to a monitor. Both halves of the adapter identifier must agree,
// since a restarted adapter differs in the high half.
std::optional<std::u16string> configSourceName(const host::DisplayConfigLuid& adapter, std::uint32_t id) {
    try {
        const host::SimulatedDisplays displays = host::readSimulatedDisplays();
        const std::vector<host::SimulatedMonitor> targets = host::simulatedTargetEntries(displays);
        for (const host::DisplayConfigPath& path : host::simulatedCcd(displays).paths) {
            if (path.sourceInfo.adapterId.LowPart != adapter.LowPart ||
                path.sourceInfo.adapterId.HighPart != adapter.HighPart || path.sourceInfo.id != id) {
                continue;
            }
            // Entries without a name are passed over. If this path yields nothing, the search goes
            // on with the next path of the same source, so one unnamed target does not end it.
            for (std::size_t i = 0; i < targets.size(); ++i) {
                const host::DisplayConfigLuid luid = host::simulatedMonitorAdapter(targets[i], i);
                if (luid.LowPart == path.targetInfo.adapterId.LowPart && luid.HighPart == path.targetInfo.adapterId.HighPart &&
                    host::simulatedMonitorTarget(targets[i], i) == path.targetInfo.id && !targets[i].name.empty()) {
                    return host::tryToWide(targets[i].name);
                }
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Replaces paths and modes together. A refusal comes back as the status of the simulated call, and
// an exception becomes 1359, so the caller has one value to test.
std::int32_t setConfig(const std::vector<host::DisplayConfigPath>& paths, const std::vector<host::DisplayConfigMode>& modes,
                       std::uint32_t flags) {
    std::int32_t result = kInternalError;
    try {
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            result = host::simulatedSetDisplayConfig(displays, host::SimulatedCcd{paths, modes}, flags);
            return true;
        });
    } catch (const std::exception&) {
        result = kInternalError;
    }
    return result;
}

// The resolution elements of the driver's settings text, in file order.
host::JsonArray settingsModes(const std::string& text) {
    host::JsonArray modes;
    const auto number = [&](std::size_t from, const char* open, const char* close) -> std::optional<std::int64_t> {
        const std::size_t start = text.find(open, from);
        if (start == std::string::npos) return std::nullopt;
        const std::size_t digits = start + std::strlen(open);
        const std::size_t end = text.find(close, digits);
        // At most 8 digits are accepted, so the value stays below 100000000 and cannot overflow.
        // An empty element is refused here; a sign or a space is refused in the loop.
        if (end == std::string::npos || end == digits || end - digits > 8) return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = digits; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The three tags are looked up separately from the start of the element, so their order within
    // it does not matter. Going on from the next character makes sure that the loop moves forward.
    for (std::size_t at = text.find("<resolution>"); at != std::string::npos; at = text.find("<resolution>", at + 1)) {
        const auto width = number(at, "<width>", "</width>");
        const auto height = number(at, "<height>", "</height>");
        const auto refresh = number(at, "<refresh_rate>", "</refresh_rate>");
        // An element with a missing or unreadable number is skipped and the others still count.
        if (width && height && refresh) {
            modes.push_back(host::JsonArray{host::Json(static_cast<double>(*width)), host::Json(static_cast<double>(*height)), host::Json(static_cast<double>(*refresh))});
        }
    }
    return modes;
}

// Works in three stages: read the settings from the recorded folder, update the device node, then
// give the adapter's monitors a new identifier. The outcome starts as failed and changes only once
// the node has accepted the restart, so an unknown device is a failure too.
DeviceRestart restartDevice(std::u16string_view instanceId) {
    DeviceRestart outcome = DeviceRestart::failed;
    const MachineValue folder = readValue(kVendorKey, u"VDDPATH");
    std::string settings;
    // Without a recorded folder, or with a file that cannot be opened, the text stays empty. The
    // restart still goes on, and the node then offers no modes beyond the current one.
    if (folder.status == 0) {
        std::string path = host::toUtf8(folder.value) + "/vdd_settings.xml";
        std::replace(path.begin(), path.end(), '\\', '/');
        std::ifstream in(path, std::ios::binary);
        settings.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> interfaces;
    changeNode(instanceId, [&](host::JsonArray& list, std::size_t i) {
        host::JsonObject& node = std::get<host::JsonObject>(list[i]);
        const auto flag = [&](const char* name) { return node[name].isBool() && std::get<bool>(node[name]); };
        // The lookup goes by instance id alone, so the class is tested here. Leaving early keeps
        // the outcome at failed.
        if (!nodeOfClass(list[i], kDisplayClass)) return;
        const double failures = host::jsonNumber(&node["restartFailures"], 0);
        // Counts down one refusal per call. With 2 stored, the first two restarts fail and leave 1
        // and then 0, and the third goes through.
        if (failures >= 1) {
            node["restartFailures"] = host::Json(failures - 1);
            return;
        }
        node["offeredModes"] = settingsModes(settings);
        if (flag("restartStops")) node["started"] = false;
        // A restart that asks for a reboot has still taken over the new modes above; only the
        // outcome differs.
        outcome = flag("restartReboot") ? DeviceRestart::needsReboot : DeviceRestart::restarted;
        const host::Json& paths = node["interfaces"];
        for (const host::Json& entry : paths.isArray() ? std::get<host::JsonArray>(paths) : host::JsonArray{})
            interfaces.push_back(host::jsonString(&host::jsonMember(&entry, "path")));
    });
    // Without interfaces no monitor can belong to this adapter, so there is no identifier to
    // renew.
    if (outcome == DeviceRestart::failed || interfaces.empty()) return outcome;
    try {
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            if (displays.ccd || host::isSimulatedWorldTables(displays)) return false;
            bool moved = false;
            for (std::size_t i = 0; i < displays.monitors.size(); ++i) {
                host::SimulatedMonitor& monitor = displays.monitors[i];
                if (std::find(interfaces.begin(), interfaces.end(), monitor.adapterPath) == interfaces.end()) continue;
                const host::DisplayConfigLuid luid = host::simulatedMonitorAdapter(monitor, i);
                // An adapter with high part 0 comes back with 1, while the low part stays. Path
                // records queried before the restart no longer match this monitor, so callers have
                // to query again.
                monitor.adapter = host::DisplayConfigLuid{luid.LowPart, luid.HighPart + 1};
                moved = true;
            }
            return moved;
        });
    } catch (const std::exception&) {
        // A desktop that cannot be updated makes the whole restart count as failed.
        return DeviceRestart::failed;
    }
    return outcome;
}

// What the driver offers a monitor beyond its current mode.
std::vector<DisplaySettings> offeredModes(const host::SimulatedMonitor& monitor) {
    std::vector<DisplaySettings> modes;
    if (monitor.adapterPath.empty()) return modes;
    try {
        const host::Json tree = devicesTree();
        const host::JsonArray* nodes = treeNodes(tree);
        // The two branches of the condition yield a copy of the list, which lives as long as the
        // loop. A missing node array thus becomes an empty run.
        for (const host::Json& node : nodes ? *nodes : host::JsonArray{}) {
            const host::Json& interfaces = host::jsonMember(&node, "interfaces");
            const host::Json& offered = host::jsonMember(&node, "offeredModes");
            if (!interfaces.isArray() || !offered.isArray()) continue;
            bool ours = false;
            for (const host::Json& entry : std::get<host::JsonArray>(interfaces)) {
                ours = ours || host::jsonString(&host::jsonMember(&entry, "path")) == monitor.adapterPath;
            }
            if (!ours) continue;
            for (const host::Json& mode : std::get<host::JsonArray>(offered)) {
                // An entry that is not an array throws here and ends the search; the modes
                // collected so far are returned. An array of another length is merely skipped.
                const host::JsonArray& triple = std::get<host::JsonArray>(mode);
                if (triple.size() != 3) continue;
                modes.push_back(DisplaySettings{0, 0, static_cast<std::uint32_t>(host::jsonNumber(&triple[0], 0)),
                                                static_cast<std::uint32_t>(host::jsonNumber(&triple[1], 0)), 32,
                                                static_cast<std::uint32_t>(host::jsonNumber(&triple[2], 0))});
            }
        }
    } catch (const std::exception&) {
    }
    return modes;
}

// machine/viewport.lock through the Linux named mutexes: a file others could open is refused.
ViewportLock takeViewportMutex() {
    ViewportLock lock;
    const host::NamedMutexAccess access =
        host::linuxNamedMutexAccess([](std::u16string_view) { return host::linuxRoot() / "machine" / "viewport.lock"; });
    host::NamedMutexTake take = host::takeNamedMutex(access, host::kViewportMutexName, 0);
    if (take.outcome == host::NamedMutexOutcome::held) {
        lock.outcome = ViewportLock::Outcome::taken;
        // The hold moves into the returned object, so the caller decides by that object's lifetime
        // how long the mutex is kept.
        lock.hold = std::move(take.hold);
    } else if (take.outcome == host::NamedMutexOutcome::refused) {
        lock.outcome = ViewportLock::Outcome::untrusted;
    }
    return lock;
}

// Gives the INF recorded at binding, split into file name and folder. A device that is unknown,
// absent or never bound gives an empty result, as does a device file that cannot be read.
std::optional<InstalledInf> installedInf(std::u16string_view instanceId) {
    try {
        const host::Json tree = devicesTree();
        const host::JsonArray* nodes = treeNodes(tree);
        if (!nodes) return std::nullopt;
        for (const host::Json& node : *nodes) {
            if (!nodeOfClass(node, kDisplayClass) || !host::equalsIgnoringAsciiCase(nodeId(node), instanceId)) continue;
            const host::Json& present = host::jsonMember(&node, "present");
            // Only an explicit false means absent; a node without this member is treated as
            // present.
            if (present.isBool() && !std::get<bool>(present)) return std::nullopt;
            const host::Json& inf = host::jsonMember(&node, "driverInf");
            if (!inf.isString()) return std::nullopt;
            const std::u16string path = host::toWide(std::get<std::string>(inf));
            const std::u16string folder = folderOf(path);
            // The 1 added skips the separator: "C:\pkg\a.inf" has the folder "C:\pkg" of 6
            // characters, so the name starts at 7. Without a folder the whole path is the name.
            return InstalledInf{path.substr(folder.empty() ? 0 : folder.size() + 1), folder};
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Callers name keys without the hive, and the simulated registry expects it in front. Reading adds
// the same prefix, so a value written through this key is found again.
std::string registryKey(std::u16string_view key) { return "HKLM\\" + host::toUtf8(key); }

}  // namespace

// Fills the table of calls that the helper uses for the machine. The functions capture nothing:
// what they change lives in the files of the simulated machine, so two tables made here act on the
// same machine.
HelperSystem platformHelperSystem() {
    HelperSystem system;
    system.makePerMonitorDpiAware = [] {};
    system.readMachineValue = readValue;
    system.displayClassDevices = displayClassDevices;
    // Called with rising indexes until the result is empty. The desktop is read again for each
    // call, so an index is good only while the displays do not change.
    system.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDevice> {
        const std::vector<host::SimulatedMonitor> monitors = desktop();
        if (index >= monitors.size()) return std::nullopt;
        const host::SimulatedMonitor& monitor = monitors[index];
        return DisplayDevice{host::toWide(monitor.name),
                             kAttachedToDesktop | (monitor.primary ? kPrimaryDevice : 0u), settingsOf(monitor)};
    };
    // Index 0 is the current mode and higher ones are the modes offered by the driver. With two
    // offered modes, indexes 0 to 2 answer and 3 ends the list.
    system.displayMode = [](std::u16string_view name, std::uint32_t index) -> std::optional<DisplaySettings> {
        std::vector<host::SimulatedMonitor> monitors = desktop();
        try {
            // A detached source still lists the modes it offers: its last one first.
            for (const host::SimulatedMonitor& monitor : host::readSimulatedDisplays().monitors) {
                // Detached monitors go behind the attached ones, so an attached display of the
                // same name is found first.
                if (monitor.detached) monitors.push_back(monitor);
            }
        } catch (const std::exception&) {
        }
        for (const host::SimulatedMonitor& monitor : monitors) {
            if (host::toWide(monitor.name) != name) continue;
            if (index == 0) return settingsOf(monitor);
            const std::vector<DisplaySettings> offered = offeredModes(monitor);
            // The subtraction cannot wrap, because index 0 has already been answered above.
            if (index - 1 < offered.size()) return offered[index - 1];
            return std::nullopt;
        }
        return std::nullopt;
    };
    system.queryAllPaths = queryAllPaths;
    // A process has a session even when nobody is at the console, so the marker for "no session"
    // becomes 0 here. The call for the console session passes the marker on unchanged.
    system.processSessionId = []() -> std::optional<std::uint32_t> {
        const std::uint32_t id = consoleSession();
        return id == host::kNoSessionId ? 0u : id;
    };
    system.activeConsoleSessionId = consoleSession;
    system.remoteSession = [] { return false; };
    system.fileExists = [](std::u16string_view path) {
        std::string text = host::toUtf8(path);
        std::replace(text.begin(), text.end(), '\\', '/');
        std::error_code error;
        // The link itself is examined and not its target, so a link that leads nowhere still
        // counts as existing. Any error gives false.
        return std::filesystem::symlink_status(text, error).type() != std::filesystem::file_type::not_found && !error;
    };
    system.isAdministrator = [] { return host::isProcessAdministrator(); };
    system.defaultInputDesktop = [] {
        try {
            const std::vector<host::SimulatedSession> sessions = host::readSimulatedSessions();
            const std::uint32_t console = host::simulatedConsoleSessionId(sessions);
            for (const host::SimulatedSession& session : sessions) {
                // The first session with the console's id decides. If none matches, or the
                // sessions cannot be read, the answer is false, as for a locked screen.
                if (session.id == console) return !session.locked;
            }
        } catch (const std::exception&) {
        }
        return false;
    };
    system.savedMode = [](std::u16string_view name, bool registry) -> std::optional<ModeRequest> {
        // A mode kept in the registry is not simulated, so callers must cope with an empty answer.
        // The current mode comes back with all five field bits set and can be passed to a later
        // change as it is.
        if (registry) return std::nullopt;
        for (const host::SimulatedMonitor& monitor : desktop()) {
            if (host::toWide(monitor.name) == name) {
                return ModeRequest{kFieldPosition | kFieldBitsPerPixel | kFieldWidth | kFieldHeight | kFieldFrequency,
                                   settingsOf(monitor)};
            }
        }
        return std::nullopt;
    };
    system.changeDisplaySettings = changeDisplay;
    // Failure is thrown with one fixed code whatever the cause, while the two deletions below
    // report it as false. A caller that undoes its work can thus go on after a failed deletion.
    system.writeMachineString = [](std::u16string_view key, std::u16string_view name, std::u16string_view text) {
        try {
            host::writeSimulatedRegistryValue(registryKey(key), host::toUtf8(name), "REG_SZ", host::Json(host::toUtf8(text)));
        } catch (const std::exception&) {
            throw std::runtime_error("registry_write_failed");
        }
    };
    system.deleteMachineValue = [](std::u16string_view key, std::u16string_view name) {
        try {
            return host::deleteSimulatedRegistryValue(registryKey(key), host::toUtf8(name));
        } catch (const std::exception&) {
            return false;
        }
    };
    system.deleteMachineTree = [](std::u16string_view key) {
        try {
            host::deleteSimulatedRegistryTree(registryKey(key));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    system.removeDevice = removeDisplayNode;
    system.openDisplayDevice = openDisplayDevice;
    system.presentMonitors = presentMonitors;
    system.parentNode = parentNode;
    system.setFriendlyName = [](std::u16string_view instanceId, std::u16string_view name) {
        // The lookup takes any class of node, so it serves monitors as well as adapters. The
        // result is false when no node has this id.
        return changeNode(instanceId, [&](host::JsonArray& list, std::size_t i) {
            std::get<host::JsonObject>(list[i])["friendlyName"] = host::toUtf8(name);
        });
    };
    // Tests just that the INF is there and records nothing; the device node learns its INF at
    // binding. As there, empty means failure and false means that no reboot is needed.
    system.installDriver = [](std::u16string_view infPath) -> std::optional<bool> {
        if (!readableFile(infPath)) return std::nullopt;
        return false;
    };
    system.newDisplayDevice = []() -> std::unique_ptr<NewDisplayDevice> { return std::make_unique<SimulatedNewDevice>(); };
    // Direct3D exists on Windows only.
    system.warpFeatureLevel = [] { return std::optional<std::uint32_t>(); };
    // This really waits, so a caller that polls for a device spends the time here, unlike on a
    // fake machine that merely counts the calls.
    system.sleep = [](std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); };
    system.queryConfig = queryConfig;
    system.sourceName = configSourceName;
    system.setDisplayConfig = setConfig;
    system.installedInf = installedInf;
    system.takeViewportMutex = takeViewportMutex;
    system.restartDevice = restartDevice;
    // There are no stored modes to apply, so this step reports success without touching the
    // desktop.
    system.applyRegisteredSettings = [] { return kChangeSuccessful; };
    system.driverStoreFolder = [](std::u16string_view infPath) -> std::optional<std::u16string> {
        if (!readableFile(infPath)) return std::nullopt;
        return folderOf(infPath);
    };
    return system;
}

}  // namespace display_helper
