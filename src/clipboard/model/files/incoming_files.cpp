#include "clipboard/model/files/incoming_files.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/transfer_storage.h"

namespace host::clipboard {
namespace {

constexpr std::uint64_t kMaxSafe = 9007199254740991ULL;
constexpr std::uint64_t kFreeSpaceReserve = 67108864;

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void requireFreeSpace(const TransferFileAccess& files, const std::u16string& folder, std::uint64_t total) {
    const auto free = files.freeSpace(folder);
    if (free && (*free < kFreeSpaceReserve || total >= *free - kFreeSpaceReserve)) fail("clipboard_disk_full");
}

// The transfer directory in `folder` (four tries at a fresh name), held open and checked.
void createTransferDirectory(const TransferFileAccess& files, const std::u16string& folder, std::u16string& directory,
                             TransferHandle& lock, bool& namedStreams) {
    for (int attempt = 0; attempt < 4 && directory.empty(); ++attempt) {
        directory = joinPath(files, folder, newTransferId());
        const std::uint32_t error = files.createDirectory(directory, true);
        if (error == 0) break;
        directory.clear();
        if (error != kErrorAlreadyExists) fail("clipboard_transfer_directory_failed");
    }
    if (directory.empty()) fail("clipboard_transfer_directory_failed");
    std::uint32_t error = 0;
    lock = files.open(directory, TransferOpen::lockDirectory, error);
    if (!lock) fail("clipboard_transfer_directory_lock_failed");
    std::uint32_t attributes = 0;
    if (!files.attributeTag(lock, attributes) || (attributes & kAttributeReparsePoint) != 0)
        fail("clipboard_transfer_directory_untrusted");
    namedStreams = files.namedStreams(lock);
}

void writeMarkOfTheWeb(const TransferFileAccess& files, const std::u16string& path) {
    const auto* text = reinterpret_cast<const std::uint8_t*>(kMarkOfTheWeb.data());
    if (!files.writeZoneIdentifier(path, std::span<const std::uint8_t>(text, kMarkOfTheWeb.size())))
        fail("clipboard_transfer_file_create_failed");
}

TransferHandle createTransferFile(const TransferFileAccess& files, const std::u16string& path) {
    std::uint32_t error = 0;
    TransferHandle handle = files.open(path, TransferOpen::createNew, error);
    if (!handle) fail("clipboard_transfer_file_create_failed");
    return handle;
}

void checkChunk(bool finished, std::uint64_t written, std::uint64_t size, std::uint64_t offset,
                std::span<const std::uint8_t> bytes) {
    if (finished || offset != written || bytes.empty() || bytes.size() > kMaxSourceChunk || bytes.size() > size - written)
        fail("clipboard_chunk_out_of_order_or_bounds");
}

void hashChunk(Sha256Stream& hash, std::span<const std::uint8_t> bytes) {
    try {
        hash.update(bytes);
    } catch (...) {
        fail("clipboard_hash_update_failed");
    }
}

void finishWrittenFile(const TransferFileAccess& files, TransferHandle& handle, Sha256Stream& hash,
                       std::uint64_t written, std::uint64_t size, const std::string& expected) {
    if (written != size || !isLowerHexDigest(expected) || hash.hexDigest() != expected)
        fail("clipboard_transfer_hash_mismatch");
    if (!files.flush(handle)) fail("clipboard_transfer_flush_failed");
    handle.reset();
}

}  // namespace

void appendArrived(std::vector<std::uint8_t>& buffer, const std::uint8_t* data, std::size_t size,
                   std::uint64_t declared) {
    constexpr std::size_t kFirstRoom = 65536;
    const std::size_t needed = buffer.size() + size;
    if (needed > buffer.capacity()) {
        std::size_t room = std::max({needed, kFirstRoom, buffer.capacity() * 2});
        if (declared >= needed && room > declared) room = static_cast<std::size_t>(declared);
        buffer.reserve(room);
    }
    buffer.insert(buffer.end(), data, data + size);
}

void writeTransferBytes(const TransferFileAccess& files, const TransferHandle& handle, std::span<const std::uint8_t> bytes,
                        std::atomic<std::uint64_t>* bytesStaged, std::atomic<std::uint64_t>* progressTicks) {
    std::uint32_t written = 0;
    const std::uint32_t error = files.write(handle, bytes, written);
    if (error == kErrorHandleDiskFull || error == kErrorDiskFull || error == kErrorDiskQuotaExceeded)
        fail("clipboard_disk_full");
    if (error != 0 || written != bytes.size()) fail("clipboard_transfer_write_failed");
    if (bytesStaged != nullptr) bytesStaged->fetch_add(bytes.size());
    if (progressTicks != nullptr) progressTicks->fetch_add(1);
}

// ---- IncomingFiles ----

std::unique_ptr<IncomingFiles> prepareIncomingFiles(const std::u16string& folder, std::vector<IncomingEntry> entries,
                                                    const TransferFileAccess& files) {
    std::unique_ptr<IncomingFiles> holder(new IncomingFiles(files));
    if (entries.empty() || entries.size() > 200000) fail("clipboard_file_count_limit");
    std::set<std::u16string> keys;
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        if (!isSafeFileName(entry.name)) fail("clipboard_selected_file_unavailable");
        if (entry.size > kMaxSafe) fail("clipboard_file_name_or_size_limit");
        if (entry.size > kMaxSafe - total) fail("clipboard_total_size_limit");
        total += entry.size;
        if (!keys.insert(upperCaseName(entry.name)).second) fail("clipboard_duplicate_file_name");
    }
    holder->entries_ = std::move(entries);
    requireTrustedTransferParent(folder, files);
    holder->parent_ = folder;
    requireFreeSpace(files, folder, total);
    bool namedStreams = false;
    createTransferDirectory(files, folder, holder->directory_, holder->directoryLock_, namedStreams);
    for (const auto& entry : holder->entries_) {
        auto file = std::make_unique<IncomingFile>();
        file->name = entry.name;
        file->size = entry.size;
        const std::u16string path = joinPath(files, holder->directory_, entry.name);
        file->handle = createTransferFile(files, path);
        file->hash = std::make_unique<Sha256Stream>();
        holder->files_.push_back(std::move(file));
        if (namedStreams) writeMarkOfTheWeb(files, path);
    }
    return holder;
}

IncomingFiles::~IncomingFiles() {
    if (!committed_ && !discarded_) discard();
}

void IncomingFiles::writeChunk(std::uint64_t index, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (committed_ || discarded_ || index >= files_.size()) fail("clipboard_transfer_not_active");
    IncomingFile& file = *files_[index];
    checkChunk(file.finished, file.written, file.size, offset, bytes);
    writeTransferBytes(access_, file.handle, bytes);
    hashChunk(*file.hash, bytes);
    file.written += bytes.size();
    received_ += bytes.size();
}

void IncomingFiles::finishFile(std::uint64_t index, const std::string& expectedSha256) {
    if (committed_ || discarded_ || index >= files_.size()) fail("clipboard_transfer_not_active");
    IncomingFile& file = *files_[index];
    if (file.finished) fail("clipboard_transfer_hash_mismatch");
    finishWrittenFile(access_, file.handle, *file.hash, file.written, file.size, expectedSha256);
    file.finished = true;
}

void IncomingFiles::discard() noexcept {
    try {
        files_.clear();
        const bool ours = !directory_.empty() && access_.isAbsolute(directory_) &&
                          samePath(access_, parentPath(directory_), parent_) &&
                          finalPathComponent(directory_).rfind(u"transfer-", 0) == 0;
        if (ours) {
            for (const auto& entry : entries_) {
                if (!isSafeFileName(entry.name)) continue;
                const std::u16string path = joinPath(access_, directory_, entry.name);
                if (samePath(access_, parentPath(path), directory_)) access_.deleteFile(path);
            }
        }
        directoryLock_.reset();
        if (ours) access_.removeDirectory(directory_);
    } catch (...) {
    }
    discarded_ = true;
}

// ---- IncomingTree ----

std::unique_ptr<IncomingTree> prepareIncomingTree(const std::u16string& folder, const std::vector<Item>& items,
                                                  const SourceLimits& limits, const TransferFileAccess& files) {
    std::unique_ptr<IncomingTree> tree(new IncomingTree(files));
    if (items.empty() || items.size() > limits.maxEntries) fail("clipboard_entry_count_limit");
    const std::uint64_t maxPath = std::min<std::uint64_t>(limits.maxPathChars, kWindowsPathLimit);
    std::set<std::u16string> keys;
    std::set<std::u16string> directories;
    std::uint64_t tops = 0;
    std::uint64_t total = 0;
    for (const auto& item : items) {
        std::u16string slashed = item.path;
        for (char16_t& c : slashed)
            if (c == u'\\') c = u'/';
        if (slashed.size() > maxPath) throw PathTooLongError(slashed.size(), maxPath);
        if (windowsRelativePath(slashed, limits.maxPathChars, limits.maxDepth) != item.path)
            fail("clipboard_selected_file_unavailable");
        if (item.kind != "file" && item.kind != "dir") fail("clipboard_selected_file_unavailable");
        const std::u16string key = upperCaseName(item.path);
        const std::size_t slash = key.rfind(u'\\');
        if (slash != std::u16string::npos) {
            if (directories.count(key.substr(0, slash)) == 0) fail("clipboard_selected_file_unavailable");
        } else {
            ++tops;
        }
        if (!keys.insert(key).second) fail("clipboard_duplicate_file_name");
        if (item.kind == "dir") {
            directories.insert(key);
        } else {
            if (item.size > limits.maxFileBytes) fail("clipboard_file_name_or_size_limit");
            if (item.size > limits.maxTotalBytes - total) fail("clipboard_total_size_limit");
            total += item.size;
        }
    }
    if (tops < 1 || tops > limits.maxFiles) fail("clipboard_file_count_limit");
    tree->expectedBytes_ = total;
    requireTrustedTransferParent(folder, files);
    tree->parent_ = folder;
    requireFreeSpace(files, folder, total);
    try {
        createTransferDirectory(files, folder, tree->directory_, tree->directoryLock_, tree->namedStreams_);
        for (const auto& item : items) {
            IncomingTreeEntry entry;
            entry.item = item;
            entry.fullPath = joinRelative(files, tree->directory_, item.path);
            const bool isDirectory = item.kind == "dir";
            if (isDirectory) {
                if (files.createDirectory(entry.fullPath, true) != 0) fail("clipboard_transfer_file_create_failed");
                entry.created = true;
            }
            tree->entries_.push_back(std::move(entry));
            if (!isDirectory) tree->fileIndexes_.push_back(tree->entries_.size() - 1);
        }
    } catch (...) {
        tree->discard();
        throw;
    }
    return tree;
}

IncomingTree::~IncomingTree() {
    if (!committed_ && !discarded_) discard();
}

IncomingTreeEntry& IncomingTree::fileEntry(std::uint64_t position) {
    if (committed_ || discarded_ || position >= fileIndexes_.size()) fail("clipboard_transfer_not_active");
    return entries_[fileIndexes_[position]];
}

void IncomingTree::createFileOnce(IncomingTreeEntry& entry) {
    if (entry.handle || entry.created) return;
    entry.handle = createTransferFile(access_, entry.fullPath);
    entry.created = true;
    entry.hash = std::make_unique<Sha256Stream>();
    if (namedStreams_) writeMarkOfTheWeb(access_, entry.fullPath);
}

void IncomingTree::writeChunk(std::uint64_t filePosition, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    IncomingTreeEntry& entry = fileEntry(filePosition);
    checkChunk(entry.finished, entry.written, entry.item.size, offset, bytes);
    createFileOnce(entry);
    writeTransferBytes(access_, entry.handle, bytes);
    hashChunk(*entry.hash, bytes);
    entry.written += bytes.size();
    received_ += bytes.size();
}

void IncomingTree::finishFile(std::uint64_t filePosition, const std::string& expectedSha256) {
    IncomingTreeEntry& entry = fileEntry(filePosition);
    if (entry.finished) fail("clipboard_transfer_hash_mismatch");
    if (!entry.created) {
        // An empty file that got no chunk: compared with the digest of no bytes, then created.
        Sha256Stream empty;
        if (entry.item.size != 0 || !isLowerHexDigest(expectedSha256) || empty.hexDigest() != expectedSha256)
            fail("clipboard_transfer_hash_mismatch");
        createFileOnce(entry);
    }
    finishWrittenFile(access_, entry.handle, *entry.hash, entry.written, entry.item.size, expectedSha256);
    entry.finished = true;
    ++finishedCount_;
}

void IncomingTree::discard() noexcept {
    discarded_ = true;
    try {
        for (auto& entry : entries_) entry.handle.reset();
        for (std::size_t i = entries_.size(); i-- > 0;) {
            const auto& entry = entries_[i];
            if (!entry.created) continue;
            if (entry.item.kind == "dir") {
                access_.removeDirectory(entry.fullPath);
            } else {
                access_.deleteFile(entry.fullPath);
            }
        }
        directoryLock_.reset();
        if (!directory_.empty() && samePath(access_, parentPath(directory_), parent_)) access_.removeDirectory(directory_);
    } catch (...) {
    }
}

std::vector<TreeEntry> IncomingTree::treeEntries() const {
    std::vector<TreeEntry> out;
    for (const auto& entry : entries_)
        out.push_back(TreeEntry{entry.item.path, entry.fullPath, entry.item.kind == "dir", entry.item.size,
                                entry.item.attributes});
    return out;
}

std::vector<std::u16string> IncomingTree::topLevelPaths() const {
    std::vector<std::u16string> out;
    for (const auto& entry : entries_)
        if (entry.item.path.find(u'\\') == std::u16string::npos) out.push_back(entry.fullPath);
    return out;
}

// ---- IncomingContent ----

IncomingContent::~IncomingContent() {
    if (tree && !committed) tree->discard();
}

void IncomingContent::resizeBuffers(std::size_t count) {
    while (buffers.size() > count) buffers.pop_back();
    while (buffers.size() < count) {
        ContentBuffer buffer;
        buffer.hash = std::make_unique<Sha256Stream>();
        buffers.push_back(std::move(buffer));
    }
}

void IncomingContent::writeChunk(std::uint64_t item, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (committed || discarded) fail("clipboard_transfer_not_active");
    if (tree) {
        tree->writeChunk(item, offset, bytes);
        received += bytes.size();
        return;
    }
    if (item >= buffers.size()) fail("clipboard_transfer_not_active");
    ContentBuffer& buffer = buffers[item];
    checkChunk(buffer.finished, buffer.bytes.size(), buffer.expected, offset, bytes);
    hashChunk(*buffer.hash, bytes);
    appendArrived(buffer.bytes, bytes.data(), bytes.size(), buffer.expected);
    received += bytes.size();
}

void IncomingContent::finishItem(std::uint64_t item, const std::string& expectedSha256) {
    if (committed || discarded) fail("clipboard_transfer_not_active");
    if (tree) {
        tree->finishFile(item, expectedSha256);
        ++finishedCount;
        return;
    }
    if (item >= buffers.size()) fail("clipboard_transfer_not_active");
    ContentBuffer& buffer = buffers[item];
    if (buffer.finished || buffer.bytes.size() != buffer.expected || !isLowerHexDigest(expectedSha256) ||
        buffer.hash->hexDigest() != expectedSha256)
        fail("clipboard_transfer_hash_mismatch");
    buffer.finished = true;
    ++finishedCount;
}

bool IncomingContent::complete() const {
    if (tree) return tree->finishedCount() == tree->fileCount();
    return finishedCount == buffers.size();
}

}  // namespace host::clipboard
