// The simulated machine's control interfaces: one for every present "ROOT\DISPLAY\" device of
// machine/devices.json, unless the node says "controlInterface": false; "controlOpenError": N
// makes its open fail with N.
#include <string>

#include "display/virtual/driver/control_transport.h"
#include "display/virtual/driver/linux/simulated_control_driver.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/text/text.h"

namespace virtual_display::driver {

namespace {

// Ends every path the probe builds, so ROOT\DISPLAY\0001 comes out as \\?\ROOT#DISPLAY#0001
// followed by this text.
constexpr char16_t kClassSuffix[] = u"#{5f894d6c-3a69-48a2-86ef-e4c671932d63}";

InterfaceProbe probeSimulated() {
    InterfaceProbe out;
    try {
        const host::Json devices = host::readMachineJson("devices.json");
        const host::Json& nodes = host::jsonMember(&devices, "nodes");
        if (nodes.isArray()) {
            for (const host::Json& node : std::get<host::JsonArray>(nodes)) {
                const std::string id = host::jsonString(&host::jsonMember(&node, "instanceId"));
                // Searching from position 0 makes this a prefix test, and one that minds letter
                // case.
                if (id.rfind("ROOT\\DISPLAY\\", 0) != 0) continue;
                if (!host::jsonBool(&host::jsonMember(&node, "present"), true)) continue;
                if (!host::jsonBool(&host::jsonMember(&node, "controlInterface"), true)) continue;
                ProbedInterface probed;
                std::u16string path = u"\\\\?\\" + host::toWide(id);
                for (char16_t& c : path)
                    if (c == u'\\' && &c > &path[3]) c = u'#';
                probed.path = path + kClassSuffix;
                const double openError = host::jsonNumber(&host::jsonMember(&node, "controlOpenError"), 0);
                probed.opened = openError == 0;
                probed.openError = static_cast<std::uint32_t>(openError);
                probed.instanceId = host::toWide(id);
                out.interfaces.push_back(std::move(probed));
            }
        }
    } catch (const std::exception&) {
        out.status = 13;  // ERROR_INVALID_DATA
        // A fault in a later node also drops the interfaces gathered before it, so status 13 comes
        // with an empty list.
        out.interfaces.clear();
        return out;
    }
    // 2 is ERROR_FILE_NOT_FOUND: the file was read but no node qualified.
    if (out.interfaces.empty()) out.status = 2;
    return out;
}

}  // namespace

ControlInterfaceAccess platformControlInterfaceAccess(ControlCallTimings timings) {
    ControlInterfaceAccess access;
    access.probe = probeSimulated;
    access.open = [timings](const std::u16string& path) -> std::unique_ptr<ControlTransport> {
        // Probes again on each open, so an edit to devices.json since the caller's own probe
        // counts. A path that has gone, or whose node has a nonzero controlOpenError, gives a null
        // transport.
        for (const ProbedInterface& probed : probeSimulated().interfaces)
            if (probed.path == path && probed.opened) return simulatedControlTransport(timings);
        return nullptr;
    };
    return access;
}

}  // namespace virtual_display::driver
