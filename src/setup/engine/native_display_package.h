// The "pnp-" requests of the install script: the native display device node under ROOT\DISPLAY
// that carries the driver's hardware id, created and installed from the installed driver package
// once that package matches the digests built into the program, and inspected, labelled or
// removed on request. Only a node of the display class whose one hardware id is the driver's is
// ever touched.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/engine/payload_engine.h"
#include "setup/engine/payload_files.h"

namespace host::setup {

inline constexpr std::u16string_view kDriverHardwareId = u"Root\\LarkspurVirtualDisplay";
inline constexpr std::u16string_view kNativeDisplayName = u"Zorvane Virtual Display Adapter";
inline constexpr std::u16string_view kDisplayClassGuid = u"{4D36E968-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view kNativeDisplayNodesKey = "SOFTWARE\\Zorvane\\Host\\NativeDisplayNodes";

namespace pnp {

inline constexpr std::uint32_t kUnknownProblem = 0xFFFFFFFFu;

struct DeviceStatus {
    std::uint32_t status = 0;
    std::uint32_t problem = kUnknownProblem;
};

struct DeviceInspection {
    std::string state = "unknown";  // "present", "absent", "unknown" or "foreign"
    std::uint32_t status = 0;
    std::uint32_t problem = kUnknownProblem;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual DeviceStatus status(const std::u16string& instanceId) = 0;
    virtual DeviceInspection inspect(const std::u16string& instanceId) = 0;
    // Empty on success, else a reason code.
    virtual std::string install(const std::filesystem::path& inf, std::u16string& instanceId, bool& rebootRequired) = 0;
    virtual std::string label(const std::u16string& instanceId) = 0;
    virtual bool remove(const std::u16string& instanceId) = 0;
};

// The process-wide backend of this build: SetupAPI on Windows, the simulated device tree
// (machine/devices.json) on Linux.
Backend& machineBackend();

}  // namespace pnp

// "ROOT\DISPLAY\" (any case) and 4 to 8 hexadecimal digits.
bool isDeviceInstanceId(std::u16string_view text);
// A hardware-id multi-string (with its terminating NULs) that names the driver alone.
bool isOwnedHardwareIdList(std::u16string_view multiString);

inline constexpr std::array<std::u16string_view, 4> kDriverPackageFiles = {
    u"LarkspurVirtualDisplayDriver.inf", u"LarkspurVirtualDisplayDriver.cat", u"LarkspurVirtualDisplayDriver.dll",
    u"LarkspurVirtualDisplayDriver.cer"};
// SHA-256 of each package file in kDriverPackageFiles order, lower-case hexadecimal.
using DriverPackagePins = std::array<std::string, 4>;
// The digests of the package that ships, from the build settings; empty ones match no file.
DriverPackagePins shippedDriverPackagePins();

// The SHA-1 thumbprint of the driver's signing certificate.
using CertificateThumbprint = std::array<std::uint8_t, 20>;
// The thumbprint of the certificate that ships, from the build settings; none when the build
// does not know it.
std::optional<CertificateThumbprint> shippedDriverCertificateThumbprint();

// The local machine's system stores, opened read-only and only when they exist.
struct CertificateStores {
    // Whether the store ("Root", "TrustedPublisher") holds the certificate; nothing when the
    // store cannot be opened.
    std::function<std::optional<bool>(std::u16string_view store, const CertificateThumbprint&)> holds;
};
CertificateStores platformCertificateStores();

// Both "Root" and "TrustedPublisher" hold the certificate.
bool isDriverCertificateTrusted(const CertificateStores& stores, const std::optional<CertificateThumbprint>& thumbprint);
bool isDriverCertificateTrusted();

class DeviceRequestHandler {
public:
    DeviceRequestHandler(SetupPaths paths, std::string productVersion, pnp::Backend* backend, PayloadFileAccess files,
                         DriverPackagePins pins)
        : paths_(std::move(paths)),
          productVersion_(std::move(productVersion)),
          backend_(backend),
          files_(std::move(files)),
          pins_(std::move(pins)) {}

    // False for a request that is not a "pnp-" kind; else true with one reply line.
    bool handle(const std::vector<std::string>& fields, std::string& reply);
    std::string installDriverPackage(const std::u16string& requestedInf);
    std::filesystem::path packageFolder() const;

private:
    void verifyPackage(const std::filesystem::path& folder);

    SetupPaths paths_;
    std::string productVersion_;
    pnp::Backend* backend_;
    PayloadFileAccess files_;
    DriverPackagePins pins_;
    bool installAttempted_ = false;
};

}  // namespace host::setup
