#include "display-helper/helper_package.h"

#include <stdexcept>

#include "foundation/crypto/hash_stream.h"
#include "foundation/text/text.h"

namespace display_helper {

std::u16string joinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
    return path + std::u16string(name);
}

std::u16string driverPackageDirectory(const PackageSystem& system) {
    std::u16string folder = system.moduleDirectory();
    while (folder.size() > 1 && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
    return joinPath(folder, u"driver");
}

PathAttributes requirePathKind(const PackageSystem& system, std::u16string_view path, bool expectFolder) {
    const PathAttributes attributes = system.attributes(path);
    if (!attributes.readable) throw std::runtime_error("driver_file_unavailable");
    if (attributes.reparsePoint) throw std::runtime_error("driver_path_reparse_point");
    if (attributes.directory != expectFolder) throw std::runtime_error("driver_path_type_invalid");
    return attributes;
}

std::vector<OpenHandle> lockDriverPackage(const PackageSystem& system, std::u16string_view folder) {
    std::vector<OpenHandle> handles;
    requirePathKind(system, folder, true);
    handles.push_back(system.openShareRead(folder, true));
    if (!handles.back()) throw std::runtime_error("driver_package_lock_failed");
    for (const std::u16string_view name : kPackageFiles) {
        const std::u16string path = joinPath(folder, name);
        requirePathKind(system, path, false);
        handles.push_back(system.openShareRead(path, false));
        if (!handles.back()) throw std::runtime_error("driver_package_lock_failed");
    }
    return handles;
}

std::string fileSha256Hex(const PackageSystem& system, std::u16string_view path) {
    static const host::CryptoAccess crypto = host::platformCryptoAccess();
    host::HashStream hash(crypto, u"SHA256", "driver_hash_failed");
    if (!system.readFile(path, [&](std::span<const std::uint8_t> block) { hash.update(block); })) {
        throw std::runtime_error("driver_file_unavailable");
    }
    return host::lowerHex(hash.finish(32));
}

namespace {

void requirePinnedFiles(const PackageSystem& system, std::u16string_view folder, const PackagePins& pins,
                        std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::u16string path = joinPath(folder, kPackageFiles[i]);
        requirePathKind(system, path, false);
        if (fileSha256Hex(system, path) != pins[i]) throw std::runtime_error("driver_hash_mismatch");
    }
}

}  // namespace

void verifyDriverPackage(const PackageSystem& system, std::u16string_view folder, const PackagePins& pins) {
    requirePathKind(system, folder, true);
    requirePinnedFiles(system, folder, pins, 4);
    const std::u16string inf = joinPath(folder, kPackageFiles[0]);
    const std::u16string dll = joinPath(folder, kPackageFiles[1]);
    const std::u16string catalog = joinPath(folder, kPackageFiles[2]);
    if (!system.authenticodeTrusted(catalog) || !system.authenticodeTrusted(dll)) {
        throw std::runtime_error("driver_signature_untrusted");
    }
    if (!system.catalogCoversFile(catalog, inf) || !system.catalogCoversFile(catalog, dll)) {
        throw std::runtime_error("driver_catalog_membership_invalid");
    }
}

void verifyDriverPackageFiles(const PackageSystem& system, std::u16string_view folder, const PackagePins& pins) {
    requirePinnedFiles(system, folder, pins, 3);
    const std::u16string inf = joinPath(folder, kPackageFiles[0]);
    const std::u16string dll = joinPath(folder, kPackageFiles[1]);
    const std::u16string catalog = joinPath(folder, kPackageFiles[2]);
    if (!system.authenticodeTrusted(catalog) || !system.authenticodeTrusted(dll) ||
        !system.catalogCoversFile(catalog, inf) || !system.catalogCoversFile(catalog, dll)) {
        throw std::runtime_error("driver_signature_untrusted");
    }
}

void requireAdministratorControlled(const PackageSystem& system, std::u16string_view folder) {
    const std::optional<host::SecurityFacts> facts = system.security(folder);
    if (!facts || !host::securityMeets(*facts, host::AccessPolicy::AdministratorControlled)) {
        throw std::runtime_error("viewport_package_not_administrator_controlled");
    }
}

void requireAdministratorControlledPackage(const PackageSystem& system, std::u16string_view folder) {
    requireAdministratorControlled(system, folder);
    for (const std::u16string_view name : kPackageFiles) requireAdministratorControlled(system, joinPath(folder, name));
}

}  // namespace display_helper

namespace display_helper {

// The package this build ships: tools/virtual_display_package (the simulated machine's driver).
// A build for a driver release pins that release's files here.
const PackagePins& shippedPackagePins() {
    static const PackagePins pins = {
        "fe0f135eeb292849c3787bdc41761806bd3d61cf30d679855636d9976d44c04a",
        "6117e40766f917c50ef74f5ce6ec9d9bd2b30fd0754b411e779d4ac9bc174aa1",
        "f5ad1bb282b8003a0e6a3efbe53662e2fc00bb874d45d9ec7270d2d13f339828",
        "cd92e88d724ae3ef8373d94c33a99d6bd5a30315eefd931f6438e5bf5d782955",
    };
    return pins;
}

}  // namespace display_helper
