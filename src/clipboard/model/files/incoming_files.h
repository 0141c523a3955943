// Received content on its way to the clipboard: a fresh private transfer directory in the
// clipboard storage folder with the pushed files (IncomingFiles, a flat list created at once;
// IncomingTree, folders at once and each file at its first byte), or pushed rich text and images
// held in memory (IncomingContent). Chunks are written strictly in order and hashed as they
// come; each file's SHA-256 is checked against the sender's digest before it is flushed and
// closed. Every received file gets a Mark-of-the-Web (zone 3) where the volume has named
// streams. A holder that is neither committed nor discarded discards itself when destroyed,
// removing exactly what it created. One thread owns a holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "clipboard/model/system/snapshot.h"
#include "clipboard/model/files/source_files.h"
#include "clipboard/model/files/transfer_files.h"

namespace host::clipboard {

inline constexpr std::string_view kMarkOfTheWeb =
    "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=about:internet\r\nHostUrl=about:internet\r\n";

// Appends bytes that arrived for an item its sender declared `declared` bytes long. The buffer's
// room grows with what arrives, doubling from 64 KiB and never past the declared size, so a
// declaration alone holds no memory and a whole item holds no more than itself.
void appendArrived(std::vector<std::uint8_t>& buffer, const std::uint8_t* data, std::size_t size,
                   std::uint64_t declared);

struct IncomingEntry {
    std::u16string name;
    std::uint64_t size = 0;
};

struct IncomingFile {
    std::u16string name;
    std::uint64_t size = 0;
    TransferHandle handle;
    std::unique_ptr<Sha256Stream> hash;
    std::uint64_t written = 0;
    bool finished = false;
};

// One WriteFile of a staged or received file: disk-full errors give "clipboard_disk_full",
// others and short writes "clipboard_transfer_write_failed". On success the counters (when
// given) grow by the bytes and by 1.
void writeTransferBytes(const TransferFileAccess& files, const TransferHandle& handle,
                        std::span<const std::uint8_t> bytes, std::atomic<std::uint64_t>* bytesStaged = nullptr,
                        std::atomic<std::uint64_t>* progressTicks = nullptr);

class IncomingFiles {
public:
    ~IncomingFiles();
    void writeChunk(std::uint64_t index, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void finishFile(std::uint64_t index, const std::string& expectedSha256);
    void discard() noexcept;

    const std::u16string& directory() const { return directory_; }
    const std::vector<IncomingEntry>& entries() const { return entries_; }
    const std::vector<std::unique_ptr<IncomingFile>>& files() const { return files_; }
    std::uint64_t received() const { return received_; }
    bool committed() const { return committed_; }
    bool discarded() const { return discarded_; }
    void markCommitted() { committed_ = true; }

private:
    friend std::unique_ptr<IncomingFiles> prepareIncomingFiles(const std::u16string&, std::vector<IncomingEntry>,
                                                               const TransferFileAccess&);
    explicit IncomingFiles(const TransferFileAccess& files) : access_(files) {}
    const TransferFileAccess& access_;
    std::u16string directory_;
    std::u16string parent_;
    std::vector<std::unique_ptr<IncomingFile>> files_;
    std::vector<IncomingEntry> entries_;
    TransferHandle directoryLock_;
    std::uint64_t received_ = 0;
    bool committed_ = false;
    bool discarded_ = false;
};

// Creates the transfer directory and every (empty) file. Throws the list, storage-folder,
// directory and file reasons ("clipboard_file_count_limit", "clipboard_duplicate_file_name",
// "clipboard_disk_full", "clipboard_transfer_file_create_failed", ...); nothing stays behind.
std::unique_ptr<IncomingFiles> prepareIncomingFiles(const std::u16string& folder, std::vector<IncomingEntry> entries,
                                                    const TransferFileAccess& files = sharedTransferFileAccess());

struct IncomingTreeEntry {
    Item item;
    std::u16string fullPath;
    TransferHandle handle;
    std::unique_ptr<Sha256Stream> hash;
    std::uint64_t written = 0;
    bool finished = false;
    bool created = false;
};

class IncomingTree {
public:
    ~IncomingTree();
    // `filePosition` numbers the "file" entries in entry order.
    void writeChunk(std::uint64_t filePosition, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void finishFile(std::uint64_t filePosition, const std::string& expectedSha256);
    void discard() noexcept;
    std::vector<TreeEntry> treeEntries() const;
    std::vector<std::u16string> topLevelPaths() const;

    const std::u16string& directory() const { return directory_; }
    const std::u16string& parent() const { return parent_; }
    std::uint64_t fileCount() const { return fileIndexes_.size(); }
    std::uint64_t finishedCount() const { return finishedCount_; }
    std::uint64_t received() const { return received_; }
    std::uint64_t expectedBytes() const { return expectedBytes_; }
    bool committed() const { return committed_; }
    bool discarded() const { return discarded_; }
    void markCommitted() { committed_ = true; }
    // Lets the directory be deleted (the lock shares no deletion).
    void releaseDirectoryLock() { directoryLock_.reset(); }

private:
    friend std::unique_ptr<IncomingTree> prepareIncomingTree(const std::u16string&, const std::vector<Item>&,
                                                             const SourceLimits&, const TransferFileAccess&);
    explicit IncomingTree(const TransferFileAccess& files) : access_(files) {}
    IncomingTreeEntry& fileEntry(std::uint64_t position);
    void createFileOnce(IncomingTreeEntry& entry);
    const TransferFileAccess& access_;
    std::u16string parent_;
    std::u16string directory_;
    TransferHandle directoryLock_;
    std::deque<IncomingTreeEntry> entries_;
    std::vector<std::size_t> fileIndexes_;
    std::uint64_t expectedBytes_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t finishedCount_ = 0;
    bool namedStreams_ = false;
    bool committed_ = false;
    bool discarded_ = false;
};

std::unique_ptr<IncomingTree> prepareIncomingTree(const std::u16string& folder, const std::vector<Item>& items,
                                                  const SourceLimits& limits,
                                                  const TransferFileAccess& files = sharedTransferFileAccess());

struct ContentBuffer {
    std::vector<std::uint8_t> bytes;
    std::uint64_t expected = 0;
    std::unique_ptr<Sha256Stream> hash;
    bool finished = false;
};

// A pushed "richtext", "image" or "tree" transfer (made by createIncomingContent).
class IncomingContent {
public:
    IncomingContent(std::string kind, SourceLimits limits, std::u16string storage)
        : kind(std::move(kind)), limits(limits), storage(std::move(storage)) {}
    ~IncomingContent();
    void writeChunk(std::uint64_t item, std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void finishItem(std::uint64_t item, const std::string& expectedSha256);
    void resizeBuffers(std::size_t count);
    bool complete() const;
    bool usedDataObject() const { return usedDataObject_; }

    std::string kind;
    std::vector<Item> items;
    SourceLimits limits;
    std::u16string storage;
    std::deque<ContentBuffer> buffers;
    std::unique_ptr<IncomingTree> tree;
    std::uint64_t received = 0;
    std::uint64_t finishedCount = 0;
    bool committed = false;
    bool discarded = false;
    std::vector<std::u16string> publishedPaths;
    bool usedDataObject_ = false;
};

}  // namespace host::clipboard
