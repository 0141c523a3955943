// The operating system as the USB driver, controller and protection code reaches it: files and
// their signatures, the OS version, the host's registry values, the device manager (SetupAPI and
// CfgMgr32), driver installation (newdev) and the controller's device interface and its requests.
// The members mirror the Windows calls closely so that every decision stays portable; Windows
// binds them to the real calls, Linux to the simulated machine (machine/devices.json,
// machine/registry.json, machine/trust.json) with a simulated controller in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host::usb {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;

// A node of the device manager's ROOT enumerator, present or not.
struct DeviceNode {
    std::u16string instanceId;
    // The hardware id property when it is a multi-string (at most 1020 bytes); nothing otherwise.
    std::optional<std::vector<std::u16string>> hardwareIds;
};

struct NodeStatus {
    bool located = false;  // a present device node
    bool started = false;  // DN_STARTED
    std::uint32_t problem = 0;
};

struct OsVersion {
    bool ok = false;
    std::uint32_t major = 0;
    std::uint32_t build = 0;
    std::uint8_t productType = 0;  // 1 workstation
};

struct UsbSystemAccess {
    // ---- Files ----
    // The folder of the running program (its path up to the last separator).
    std::function<std::u16string()> executableDirectory;
    // GetFileAttributesW succeeds.
    std::function<bool(const std::u16string& path)> fileExists;
    // The whole content of a regular file (no directory, no reparse point, not followed) of at
    // most 8 MiB; nothing otherwise.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::u16string& path)> readVerifiableFile;
    // WinVerifyTrust (Authenticode, no UI, no revocation, cache-only retrieval) and, when it
    // passes, the first signer's simple display name (at most 256 characters); nothing otherwise.
    std::function<std::optional<std::u16string>(const std::u16string& path)> authenticodeSigner;
    // The file's catalog hash (SHA256) is a member of the catalog, by WinVerifyTrust with a
    // catalog subject. The catalog's own signature is checked by the caller.
    std::function<bool(const std::u16string& catalog, const std::u16string& member)> catalogHasMember;
    std::function<OsVersion()> osVersion;  // RtlGetVersion

    // ---- Registry, HKEY_LOCAL_MACHINE through the 64-bit view ----
    // A REG_SZ value of at most 511 characters; nothing for a missing key or value or another type.
    std::function<std::optional<std::u16string>(const std::u16string& key, const std::u16string& name)> readString;
    // Creates the key (non-volatile) and writes the REG_SZ value.
    std::function<bool(const std::u16string& key, const std::u16string& name, const std::u16string& data)> writeString;
    // Sets a REG_DWORD only where the key exists; failures are ignored.
    std::function<void(const std::u16string& key, const std::u16string& name, std::uint32_t data)> setDwordIfKeyExists;

    // ---- Device manager ----
    // Every member of the ROOT enumerator, present or not, in enumeration order; nothing when the
    // enumeration failed (or passed 65536 members).
    std::function<std::optional<std::vector<DeviceNode>>()> rootNodes;
    // CM_Locate_DevNode (present) and CM_Get_DevNode_Status.
    std::function<NodeStatus(const std::u16string& instanceId)> nodeStatus;
    // The node can still be located, as a phantom too.
    std::function<bool(const std::u16string& instanceId)> nodeExists;
    // "InfPath" of the node's driver key (REG_SZ, not empty).
    std::function<std::optional<std::u16string>(const std::u16string& instanceId)> nodeInfPath;
    // SetupGetInfDriverStoreLocationW of an installed INF name: the INF's full path in the store.
    std::function<std::optional<std::u16string>(const std::u16string& infName)> driverStoreLocation;
    // Opens the node in a new set, checks its hardware id is the controller's, removes it (DIF_REMOVE).
    std::function<bool(const std::u16string& instanceId)> removeNode;
    // The same check, then SPDRP_SECURITY_SDS.
    std::function<bool(const std::u16string& instanceId, const std::u16string& sddl)> setNodeSecurity;
    // Present interfaces of a class; nothing when the list cannot be read or its size is outside
    // 2 to 4096 characters.
    std::function<std::optional<std::vector<std::u16string>>(const std::u16string& classGuid)> presentInterfaces;
    // Present device ids of the "USB" enumerator; nothing when the size is outside 2 to 1048576
    // characters or the read fails.
    std::function<std::optional<std::vector<std::u16string>>()> presentUsbDeviceIds;
    // NodeStatus of a device id (any enumerator).
    std::function<NodeStatus(const std::u16string& deviceId)> deviceStatus;

    // ---- Driver installation ----
    // DiInstallDriverW without flags: 0 or the Windows error; `reboot` when it asks for one.
    std::function<std::uint32_t(const std::u16string& inf, bool& reboot)> installDriverPackage;
    // The controller node steps: read the INF's class, create a node (class, description,
    // hardware id) when `existing` is empty or open it, restrict the driver search to the INF,
    // build the compatible list, register a new node, give its instance id to `record` (false:
    // ERROR_ACCESS_DENIED), install the driver (DiInstallDevice). A new node is removed again
    // when a step before the installation fails. 0 or the Windows error.
    std::function<std::uint32_t(const std::u16string& inf, const std::u16string& existing,
                                const std::function<bool(const std::u16string& instanceId)>& record, bool& reboot)>
        installControllerNode;

    // ---- The controller's device interface ----
    // Opens the interface for reading and writing, sends one request, closes. 0 with `output`
    // cut to the bytes returned, or the Windows error (of the open or of the request).
    std::function<std::uint32_t(const std::u16string& path, std::uint32_t code, const std::vector<std::uint8_t>& input,
                                std::size_t outputSize, std::vector<std::uint8_t>& output)>
        deviceIoControl;
    // 0 when the interface opens for reading and writing, else the Windows error.
    std::function<std::uint32_t(const std::u16string& path)> openReadWrite;
    // Opens the interface (read, WRITE_DAC, READ_CONTROL) and sets the SDDL's DACL on it as a
    // protected DACL of a kernel object.
    std::function<bool(const std::u16string& path, const std::u16string& sddl)> protectInterface;
    // While impersonating a restricted token (every group but Everyone, Authenticated Users,
    // Users and integrity labels disabled, the user disabled, no privilege but change notify):
    // finds the single interface of the class and opens it for reading and writing. The error of
    // that open (0 when it opened; the last error when no path was found), or nothing when the
    // token could not be made or impersonated.
    std::function<std::optional<std::uint32_t>(const std::u16string& classGuid)> restrictedOpenError;
};

UsbSystemAccess windowsUsbSystemAccess();
UsbSystemAccess linuxUsbSystemAccess();
UsbSystemAccess platformUsbSystemAccess();
// The binding of this build, made once.
const UsbSystemAccess& sharedUsbSystemAccess();

}  // namespace host::usb
