#include "clipboard/model/files/clipboard_storage.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/model/files/source_staging.h"
#include "clipboard/model/files/transfer_storage.h"

namespace host::clipboard {
namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::mutex& localTreeCheckLock() {
    static std::mutex lock;
    return lock;
}
std::function<bool(const std::u16string&)>& localTreeCheck() {
    static std::function<bool(const std::u16string&)> check;
    return check;
}

struct UsageScan {
    const TransferFileAccess& files;
    // The top level and the nested folders have bounds of their own: a tree's entries never
    // count against the top-level bound.
    std::size_t topCounted = 0;
    std::size_t nestedCounted = 0;
    std::uint64_t sum = 0;

    void addFile(const TransferHandle& handle, bool top) {
        std::int64_t size = 0;
        if (!files.fileSize(handle, size) || size < 0 ||
            static_cast<std::uint64_t>(size) > kStorageQuotaBytes - sum)
            fail(top ? "Clipboard storage quota exceeded" : "Clipboard storage contains an untrusted or oversized entry");
        sum += static_cast<std::uint64_t>(size);
    }

    void scan(const std::u16string& folder, std::uint64_t depth) {
        const bool top = depth == 0;
        std::vector<TransferDirectoryEntry> entries;
        bool more = false;
        const std::size_t room = top ? kStorageTopEntries : kStorageAllEntries - std::min(nestedCounted, kStorageAllEntries);
        if (files.listFolder(folder, room, entries, more) != 0)
            fail(top ? "directory_iterator::directory_iterator" : "Clipboard storage contains an untrusted or oversized entry");
        for (const auto& entry : entries) {
            std::size_t& counted = top ? topCounted : nestedCounted;
            if (++counted > (top ? kStorageTopEntries : kStorageAllEntries))
                fail("Clipboard storage contains too many entries");
            const std::u16string path = joinPath(files, folder, entry.name);
            std::uint32_t error = 0;
            TransferHandle handle = files.open(path, top ? TransferOpen::lockDirectory : TransferOpen::inspect, error);
            std::uint32_t attributes = 0;
            if (!handle || !files.attributeTag(handle, attributes) || (attributes & kAttributeReparsePoint) != 0)
                fail(top ? "Clipboard storage entry changed" : "Clipboard storage contains an untrusted or oversized entry");
            if ((attributes & kAttributeDirectory) != 0) {
                if (depth + 1 > kStorageMaxDepth) fail("Clipboard storage is nested too deeply");
                handle.reset();
                scan(path, depth + 1);
            } else {
                addFile(handle, top);
            }
        }
        if (more) fail("Clipboard storage contains too many entries");
    }
};

// A transfer whose files are on the clipboard, or whose tree is the published local tree, stays.
bool heldByClipboard(const TransferFileAccess& files, const std::u16string& transfer,
                     const std::vector<std::u16string>& clipboardPaths) {
    for (const auto& path : clipboardPaths)
        if (samePath(files, parentPath(path), transfer)) return true;
    return isPublishedLocalTree(transfer);
}

// Deletes a receipted transfer and then its receipt; false when the transfer stays.
bool deleteReceipted(const std::u16string& root, const std::u16string& receiptName, const std::u16string& id,
                     const TransferReceipt& receipt, const TransferFileAccess& files) {
    const std::u16string transfer = joinPath(files, root, u"transfer-" + id);
    const bool deleted = receipt.isTree ? deleteTransferTree(root, transfer, receipt.entries, files)
                                        : deleteTransferFiles(root, receipt.files, files);
    if (deleted) deleteRegularFile(joinPath(files, root, receiptName), files);
    return deleted;
}

// A top level too full for one more transfer (its folder and its receipt) lets its oldest
// receipted transfers go before their 24 hours, oldest first, never one the clipboard holds: a
// day of pastes must not refuse the next one.
void letOldestGo(const std::u16string& root, const std::vector<std::u16string>& clipboardPaths,
                 const TransferFileAccess& files) {
    std::vector<TransferDirectoryEntry> entries;
    bool more = false;
    if (files.listFolder(root, kStorageAllEntries, entries, more) != 0 || more) return;
    std::size_t count = entries.size();
    if (count + 2 <= kStorageTopEntries) return;
    struct Held {
        std::uint64_t completedAt;
        std::u16string name;
        TransferReceipt receipt;
    };
    std::vector<Held> receipted;
    for (const auto& entry : entries) {
        if (!isReceiptName(entry.name)) continue;
        try {
            TransferReceipt receipt = readTransferReceipt(root, joinPath(files, root, entry.name), entry.name.substr(10, 32), files);
            receipted.push_back({receipt.completedAt, entry.name, std::move(receipt)});
        } catch (const std::exception&) {
        }
    }
    std::sort(receipted.begin(), receipted.end(), [](const Held& a, const Held& b) {
        return a.completedAt != b.completedAt ? a.completedAt < b.completedAt : a.name < b.name;
    });
    for (const Held& held : receipted) {
        if (count + 2 <= kStorageTopEntries) break;
        const std::u16string id = held.name.substr(10, 32);
        if (heldByClipboard(files, joinPath(files, root, u"transfer-" + id), clipboardPaths)) continue;
        if (deleteReceipted(root, held.name, id, held.receipt, files)) count -= std::min<std::size_t>(count, 2);
    }
}

void expireListed(const std::u16string& root, const std::vector<TransferDirectoryEntry>& entries,
                  const std::vector<std::u16string>& clipboardPaths, const TransferFileAccess& files) {
    const std::uint64_t now = files.systemTime() / 10000;
    for (const auto& entry : entries) {
        if (!isReceiptName(entry.name)) continue;
        const std::u16string id = entry.name.substr(10, 32);
        TransferReceipt receipt;
        try {
            receipt = readTransferReceipt(root, joinPath(files, root, entry.name), id, files);
        } catch (const std::exception&) {
            continue;
        }
        // A receipt dated ahead by more than the expiry age was written under a clock that ran
        // ahead; kept until the clock catches up, it would hold its room for that lead.
        const bool ahead = receipt.completedAt > now;
        if (ahead ? receipt.completedAt - now <= kTransferExpiryMs : now - receipt.completedAt < kTransferExpiryMs)
            continue;
        if (heldByClipboard(files, joinPath(files, root, u"transfer-" + id), clipboardPaths)) continue;
        deleteReceipted(root, entry.name, id, receipt, files);
    }
}

}  // namespace

Storage::Storage(std::u16string path, const TransferFileAccess& files) : files_(files), path_(std::move(path)) {
    if (!files_.isAbsolute(path_)) fail("Clipboard storage path must be absolute");
    const std::u16string root = files_.rootPrefix(path_);
    std::vector<std::u16string> components;
    std::size_t at = root.size();
    while (at < path_.size()) {
        std::size_t end = path_.find_first_of(u"\\/", at);
        if (end == std::u16string::npos) end = path_.size();
        const std::u16string component = path_.substr(at, end - at);
        at = end + 1;
        if (component.empty()) continue;
        if (component == u"." || component == u"..") fail("Clipboard storage path is invalid");
        components.push_back(component);
    }
    std::u16string current = root;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const bool whole = i + 1 == components.size();
        current = joinPath(files_, current, components[i]);
        const std::uint32_t created = files_.createDirectory(current, whole);
        if (created != 0 && created != kErrorAlreadyExists) fail("Clipboard storage directory cannot be created");
        std::uint32_t error = 0;
        TransferHandle handle = files_.open(current, TransferOpen::lockDirectory, error);
        if (!handle) fail("Clipboard storage directory is unavailable");
        std::uint32_t attributes = 0;
        if (!files_.attributeTag(handle, attributes)) fail("Clipboard storage attributes");
        if ((attributes & kAttributeDirectory) == 0 || (attributes & kAttributeReparsePoint) != 0)
            fail("Clipboard storage directory is untrusted");
        if (whole) {
            switch (files_.securePrivateDirectory(handle)) {
            case DirectorySecurity::ok: break;
            case DirectorySecurity::ownerUntrusted: fail("Clipboard storage owner is untrusted");
            case DirectorySecurity::cannotRestrict: fail("Clipboard storage ACL cannot be restricted");
            case DirectorySecurity::aclUntrusted: fail("Clipboard storage ACL is untrusted");
            }
        }
        directoryHandles_.push_back(std::move(handle));
    }
    if (components.empty()) fail("Clipboard storage path is invalid");
}

std::uint64_t clipboardStorageUsage(const std::u16string& root, const TransferFileAccess& files) {
    UsageScan scan{files};
    scan.scan(root, 0);
    return scan.sum;
}

void expireClipboardTransfers(const std::u16string& root, const std::vector<std::u16string>& clipboardPaths,
                              const TransferFileAccess& files) {
    // Expired transfers go before anything is counted: a root filled by a day of pastes would
    // otherwise refuse every later one before its oldest could expire.
    std::vector<TransferDirectoryEntry> entries;
    bool more = false;
    if (files.listFolder(root, kStorageAllEntries, entries, more) != 0) fail("directory_iterator::directory_iterator");
    expireListed(root, entries, clipboardPaths, files);
    if (more) fail("Clipboard storage contains too many entries");
}

void requireClipboardStorageRoom(const std::u16string& root, std::uint64_t bytes,
                                 const std::vector<std::u16string>& clipboardPaths, const TransferFileAccess& files) {
    if (bytes > 9007199254740991ULL) fail("clipboard_total_size_limit");
    expireClipboardTransfers(root, clipboardPaths, files);
    letOldestGo(root, clipboardPaths, files);
    const std::uint64_t used = clipboardStorageUsage(root, files);
    if (used > kStorageQuotaBytes || bytes > kStorageQuotaBytes - used) fail("clipboard_disk_full");
}

void sweepClipboardStorage(const std::u16string& root, const std::vector<std::u16string>& clipboardPaths,
                           const TransferFileAccess& files) noexcept {
    try {
        // Past the top-level bound too: this is what brings a root back under it.
        std::vector<TransferDirectoryEntry> entries;
        bool more = false;
        if (files.listFolder(root, kStorageAllEntries, entries, more) != 0) return;
        expireListed(root, entries, clipboardPaths, files);
        std::set<std::u16string> receipted;
        for (const auto& entry : entries)
            if (isReceiptName(entry.name)) receipted.insert(entry.name.substr(10, 32));
        for (const auto& entry : entries) {
            const std::u16string path = joinPath(files, root, entry.name);
            if (isReceiptDraftName(entry.name)) {
                deleteRegularFile(path, files);
                continue;
            }
            if (!isTransferDirectoryName(entry.name) || (entry.attributes & kAttributeDirectory) == 0 ||
                (entry.attributes & kAttributeReparsePoint) != 0 || receipted.contains(transferIdOf(entry.name)) ||
                heldByClipboard(files, path, clipboardPaths))
                continue;
            removeTreeBestEffort(path, 0, files);
        }
    } catch (...) {
    }
}

void deleteTransferReceipt(const std::u16string& root, const std::vector<std::u16string>& paths,
                           const TransferFileAccess& files) {
    try {
        if (paths.empty()) return;
        const std::u16string receipt = receiptPathFor(root, parentPath(paths.front()), files);
        if (!receipt.empty()) deleteRegularFile(receipt, files);
    } catch (...) {
    }
}

std::unique_ptr<IncomingContent> createIncomingContent(const std::string& format, std::vector<Item> items,
                                                       const std::u16string* root,
                                                       const std::vector<std::u16string>& clipboardPaths,
                                                       const SourceLimits& limits, const TransferFileAccess& files) {
    auto content = std::make_unique<IncomingContent>(format, limits, root != nullptr ? *root : std::u16string());
    if (format == "richtext") {
        static const char* const kOrder[] = {"text", "html", "rtf"};
        if (items.empty() || items.size() > 3 || items[0].kind != "text") fail("clipboard_rtf_invalid");
        int last = -1;
        for (const auto& item : items) {
            int rank = -1;
            for (int k = 0; k < 3; ++k)
                if (item.kind == kOrder[k]) rank = k;
            if (rank <= last) fail("clipboard_rtf_invalid");
            last = rank;
            const std::uint64_t bound = rank == 0 ? limits.maxTextBytes : limits.maxRichBytes;
            if (item.size > bound) fail("clipboard_text_too_large");
            if (rank > 0 && item.size == 0) fail("clipboard_rtf_invalid");
        }
    } else if (format == "image") {
        if (items.size() != 1 || items[0].kind != "png" || items[0].size < 1 || items[0].size > 268435456 ||
            items[0].width < 1 || items[0].height < 1 ||
            static_cast<std::uint64_t>(items[0].width) * items[0].height > 64000000)
            fail("clipboard_image_too_large");
    } else if (format == "tree") {
        if (root == nullptr) fail("clipboard_transfer_directory_failed");
        std::uint64_t total = 0;
        for (const auto& item : items) {
            if (item.kind != "file") continue;
            if (item.size > limits.maxTotalBytes - total) fail("clipboard_total_size_limit");
            total += item.size;
        }
        if (!treeReceiptFits(items)) fail("clipboard_entry_count_limit");
        requireClipboardStorageRoom(*root, total, clipboardPaths, files);
        content->tree = prepareIncomingTree(*root, items, limits, files);
    } else {
        fail("unsupported_clipboard_format");
    }
    if (format != "tree") {
        content->resizeBuffers(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) content->buffers[i].expected = items[i].size;
    }
    content->items = std::move(items);
    return content;
}

bool isPublishedLocalTree(const std::u16string& folder) {
    std::function<bool(const std::u16string&)> check;
    {
        std::lock_guard lock(localTreeCheckLock());
        check = localTreeCheck();
    }
    try {
        return check && check(folder);
    } catch (...) {
        return false;
    }
}

void setPublishedLocalTreeCheck(std::function<bool(const std::u16string&)> check) {
    std::lock_guard lock(localTreeCheckLock());
    localTreeCheck() = std::move(check);
}

}  // namespace host::clipboard
