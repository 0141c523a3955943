// The virtual USB host controller's nodes: other software may install nodes with the same
// hardware id, so the host records the one it owns and classifies every node it finds; it can
// adopt an unrecorded node of its own package, remove the others, and replace a foreign
// controller when the settings program asks for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb/usb_driver.h"
#include "usb/usb_events.h"
#include "usb/usb_system.h"

namespace host::usb {

enum ControllerOwner : int {
    kOwnerNone = 0,
    kOwnerStarted = 1,
    kOwnerStopped = 2,
    kOwnerUnmarked = 3,
    kOwnerForeign = 4,
    kOwnerMultiple = 5,
    kOwnerUnknown = 6,
    kOwnerDuplicates = 7,
};

// "none", "started", ..., "duplicates"; "unknown" for any other value.
std::string controllerOwnerName(int value);

// Every ROOT node (present or not) whose hardware id is a multi-string that begins with the
// controller's id (case-insensitive); nothing when the enumeration failed.
std::optional<std::vector<std::u16string>> findUsbIpUdeDevices(const UsbSystemAccess& system);
bool isUsbIpUdeDevice(const DeviceNode& node);

struct ControllerPackage {
    bool ours = false;
    bool known = false;
};
// Whether the node's driver-store INF and files are the host's own package (`table`'s pins).
ControllerPackage usbControllerPackage(const UsbSystemAccess& system, const std::u16string& instanceId,
                                      const PackageTable& table = usbDriverPackage());

// Never throws (6 on failure).
int usbControllerState(const UsbSystemAccess& system, const PackageTable& table = usbDriverPackage());
// 0 no node; 1 the recorded node runs with its interface; 2 recorded but not running; 3 other
// nodes or none recorded; 4 the nodes could not be listed.
int usbControllerStatus(const UsbSystemAccess& system);
// Resolves "unmarked" and "duplicates"; a ControllerOwner value.
int adoptUsbController(const UsbSystemAccess& system, const PackageTable& table = usbDriverPackage());
// Removes every node but the recorded one: the count, or -1.
int removeOtherUsbControllers(const UsbSystemAccess& system, bool& restartRequired);

struct ReplacementAccess {
    std::function<bool()> platformSupported;
    std::function<bool()> packagePresent;
    std::function<bool()> packageTrusted;
    std::function<int()> owner;
    std::function<int(bool& restartRequired)> removeOthers;
    std::function<std::uint32_t(bool& restartRequired)> installDriver;
    std::function<int()> controllerStatus;
};
ReplacementAccess nativeReplacementAccess(const UsbSystemAccess& system = sharedUsbSystemAccess());

struct ReplacementResult {
    std::string error;  // empty on success
    bool restart = false;
    int removed = 0;    // -1 when the removal failed
};
ReplacementResult replaceForeignUsbController(const ReplacementAccess& access);
// {"error":E,"restart":B,"removed":N}; without confirmation nothing is checked or changed.
std::string usbReplacementJson(const ReplacementAccess& access, bool confirmed);
// The settings program's replacement: usbReplacementJson, then the stage 30 record (ok when
// "error" is empty, expected the "removed" count). Answers the reply text.
std::string usbReplacementAction(const ReplacementAccess& access, bool confirmed, const UsbEventSink& events);

}  // namespace host::usb
