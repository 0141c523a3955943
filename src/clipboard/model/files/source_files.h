// The local content the clipboard worker sends, read out in order in chunks of at most 64 KiB
// with a SHA-256 digest per item:
// - SourceOffer: content announced to the remote side and pulled later by index and offset;
// - SourceTransfer: content pushed item after item;
// - SourceFile: one local file.
// Local files are never trusted to stay the same: each is identified when selected and reopened
// and verified for every chunk (or read-ahead buffer). A file moved or renamed on its volume is
// found by its file id; a replaced, truncated, extended or rewritten one fails with
// "clipboard_selected_file_changed". No handle stays open between two reads. Every failure is a
// runtime error whose text is a reason code.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "clipboard/model/files/local_files.h"
#include "foundation/crypto/crypto.h"

namespace host::clipboard {

inline constexpr std::size_t kMaxSourceChunk = 65536;
inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ULL;

// One offered item (local or remote).
struct Item {
    std::string kind;  // "text", "html", "png", "file", "dir"
    std::uint64_t size = 0;
    std::u16string path;  // relative, backslash-separated, for "file" and "dir"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t attributes = 0;
    std::uint64_t textUnits = 0;
};

struct TreeEntry {
    std::u16string path;        // relative, backslash-separated
    std::u16string sourcePath;  // absolute local path
    bool isDirectory = false;
    std::uint64_t size = 0;
    std::uint32_t attributes = 0;
};

// Incremental SHA-256 over the system's hash provider. Failures: "clipboard_hash_provider_failed",
// "clipboard_hash_property_failed", "clipboard_hash_create_failed", "clipboard_hash_update_failed"
// (also for a block over 64 KiB), "clipboard_hash_finish_failed".
class Sha256Stream {
public:
    explicit Sha256Stream(const host::CryptoAccess& crypto = host::sharedCryptoAccess());
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    // 64 lower-case hexadecimal digits; the first call finishes the hash, later ones repeat it.
    const std::string& hexDigest();

private:
    const host::CryptoAccess& crypto_;
    host::CryptoHandle provider_ = nullptr;
    host::CryptoHandle hash_ = nullptr;
    std::vector<std::uint8_t> object_;
    std::string digest_;
};

// A reopened handle on exactly the identified file (the caller closes it by dropping it).
LocalFileHandle reopenVerifiedFile(const LocalFileAccess& files, const std::u16string& path,
                                   const FileIdentity& expected);
// Reads the identity; "clipboard_selected_file_unavailable" when that fails.
FileIdentity readFileIdentity(const LocalFileAccess& files, const LocalFileHandle& handle);

class SourceFile {
public:
    struct Entry {
        std::u16string name;
        std::uint64_t size = 0;
    };
    SourceFile(const LocalFileAccess& files, std::u16string path);
    const Entry& entry() const { return entry_; }
    std::uint64_t position() const { return position_; }
    // The next chunk of at most max (1..65536) bytes; empty at the end.
    std::vector<std::uint8_t> readNext(std::size_t max);
    // The digest of the whole file, after one more verification.
    std::string finish();

private:
    const LocalFileAccess& files_;
    std::u16string path_;
    FileIdentity identity_;
    Entry entry_;
    std::uint64_t position_ = 0;
    Sha256Stream hash_;
};

std::unique_ptr<SourceFile> openSourceFile(const std::u16string& path,
                                           const LocalFileAccess& files = sharedLocalFileAccess());

// One pull of one item of an offer, from its start offset on.
class SourceItemReader {
public:
    std::vector<std::uint8_t> readNext(std::size_t max);
    std::string finish();
    std::uint64_t size() const { return size_; }
    std::uint64_t position() const { return position_; }

private:
    friend class SourceOffer;
    explicit SourceItemReader(const LocalFileAccess& files) : files_(files) {}
    const LocalFileAccess& files_;
    std::u16string path_;
    FileIdentity identity_;
    std::uint64_t size_ = 0;
    std::uint64_t position_ = 0;
    Sha256Stream hash_;
    std::shared_ptr<const std::vector<std::uint8_t>> content_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
};

// The staged virtual files a snapshot produced; kept alive by every holder built from it.
class StagedSource;

class SourceOffer {
public:
    SourceOffer(std::string offerId, const LocalFileAccess& files = sharedLocalFileAccess());
    const std::string& offerId() const { return offerId_; }
    const std::string& kind() const { return kind_; }
    const std::vector<Item>& items() const { return items_; }
    std::uint64_t transferCount() const { return transferIndexes_.size(); }
    std::uint64_t tops() const { return tops_; }
    std::uint64_t skipped() const { return skipped_; }
    std::uint64_t totalBytes() const { return totalBytes_; }
    std::int64_t itemMtime(std::uint64_t itemIndex) const;
    void setKeepAlive(std::shared_ptr<StagedSource> staged) { keepAlive_ = std::move(staged); }
    std::unique_ptr<SourceItemReader> openItemReader(std::uint64_t transferIndex, std::uint64_t offset) const;

    // Building (the snapshot's builders).
    void setKind(std::string kind) { kind_ = std::move(kind); }
    void setSelection(std::uint64_t tops, std::uint64_t skipped) {
        tops_ = tops;
        skipped_ = skipped;
    }
    void addContentItem(Item item, std::vector<std::uint8_t> bytes);
    void addTreeItem(Item item, std::int64_t mtime, std::u16string sourcePath, const FileIdentity& identity);

private:
    const LocalFileAccess& files_;
    std::string offerId_;
    std::string kind_ = "tree";
    std::vector<Item> items_;
    std::vector<std::int64_t> itemMtimes_;
    std::vector<std::u16string> itemPaths_;
    std::vector<FileIdentity> itemIdentities_;
    std::vector<std::uint64_t> transferIndexes_;
    std::uint64_t tops_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::shared_ptr<StagedSource> keepAlive_;
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> contents_;
};

// Milliseconds since 1970 of a FILETIME, 0 at or before 1970.
std::int64_t fileTimeToUnixMilliseconds(std::uint64_t fileTime);

class SourceTransfer {
public:
    explicit SourceTransfer(const LocalFileAccess& files = sharedLocalFileAccess()) : files_(files) {}
    std::uint64_t itemCount() const;
    const Item& item(std::uint64_t index) const;
    std::vector<std::uint8_t> readChunk(std::uint64_t index, std::uint64_t offset, std::size_t max);
    std::string finishItem(std::uint64_t index);
    const std::string& kind() const { return kind_; }
    const std::vector<Item>& items() const { return items_; }
    std::uint64_t tops() const { return tops_; }
    std::uint64_t skipped() const { return skipped_; }
    std::uint64_t totalBytes() const { return totalBytes_; }

    // Building (the snapshot's builders).
    void setKeepAlive(std::shared_ptr<StagedSource> staged) { keepAlive_ = std::move(staged); }
    void setTree(std::vector<TreeEntry> entries, std::uint64_t tops, std::uint64_t skipped, std::uint64_t totalBytes);
    void setContent(std::string kind, std::vector<Item> items, std::vector<std::vector<std::uint8_t>> contents);

private:
    void openTreeFile(std::uint64_t index);
    bool isTree() const { return kind_ == "tree"; }

    const LocalFileAccess& files_;
    std::string kind_;
    std::vector<Item> items_;
    std::uint64_t tops_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::vector<std::vector<std::uint8_t>> contents_;
    std::vector<std::uint64_t> sent_;
    std::vector<std::unique_ptr<Sha256Stream>> hashers_;
    std::vector<std::uint64_t> fileIndexes_;
    std::vector<TreeEntry> treeEntries_;
    std::unique_ptr<SourceFile> currentFile_;
    std::uint64_t currentFileIndex_ = ~std::uint64_t{0};
    std::shared_ptr<StagedSource> keepAlive_;
};

// The worker's registered offers: at most two, oldest first.
struct SourceOfferRegistry {
    struct Entry {
        std::shared_ptr<SourceOffer> offer;
        std::uint32_t sequence = 0;
        bool bound = false;
    };
    std::mutex mutex;
    std::deque<Entry> entries;
};
void registerSourceOffer(SourceOfferRegistry& registry, std::shared_ptr<SourceOffer> offer, std::uint32_t sequence,
                         bool bound);
std::shared_ptr<SourceOffer> findSourceOffer(SourceOfferRegistry& registry, const std::string& offerId);
// Opens a pull of a registered offer; "clipboard_offer_expired" when it is gone, or bound and the
// clipboard's sequence number moved (also while the reader was opened).
std::unique_ptr<SourceItemReader> openOfferItem(SourceOfferRegistry& registry, const std::string& offerId,
                                                std::uint64_t transferIndex, std::uint64_t offset,
                                                const std::function<std::uint32_t()>& sequenceNumber);

struct LocalTree;
// True when a file selection goes as a "tree" offer.
bool preferTreeOffer(const LocalTree& tree, bool offersOnly);

struct TransferredEntry {
    std::u16string name;
    std::uint64_t size = 0;
};
// Whether the files at `paths` are exactly the received ones (names, sizes, digests). Never throws.
bool matchesTransferredFiles(const std::vector<std::u16string>& paths, const std::vector<TransferredEntry>& entries,
                             const std::vector<std::string>& digests,
                             const LocalFileAccess& files = sharedLocalFileAccess());

}  // namespace host::clipboard
