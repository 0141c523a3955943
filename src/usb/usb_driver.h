// The outside usbip-win2 drivers the USB redirection relies on: the package the host expects in
// its "usb-driver" folder (six files with pinned digests, Hardware Compatibility signatures and
// catalogs), the registry value that records the controller node the host owns, the table of
// driver operations the rest of the subsystem uses, the preparation that runs before a session's
// devices can attach, and the check at service start.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "usb/usb_events.h"
#include "usb/usb_system.h"

namespace host::usb {

struct PackageFile {
    std::u16string_view name;
    std::string_view sha256;  // 64 lower-case hexadecimal digits
};
using PackageTable = std::array<PackageFile, 6>;

// The package the host accepts. Its digests identify one release of the drivers and are fixed
// when that release is chosen for shipping; until then they are empty, and an empty pin matches
// no file, so no package counts as trusted.
const PackageTable& usbDriverPackage();

inline constexpr char16_t kUdeHardwareId[] = u"ROOT\\USBIP_WIN2\\UDE";
inline constexpr char16_t kUsbInstanceKey[] = u"SOFTWARE\\Zorvane\\Host\\Usb";
inline constexpr char16_t kUsbInstanceValue[] = u"Instance";
inline constexpr char16_t kRequiredSigner[] = u"Microsoft Windows Hardware Compatibility Publisher";

// The nine driver operations (Windows: the implementations below and in the controller files).
struct DriverAccess {
    std::function<bool()> packagePresent;
    std::function<bool()> packageTrusted;
    std::function<bool()> platformSupported;
    std::function<int()> controllerStatus;
    std::function<std::uint32_t(bool& restartRequired)> installDriver;
    std::function<bool()> protectController;
    std::function<bool()> controllerProtected;
    std::function<int()> detachStaleDevices;
    std::function<int()> adoptController;

    // The session's preparation: 0 ready; 1 package missing, 2 platform unsupported, 3 package
    // not trusted, 4 controller cannot be adopted, 5 installation failed (or the session ended),
    // 6 restart required, 7 controller not protected. Logs the events of each step.
    int prepare(const std::atomic<bool>& stopping, const UsbEventSink& events = operationalUsbEvents()) const;
};

DriverAccess nativeDriverAccess(const UsbSystemAccess& system = sharedUsbSystemAccess());

// folder + "\usb-driver" (the simulated machine's folder on Linux).
std::u16string usbDriverDirectory(const UsbSystemAccess& system);
// Joins a folder and a name with the platform's separator.
std::u16string joinPath(const std::u16string& folder, std::u16string_view name);

bool usbDriverPackagePresent(const UsbSystemAccess& system, const std::u16string& folder,
                             const PackageTable& table = usbDriverPackage());
// Digests, signatures and catalog membership of the six files; never throws.
bool verifyUsbDriverPackage(const UsbSystemAccess& system, const std::u16string& folder,
                            const PackageTable& table = usbDriverPackage());
// 64 lower-case hexadecimal digits, or empty for a missing, linked, too large or unreadable file.
std::string fileSha256Hex(const UsbSystemAccess& system, const std::u16string& path);
bool isHardwareCompatibilitySigned(const UsbSystemAccess& system, const std::u16string& path);
bool verifyCatalogMember(const UsbSystemAccess& system, const std::u16string& catalog, const std::u16string& file);

// Windows 10 build 17763 or later, workstation.
bool isUsbPlatformSupported(const UsbSystemAccess& system);

// Installs the filter package and the controller node; 0 or a Windows error.
std::uint32_t installUsbDriver(const UsbSystemAccess& system, const std::u16string& folder, bool& restartRequired);

std::u16string readUsbDriverInstance(const UsbSystemAccess& system);
bool writeUsbDriverInstance(const UsbSystemAccess& system, const std::u16string& instanceId);

// The service-start check: with the recorded controller running, plugs out devices a previous
// run left imported.
void checkUsbDriverAtStart(const UsbSystemAccess& system = sharedUsbSystemAccess(),
                           const UsbEventSink& events = operationalUsbEvents());

}  // namespace host::usb
