#include "setup/engine/payload_files.h"

#include "foundation/text/text.h"

namespace host::setup {

namespace fs = std::filesystem;
using payload::Failure;

bool pathTextEqualIgnoringCase(const fs::path& a, const fs::path& b) {
    const std::u16string left = a.u16string();
    const std::u16string right = b.u16string();
    return left.size() == right.size() && ordinalUpperCase(left) == ordinalUpperCase(right);
}

fs::path parentPathText(const fs::path& path) {
    const fs::path::string_type& text = path.native();
    const std::size_t cut = text.find_last_of(fs::path::preferred_separator);
    if (cut == fs::path::string_type::npos) return path;
    const std::size_t keep = path.has_root_name() ? 3 : 1;
    return fs::path(text.substr(0, cut < keep ? keep : cut));
}

fs::path joinRelative(const fs::path& folder, std::u16string_view relative) {
    fs::path out = folder;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = relative.find(u'\\', start);
        out /= fs::path(std::u16string(relative.substr(start, bar == std::u16string_view::npos ? bar : bar - start)));
        if (bar == std::u16string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

fs::path withSuffix(const fs::path& path, std::u16string_view suffix) {
    return fs::path(path.native() + fs::path(std::u16string(suffix)).native());
}

std::unique_ptr<PayloadHandle> openExistingDirectory(const PayloadFileAccess& access, const fs::path& path,
                                                     OpenPurpose purpose) {
    Opened opened = access.open(path, purpose);
    if (!opened.handle) throw Failure{"payload_destination_missing"};
    const AttributeTag tag = attributeTagOf(*opened.handle);
    if (tag.reparsePoint) throw Failure{"payload_link_refused"};
    if (!tag.directory) throw Failure{"payload_destination_missing"};
    return std::move(opened.handle);
}

fs::path finalPathOf(PayloadHandle& handle) {
    std::optional<fs::path> path = handle.finalPath();
    if (!path) throw Failure{"payload_path_unverified"};
    return *path;
}

fs::path longPathOf(const PayloadFileAccess& access, const fs::path& path) {
    std::optional<fs::path> longPath = access.longPath(path);
    if (!longPath) throw Failure{"payload_path_unverified"};
    return *longPath;
}

void requireRealDirectoryChain(const PayloadFileAccess& access, const fs::path& path, const fs::path& stopFolder) {
    fs::path current = path;
    for (;;) {
        const PathAttributes attributes = access.attributes(current);
        if (attributes.error != OpenError::None || !attributes.directory) throw Failure{"payload_destination_missing"};
        if (attributes.reparsePoint) throw Failure{"payload_link_refused"};
        if (current.native().size() < 4) return;
        if (!stopFolder.empty() && pathTextEqualIgnoringCase(current, stopFolder)) return;
        const fs::path parent = parentPathText(current);
        if (parent.native() == current.native()) return;
        current = parent;
    }
}

void requireProtectedDirectory(PayloadHandle& handle) {
    const std::optional<SecurityFacts> facts = handle.security();
    if (!facts || !securityMeets(*facts, AccessPolicy::AdministratorControlled))
        throw Failure{"payload_destination_unprotected"};
}

AttributeTag attributeTagOf(PayloadHandle& handle) {
    const std::optional<AttributeTag> tag = handle.attributeTag();
    if (!tag) throw Failure{"payload_identity_unavailable"};
    return *tag;
}

FileIdentity fileIdentityOf(PayloadHandle& handle) {
    const std::optional<FileIdentity> identity = handle.identity();
    if (!identity) throw Failure{"payload_identity_unavailable"};
    return *identity;
}

bool deleteByHandle(PayloadHandle& handle) { return handle.deleteSelf(); }

bool renameByHandle(PayloadHandle& handle, const fs::path& target) {
#ifdef _WIN32
    if (target.native().rfind(L"\\\\?\\", 0) != 0) return false;
#endif
    if (!handle.renameTo(target)) return false;
    if (!pathTextEqualIgnoringCase(finalPathOf(handle), target)) throw Failure{"payload_link_refused"};
    // The move itself reaches the disk too, as a write-through move does: the renamed file's
    // handle is flushed after it (the Linux binding's rename flushes the folder as well).
    return handle.flush();
}

bool deleteIfSameFile(const PayloadFileAccess& access, const fs::path& path, const FileIdentity& identity) {
    Opened opened = access.open(path, OpenPurpose::ForDelete);
    if (!opened.handle) return opened.error == OpenError::NotFound;
    if (!(fileIdentityOf(*opened.handle) == identity)) return false;
    return deleteByHandle(*opened.handle);
}

std::u16string randomHexTag(const CryptoAccess& crypto) {
    std::array<std::uint8_t, 6> bytes{};
    if (!crypto.genRandom || crypto.genRandom(bytes) < 0) throw Failure{"payload_hash_unavailable"};
    return toWide(lowerHex(bytes));
}

std::array<std::uint8_t, 32> sha256OfHandle(PayloadHandle& handle, std::uint64_t length) {
    payload::FileBlocks blocks;
    blocks.rewind = [&handle] { return handle.rewind(); };
    blocks.read = [&handle](std::span<std::uint8_t> buffer) { return handle.read(buffer); };
    return payload::sha256OfFile(blocks, length);
}

bool isRegularFile(const PayloadFileAccess& access, const fs::path& path) {
    Opened opened = access.open(path, OpenPurpose::Attributes);
    if (!opened.handle) return false;
    const AttributeTag tag = attributeTagOf(*opened.handle);
    return !tag.directory && !tag.reparsePoint;
}

}  // namespace host::setup
