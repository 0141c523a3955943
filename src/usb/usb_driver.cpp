/*
 * Checks, installs and prepares the USB driver package and its controller, reaching the system
 * through UsbSystemAccess. DriverAccess::prepare runs the sequence: platform, package presence,
 * package verification, controller status, adoption or installation where needed, protection, and
 * last the detaching of stale devices. It works through a table of callables, which
 * nativeDriverAccess binds to the functions here. checkUsbDriverAtStart is a smaller path that
 * only detaches devices when the controller is already in status 1.
 */
#include "usb/usb_driver.h"

#include "foundation/text/text.h"
#include "usb/usb_controller.h"
#include "usb/usb_controller_interface.h"

namespace host::usb {

// One table serves both checks: usbDriverPackagePresent uses the names, verifyUsbDriverPackage the
// names and digests. A file added to the package needs an entry here to be covered by either loop.
const PackageTable& usbDriverPackage() {
    static const PackageTable table = {{
        {u"usbip2_ude.inf", ""},
        {u"usbip2_ude.sys", ""},
        {u"usbip2_ude.cat", ""},
        {u"usbip2_filter.inf", ""},
        {u"usbip2_filter.sys", ""},
        {u"usbip2_filter.cat", ""},
    }};
    return table;
}

std::u16string joinPath(const std::u16string& folder, std::u16string_view name) {
#ifdef _WIN32
    constexpr char16_t separator = u'\\';
#else
    constexpr char16_t separator = u'/';
#endif
    std::u16string out = folder;
    // Adds a separator only where one is needed: "a" and "a/" both give "a/b" outside Windows, and
    // an empty folder gives the bare name.
    if (!out.empty() && out.back() != separator) out.push_back(separator);
    out.append(name);
    return out;
}

std::u16string usbDriverDirectory(const UsbSystemAccess& system) {
    return joinPath(system.executableDirectory(), u"usb-driver");
}

bool usbDriverPackagePresent(const UsbSystemAccess& system, const std::u16string& folder, const PackageTable& table) {
    for (const PackageFile& file : table) {
        if (!system.fileExists(joinPath(folder, file.name))) return false;
    }
    return true;
}

// Returns an empty string for any failure, including an exception, so callers must treat empty as
// no digest and not compare it.
std::string fileSha256Hex(const UsbSystemAccess& system, const std::u16string& path) {
    try {
        const auto bytes = system.readVerifiableFile(path);
        if (!bytes) return {};
        // Hashed in 64 KiB pieces, as the file was read.
        const CryptoAccess& crypto = sharedCryptoAccess();
        CryptoHandle provider = sharedSha256Provider();
        if (provider == nullptr) return {};
        std::uint32_t objectLength = 0;
        if (crypto.objectLength(provider, objectLength) < 0) return {};
        std::vector<std::uint8_t> object(objectLength);
        CryptoHandle hash = nullptr;
        if (crypto.createHash(provider, object, hash) < 0) return {};
        // From here on failures go into ok instead of returning, so that destroyHash is reached
        // once the hash exists.
        bool ok = true;
        // A file of 150000 bytes goes in as 65536, 65536 and 18928. An empty file skips the loop
        // and still gets a digest.
        for (std::size_t at = 0; ok && at < bytes->size(); at += 65536) {
            const std::size_t piece = std::min<std::size_t>(65536, bytes->size() - at);
            ok = crypto.hashData(hash, std::span<const std::uint8_t>(bytes->data() + at, piece)) >= 0;
        }
        std::uint8_t digest[32];
        ok = ok && crypto.finishHash(hash, digest) >= 0;
        crypto.destroyHash(hash);
        return ok ? lowerHex(std::span<const std::uint8_t>(digest, 32)) : std::string();
    } catch (...) {
        return {};
    }
}

// The signer must equal kRequiredSigner exactly; a file for which no signer is found is refused.
bool isHardwareCompatibilitySigned(const UsbSystemAccess& system, const std::u16string& path) {
    const auto signer = system.authenticodeSigner(path);
    return signer && *signer == kRequiredSigner;
}

bool verifyCatalogMember(const UsbSystemAccess& system, const std::u16string& catalog, const std::u16string& file) {
    // The catalog's own signer is tested first, because membership in a catalog from another
    // signer proves nothing.
    if (!isHardwareCompatibilitySigned(system, catalog)) return false;
    return system.catalogHasMember(catalog, file);
}

// Checks every table file by digest first, then the signatures of both drivers. An exception
// counts as a failed verification.
bool verifyUsbDriverPackage(const UsbSystemAccess& system, const std::u16string& folder, const PackageTable& table) {
    try {
        for (const PackageFile& file : table) {
            const std::string digest = fileSha256Hex(system, joinPath(folder, file.name));
            // A failed hash comes back empty and is refused by itself, whatever the table holds.
            if (digest.empty() || digest != file.sha256) return false;
        }
        for (std::u16string_view base : {std::u16string_view(u"usbip2_ude"), std::u16string_view(u"usbip2_filter")}) {
            const std::u16string name(base);
            const std::u16string sys = joinPath(folder, name + u".sys");
            const std::u16string cat = joinPath(folder, name + u".cat");
            const std::u16string inf = joinPath(folder, name + u".inf");
            if (!isHardwareCompatibilitySigned(system, sys)) return false;
            // The .inf is vouched for through the catalog alone, while the .sys must also carry
            // the required signature itself.
            if (!verifyCatalogMember(system, cat, sys) || !verifyCatalogMember(system, cat, inf)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool isUsbPlatformSupported(const UsbSystemAccess& system) {
    const OsVersion v = system.osVersion();
    // All four conditions must hold, so a failed version query counts as unsupported. Build 17763
    // is the first accepted, 17762 is not.
    return v.ok && v.major >= 10 && v.build >= 17763 && v.productType == 1;
}

std::u16string readUsbDriverInstance(const UsbSystemAccess& system) {
    // An absent value reads as an empty string, so callers cannot tell it from a stored empty one.
    return system.readString(kUsbInstanceKey, kUsbInstanceValue).value_or(u"");
}

bool writeUsbDriverInstance(const UsbSystemAccess& system, const std::u16string& instanceId) {
    return system.writeString(kUsbInstanceKey, kUsbInstanceValue, instanceId);
}

// Installs the filter first and the controller node second, and returns 0 or the first error. An
// error in the second step leaves the filter installed; nothing is rolled back.
std::uint32_t installUsbDriver(const UsbSystemAccess& system, const std::u16string& folder, bool& restartRequired) {
    restartRequired = false;
    bool reboot = false;
    std::uint32_t error = system.installDriverPackage(joinPath(folder, u"usbip2_filter.inf"), reboot);
    if (error != 0) return error;
    if (reboot) restartRequired = true;
    const auto nodes = findUsbIpUdeDevices(system);
    if (!nodes) return kErrorGenFailure;
    // Reset so that the second step reports its own need for a restart; restartRequired keeps the
    // first one.
    reboot = false;
    error = system.installControllerNode(
        joinPath(folder, u"usbip2_ude.inf"), nodes->empty() ? std::u16string() : nodes->front(),
        [&system](const std::u16string& id) { return writeUsbDriverInstance(system, id); }, reboot);
    // Recorded before the error is tested, so the caller learns of a needed restart even when this
    // step fails.
    if (reboot) restartRequired = true;
    if (error != 0) return error;
    for (const auto& [key, name] : {std::pair{u"SYSTEM\\CurrentControlSet\\Services\\usbip2_ude\\Parameters", u"VerboseOn"},
                                    std::pair{u"SYSTEM\\CurrentControlSet\\Services\\usbip2_ude\\Parameters\\Wdf", u"VerboseOn"},
                                    std::pair{u"SYSTEM\\CurrentControlSet\\Services\\usbip2_ude\\Parameters\\Wdf", u"VerifierOn"},
                                    std::pair{u"SYSTEM\\CurrentControlSet\\Services\\usbip2_filter\\Parameters", u"VerboseOn"}}) {
        // These settings are optional: a failure on one neither stops the others nor turns a
        // finished installation into an error.
        try {
            system.setDwordIfKeyExists(key, name, 0);
        } catch (...) {
        }
    }
    return 0;
}

// Returns 0 when the controller is ready and otherwise a code for the step that ended it: 1
// package absent, 2 platform, 3 verification, 4 controller still in status 3, 5 installation
// failed or stopping, 6 restart needed, 7 protection. Verification has to stay ahead of
// installDriver, which changes the system.
int DriverAccess::prepare(const std::atomic<bool>& stopping, const UsbEventSink& events) const {
    if (!platformSupported()) {
        logUsbAction(events, 3, false, 1, 0);
        return 2;
    }
    if (!packagePresent()) {
        logUsbAction(events, 3, false, 2, 0);
        return 1;
    }
    if (!packageTrusted()) {
        logUsbAction(events, 5, false, 1, 0);
        return 3;
    }
    int s = controllerStatus();
    if (s == 4) {
        logUsbAction(events, 5, false, 4, 0);
        return 5;
    }
    if (s == 3) {
        const int d = adoptController ? adoptController() : 6;
        if (d != 1 && d != 2) {
            logUsbAction(events, 8, false, 3, static_cast<std::uint32_t>(d));
            return 4;
        }
        logUsbAction(events, 29, true, 0, 0);
        // A reported success is not enough. The status is read again, and only a value other than
        // 3 lets the sequence go on.
        s = controllerStatus();
        if (s == 3) {
            logUsbAction(events, 8, false, 3, static_cast<std::uint32_t>(d));
            return 4;
        }
    }
    if (s != 1) {
        // Last chance to stop before the system is changed.
        if (stopping) return 5;
        bool restart = false;
        const std::uint32_t r = installDriver(restart);
        if (r != 0) {
            logUsbAction(events, 5, false, r, 0);
            return 5;
        }
        // An installation without error can still leave the controller unready. The restart flag
        // then separates waiting for a restart, 6, from a failure, 5.
        if (controllerStatus() != 1) {
            logUsbAction(events, restart ? 7 : 5, false, 2, 0);
            return restart ? 6 : 5;
        }
        logUsbAction(events, 4, true, 0, 0);
    }
    if (stopping) return 5;
    // Protection is applied and then read back; both must succeed before the controller is used.
    if (!protectController() || !controllerProtected()) {
        logUsbAction(events, 6, false, 0, 0);
        return 7;
    }
    const int n = detachStaleDevices();
    // A result of zero or below is not logged and does not keep prepare from returning 0.
    if (n > 0) logUsbAction(events, 21, true, 0, static_cast<std::uint32_t>(n));
    return 0;
}

DriverAccess nativeDriverAccess(const UsbSystemAccess& system) {
    // The table holds a copy, so it stays valid whoever built it.
    auto s = std::make_shared<UsbSystemAccess>(system);
    DriverAccess a;
    // Each callable shares ownership of the one copy and works out the folder when called, so
    // verification and installation both go through usbDriverDirectory.
    a.packagePresent = [s] { return usbDriverPackagePresent(*s, usbDriverDirectory(*s)); };
    a.packageTrusted = [s] { return verifyUsbDriverPackage(*s, usbDriverDirectory(*s)); };
    a.platformSupported = [s] { return isUsbPlatformSupported(*s); };
    a.controllerStatus = [s] { return usbControllerStatus(*s); };
    a.installDriver = [s](bool& restart) { return installUsbDriver(*s, usbDriverDirectory(*s), restart); };
    a.protectController = [s] { return protectUsbController(*s); };
    a.controllerProtected = [s] { return isUsbControllerProtected(*s); };
    a.detachStaleDevices = [s] { return detachImportedUsbDevices(*s); };
    a.adoptController = [s] { return adoptUsbController(*s); };
    return a;
}

// Does not install, adopt or protect anything. Exceptions are swallowed, so a failed cleanup
// cannot stop the caller's start.
void checkUsbDriverAtStart(const UsbSystemAccess& system, const UsbEventSink& events) {
    try {
        if (usbControllerStatus(system) != 1) return;
        const int n = detachImportedUsbDevices(system);
        if (n > 0) logUsbAction(events, 21, true, 0, static_cast<std::uint32_t>(n));
    } catch (...) {
    }
}

}  // namespace host::usb
