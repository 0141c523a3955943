#include "setup/engine/native_display_package.h"

#include "foundation/text/text.h"

namespace host::setup {

namespace fs = std::filesystem;
using payload::Failure;

#ifndef ZORVANE_NATIVE_DISPLAY_DRIVER_SHA256
// Four comma-separated digests of the shipped package; a build without them knows none.
#define ZORVANE_NATIVE_DISPLAY_DRIVER_SHA256 ""
#endif

#ifndef ZORVANE_NATIVE_DISPLAY_CERTIFICATE_SHA1
// The signing certificate's thumbprint, 40 hexadecimal digits; a build without it trusts none.
#define ZORVANE_NATIVE_DISPLAY_CERTIFICATE_SHA1 ""
#endif

namespace {

bool isHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

std::string statusReply(std::uint32_t status, std::uint32_t problem) {
    return std::to_string(status) + "|" + std::to_string(problem);
}

}  // namespace

bool isDeviceInstanceId(std::u16string_view text) {
    constexpr std::u16string_view prefix = u"ROOT\\DISPLAY\\";
    if (text.size() < prefix.size() + 4 || text.size() > prefix.size() + 8) return false;
    if (ordinalUpperCase(text.substr(0, prefix.size())) != prefix) return false;
    for (const char16_t c : text.substr(prefix.size())) {
        if (!isHexDigit(c)) return false;
    }
    return true;
}

bool isOwnedHardwareIdList(std::u16string_view multiString) {
    if (multiString.size() < 2 || multiString[multiString.size() - 1] != u'\0' || multiString[multiString.size() - 2] != u'\0')
        return false;
    const std::u16string_view single = multiString.substr(0, multiString.size() - 2);
    if (single.find(u'\0') != std::u16string_view::npos) return false;
    return single.size() == kDriverHardwareId.size() && ordinalUpperCase(single) == ordinalUpperCase(kDriverHardwareId);
}

DriverPackagePins shippedDriverPackagePins() {
    DriverPackagePins pins;
    const std::string_view all = ZORVANE_NATIVE_DISPLAY_DRIVER_SHA256;
    std::size_t start = 0;
    for (std::string& pin : pins) {
        if (start > all.size()) break;
        const std::size_t comma = all.find(',', start);
        pin = std::string(all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        start = comma == std::string_view::npos ? all.size() + 1 : comma + 1;
    }
    return pins;
}

std::optional<CertificateThumbprint> shippedDriverCertificateThumbprint() {
    const std::string_view text = ZORVANE_NATIVE_DISPLAY_CERTIFICATE_SHA1;
    if (text.size() != 40) return std::nullopt;
    CertificateThumbprint thumbprint{};
    for (std::size_t i = 0; i < thumbprint.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        thumbprint[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return thumbprint;
}

bool isDriverCertificateTrusted(const CertificateStores& stores, const std::optional<CertificateThumbprint>& thumbprint) {
    if (!thumbprint || !stores.holds) return false;
    for (const std::u16string_view store : {std::u16string_view(u"Root"), std::u16string_view(u"TrustedPublisher")}) {
        const std::optional<bool> held = stores.holds(store, *thumbprint);
        if (!held || !*held) return false;
    }
    return true;
}

bool isDriverCertificateTrusted() {
    return isDriverCertificateTrusted(platformCertificateStores(), shippedDriverCertificateThumbprint());
}

fs::path DeviceRequestHandler::packageFolder() const {
    return paths_.programFiles / "Zorvane" / "Host" / productVersion_ / "bin" / "native-display-driver";
}

bool DeviceRequestHandler::handle(const std::vector<std::string>& fields, std::string& reply) {
    if (fields.size() < 2 || !fields[1].starts_with("pnp-")) return false;
    std::optional<std::u16string> argument;
    if (fields.size() == 3 && fields[2].size() <= 65536) argument = tryToWide(fields[2]);
    if (!argument) {
        reply = payloadErrorReply("payload_request_invalid");
        return true;
    }
    const std::string& kind = fields[1];
    if (kind == "pnp-inspect-v1") {
        if (!isDeviceInstanceId(*argument)) {
            reply = payloadErrorReply("pnp_instance_invalid");
            return true;
        }
        const pnp::DeviceInspection inspection = backend_->inspect(*argument);
        const std::string& state = inspection.state;
        if (state != "present" && state != "absent" && state != "unknown" && state != "foreign")
            reply = payloadErrorReply("pnp_inspection_invalid");
        else
            reply = "payload-v1|ok|" + state + "|" + statusReply(inspection.status, inspection.problem) + "\n";
    } else if (kind == "pnp-status-v1") {
        const pnp::DeviceStatus status = backend_->status(*argument);
        reply = "payload-v1|ok|" + statusReply(status.status, status.problem) + "\n";
    } else if (kind == "pnp-label-v1") {
        const std::string error = backend_->label(*argument);
        reply = error.empty() ? std::string("payload-v1|ok\n") : payloadErrorReply(error);
    } else if (kind == "pnp-remove-v1") {
        reply = std::string("payload-v1|ok|") + (backend_->remove(*argument) ? "1" : "0") + "\n";
    } else if (kind == "pnp-install-v1") {
        reply = installDriverPackage(*argument);
    } else {
        reply = payloadErrorReply("payload_request_invalid");
    }
    return true;
}

void DeviceRequestHandler::verifyPackage(const fs::path& folder) {
    requireRealDirectoryChain(files_, folder, {});
    const std::unique_ptr<PayloadHandle> directory = openExistingDirectory(files_, folder, OpenPurpose::DirectoryReadControl);
    requireProtectedDirectory(*directory);
    for (std::size_t i = 0; i < kDriverPackageFiles.size(); ++i) {
        Opened file = files_.open(folder / fs::path(std::u16string(kDriverPackageFiles[i])), OpenPurpose::SourceRead);
        if (!file.handle) throw Failure{"pnp_package_mismatch"};
        const AttributeTag tag = attributeTagOf(*file.handle);
        const std::optional<std::uint64_t> size = file.handle->size();
        if (tag.directory || tag.reparsePoint || !size) throw Failure{"pnp_package_mismatch"};
        if (lowerHex(sha256OfHandle(*file.handle, *size)) != pins_[i]) throw Failure{"pnp_package_mismatch"};
    }
}

std::string DeviceRequestHandler::installDriverPackage(const std::u16string& requestedInf) {
    if (!isSetupVersionText(productVersion_) || !files_.isCanonicalDrivePath(paths_.programFiles))
        return payloadErrorReply("payload_unavailable");
    const fs::path folder = packageFolder();
    const fs::path inf = folder / "LarkspurVirtualDisplayDriver.inf";
    if (!pathTextEqualIgnoringCase(fs::path(requestedInf), inf)) return payloadErrorReply("pnp_inf_invalid");
    try {
        verifyPackage(folder);
    } catch (const Failure& failure) {
        return payloadErrorReply(failure.code);
    }
    if (installAttempted_) return payloadErrorReply("pnp_install_already_attempted");
    installAttempted_ = true;
    std::u16string instanceId;
    bool reboot = false;
    const std::string error = backend_->install(inf, instanceId, reboot);
    if (!error.empty()) return payloadErrorReply(error);
    if (!isDeviceInstanceId(instanceId)) return payloadErrorReply("pnp_instance_invalid");
    return std::string("payload-v1|ok|") + (reboot ? "1" : "0") + "|" + toUtf8(instanceId) + "\n";
}

}  // namespace host::setup
