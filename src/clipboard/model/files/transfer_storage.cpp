#include "clipboard/model/files/transfer_storage.h"

#include <stdexcept>

#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/files/local_files.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

bool hasPrefixAndHex(std::u16string_view name, std::u16string_view prefix, std::u16string_view suffix) {
    if (name.size() != prefix.size() + 32 + suffix.size()) return false;
    if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
    return host::isLowerHex32(name.substr(prefix.size(), 32));
}

void fail(const char* reason) { throw std::runtime_error(reason); }

struct Invalid {};

// The transfer directory's own checks: absolute, directly in the storage folder, the exact name.
void requireTransferDirectory(const TransferFileAccess& access, const std::u16string& storage,
                              const std::u16string& directory) {
    if (!access.isAbsolute(directory) || !samePath(access, parentPath(directory), storage) ||
        !isTransferDirectoryName(finalPathComponent(directory)))
        throw Invalid{};
}

// The directory, held open and seen to be a real directory.
TransferHandle lockTransferDirectory(const TransferFileAccess& access, const std::u16string& directory) {
    std::uint32_t error = 0;
    TransferHandle handle = access.open(directory, TransferOpen::lockDirectory, error);
    if (!handle) throw Invalid{};  // "clipboard_expiry_busy"
    std::uint32_t attributes = 0;
    if (!access.attributeTag(handle, attributes) || (attributes & kAttributeReparsePoint) != 0 ||
        (attributes & kAttributeDirectory) == 0)
        throw Invalid{};
    return handle;
}

}  // namespace

bool isTransferDirectoryName(std::u16string_view name) { return hasPrefixAndHex(name, u"transfer-", u""); }
bool isReceiptName(std::u16string_view name) { return hasPrefixAndHex(name, u"completed-", u".bin"); }
bool isStagedSourceName(std::u16string_view name) { return hasPrefixAndHex(name, u"source-", u""); }
bool isReceiptDraftName(std::u16string_view name) { return hasPrefixAndHex(name, u"completed-", u".new"); }

std::u16string transferIdOf(std::u16string_view directoryName) {
    return isTransferDirectoryName(directoryName) ? std::u16string(directoryName.substr(9)) : std::u16string();
}

std::u16string newTransferId(const host::CryptoAccess& crypto) {
    try {
        return u"transfer-" + host::randomHexToken(crypto);
    } catch (...) {
        fail("clipboard_transfer_id_failed");
    }
    return {};
}

void requireTrustedTransferParent(const std::u16string& folder, const TransferFileAccess& files) {
    if (!files.isAbsolute(folder)) fail("clipboard_transfer_parent_not_absolute");
    const std::u16string root = files.rootPrefix(folder);
    std::u16string current = root;
    std::size_t at = root.size();
    while (at < folder.size()) {
        std::size_t end = folder.find_first_of(u"\\/", at);
        if (end == std::u16string::npos) end = folder.size();
        const std::u16string_view component = std::u16string_view(folder).substr(at, end - at);
        at = end + 1;
        if (component.empty()) continue;
        if (component == u"." || component == u"..") fail("clipboard_transfer_parent_invalid");
        current = joinPath(files, current, component);
        const auto attributes = files.attributes(current);
        if (!attributes || (*attributes & kAttributeDirectory) == 0 || (*attributes & kAttributeReparsePoint) != 0)
            fail("clipboard_transfer_parent_untrusted");
    }
}

bool deleteTransferFiles(const std::u16string& storage, const std::vector<std::u16string>& paths,
                         const TransferFileAccess& access) {
    try {
        if (paths.empty() || paths.size() > 200000) return false;
        requireTrustedTransferParent(storage, access);
        const std::u16string directory = parentPath(paths.front());
        requireTransferDirectory(access, storage, directory);
        TransferHandle lock = lockTransferDirectory(access, directory);
        // Every path is checked before the first deletion.
        for (const auto& path : paths)
            if (!samePath(access, parentPath(path), directory) || !isSafeFileName(finalPathComponent(path))) return false;
        bool complete = true;
        for (const auto& path : paths) {
            std::uint32_t error = 0;
            TransferHandle file = access.open(path, TransferOpen::deleteFile, error);
            if (!file) {
                if (error != kErrorFileNotFound) complete = false;
                continue;
            }
            std::uint32_t attributes = 0;
            if (!access.attributeTag(file, attributes) ||
                (attributes & (kAttributeDirectory | kAttributeReparsePoint)) != 0 || !access.setDeleteDisposition(file))
                complete = false;
        }
        lock.reset();
        return access.removeDirectory(directory) && complete;
    } catch (...) {
        return false;
    }
}

bool deleteTransferTree(const std::u16string& storage, const std::u16string& directory,
                        const std::vector<TreeEntry>& entries, const TransferFileAccess& access) {
    try {
        if (entries.empty() || entries.size() > 200000) return false;
        requireTrustedTransferParent(storage, access);
        requireTransferDirectory(access, storage, directory);
        TransferHandle lock = lockTransferDirectory(access, directory);
        std::vector<std::u16string> targets;
        targets.reserve(entries.size());
        for (const auto& entry : entries) {
            std::u16string slashed = entry.path;
            for (char16_t& c : slashed)
                if (c == u'\\') c = u'/';
            if (windowsRelativePath(slashed, 1024, 512) != entry.path) return false;
            targets.push_back(joinRelative(access, directory, entry.path));
        }
        bool complete = true;
        for (std::size_t i = targets.size(); i-- > 0;) {
            std::uint32_t error = 0;
            TransferHandle handle = access.open(targets[i], TransferOpen::deleteEntry, error);
            if (!handle) {
                if (error != kErrorFileNotFound && error != kErrorPathNotFound) complete = false;
                continue;
            }
            std::uint32_t attributes = 0;
            if (!access.attributeTag(handle, attributes) || (attributes & kAttributeReparsePoint) != 0 ||
                ((attributes & kAttributeDirectory) != 0) != entries[i].isDirectory ||
                !access.setDeleteDisposition(handle))
                complete = false;
        }
        lock.reset();
        return access.removeDirectory(directory) && complete;
    } catch (...) {
        return false;
    }
}

void deleteRegularFile(const std::u16string& path, const TransferFileAccess& files) {
    try {
        std::uint32_t error = 0;
        TransferHandle handle = files.open(path, TransferOpen::deleteFile, error);
        if (!handle) return;
        std::uint32_t attributes = 0;
        if (files.attributeTag(handle, attributes) && (attributes & (kAttributeDirectory | kAttributeReparsePoint)) == 0)
            files.setDeleteDisposition(handle);
    } catch (...) {
    }
}

}  // namespace host::clipboard
