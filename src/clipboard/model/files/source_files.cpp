/*
 * Hands out clipboard content in bounded chunks and hashes each chunk as it leaves, reading either
 * local files or byte vectors held in memory. An offer is filled by its add methods, registered,
 * and then pulled through openOfferItem, which gives each pull a reader with its own position and
 * hash. A transfer keeps the progress itself: readChunk is called with rising offsets until an
 * item is complete, then finishItem returns its digest. File reads on both routes pass through
 * reopenVerifiedFile, so a change since identification surfaces as a reason code. The registry's
 * mutex guards only the list of offers; readers, transfers and hash streams have no lock of their
 * own.
 */
#include "clipboard/model/files/source_files.h"

#include <algorithm>
#include <stdexcept>

#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/system/snapshot.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

constexpr std::size_t kReadAheadBytes = 1013760;  // 0xF7800
// Equals the initial value of currentFileIndex_. It can't collide with a real index, because
// callers check the index against itemCount() first.
constexpr std::uint64_t kNoFile = ~std::uint64_t{0};

// A handle on exactly `expected`, found by id when the path no longer leads to it.
LocalFileHandle openVerifiedById(const LocalFileAccess& files, const std::u16string& path, const FileIdentity& expected) {
    // The lookup by id is optional. A null result, here or below, leaves the caller with whatever
    // the path gave it.
    if (!files.openById) return nullptr;
    LocalFileHandle handle = files.openById(path, expected);
    if (!handle) return nullptr;
    FileIdentity found;
    // Finding the id is not enough: size and write time must match too, so a file that was moved
    // and then edited is refused.
    if (!files.identity(handle, found) || !sameFile(found, expected) || found.isDirectory) return nullptr;
    return handle;
}

}  // namespace

// Volume serial and file index say which file it is; size and last write time say whether its
// content was touched since. isDirectory is not compared, so callers test it separately.
bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.volumeSerial == b.volumeSerial && a.fileIndexHigh == b.fileIndexHigh && a.fileIndexLow == b.fileIndexLow &&
           a.size == b.size && a.lastWriteTime == b.lastWriteTime;
}

std::int64_t fileTimeToUnixMilliseconds(std::uint64_t fileTime) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    // FILETIME counts 100 ns steps, so 10000 of them make a millisecond: 15000 steps past the
    // epoch give 1, the rest being cut off. The comparison also keeps the unsigned subtraction
    // from wrapping for earlier times.
    return fileTime > kUnixEpoch ? static_cast<std::int64_t>((fileTime - kUnixEpoch) / 10000) : 0;
}

// ---- Sha256Stream ----

Sha256Stream::Sha256Stream(const host::CryptoAccess& crypto) : crypto_(crypto) {
    if (crypto_.openAlgorithmProvider(u"SHA256", provider_) < 0) {
        provider_ = nullptr;
        fail("clipboard_hash_provider_failed");
    }
    std::uint32_t length = 0;
    // The destructor does not run when a constructor throws, so from here on each failure must
    // close the provider itself.
    if (crypto_.objectLength(provider_, length) < 0) {
        crypto_.closeAlgorithmProvider(provider_);
        fail("clipboard_hash_property_failed");
    }
    // The provider dictates the size of this buffer. It is a member so that it outlives hash_,
    // which the destructor body destroys before members are released.
    object_.resize(length);
    if (crypto_.createHash(provider_, object_, hash_) < 0) {
        hash_ = nullptr;
        crypto_.closeAlgorithmProvider(provider_);
        fail("clipboard_hash_create_failed");
    }
}

Sha256Stream::~Sha256Stream() {
    // The hash goes before the provider it was created from.
    if (hash_ != nullptr) crypto_.destroyHash(hash_);
    if (provider_ != nullptr) crypto_.closeAlgorithmProvider(provider_);
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    // A non-empty digest_ means the hash is finished, after which even an empty block is refused.
    // Before that, an empty block is accepted and never reaches the provider.
    if (bytes.size() > kMaxSourceChunk || !digest_.empty()) fail("clipboard_hash_update_failed");
    if (!bytes.empty() && crypto_.hashData(hash_, bytes) < 0) fail("clipboard_hash_update_failed");
}

const std::string& Sha256Stream::hexDigest() {
    // An empty digest_ doubles as the "still open" mark. It is set only once finishing succeeded,
    // and 32 bytes always give 64 digits, so it can't stay empty by accident.
    if (digest_.empty()) {
        std::array<std::uint8_t, 32> digest{};
        if (crypto_.finishHash(hash_, digest) < 0) fail("clipboard_hash_finish_failed");
        digest_ = host::lowerHex(digest);
    }
    return digest_;
}

// ---- Verified reopening ----

FileIdentity readFileIdentity(const LocalFileAccess& files, const LocalFileHandle& handle) {
    FileIdentity identity;
    if (!files.identity(handle, identity)) fail("clipboard_selected_file_unavailable");
    return identity;
}

// Tries the path first, then the file id, and finally checks whichever handle resulted. Callers
// may therefore rely on the returned handle being non-null and matching `expected`.
LocalFileHandle reopenVerifiedFile(const LocalFileAccess& files, const std::u16string& path,
                                   const FileIdentity& expected) {
    std::uint32_t error = 0;
    LocalFileHandle handle = files.open(path, LocalOpen::readData, error);
    bool verified = false;
    if (handle) {
        FileIdentity found;
        verified = files.identity(handle, found) && sameFile(found, expected);
    }
    // The id is tried only if the path is gone or opened something else. Other errors, such as a
    // sharing violation, skip it and are reported below.
    if (!verified && (handle || error == kErrorFileNotFound || error == kErrorPathNotFound)) {
        // Moved or renamed on its volume, or the path now names another file.
        if (LocalFileHandle byId = openVerifiedById(files, path, expected)) {
            handle = std::move(byId);
            error = 0;
        }
    }
    // A wrong file opened by path is still held here if the id lookup failed; it passes this test
    // and is refused by the last check as changed.
    if (!handle) {
        if (error == kErrorSharingViolation || error == kErrorLockViolation) fail("clipboard_file_locked");
        if (error == kErrorFileNotFound || error == kErrorPathNotFound) fail("clipboard_selected_file_changed");
        fail("clipboard_selected_file_unavailable");
    }
    std::uint32_t attributes = 0;
    FileIdentity found;
    // Repeated for both routes, since a handle found by id has not had its attributes looked at
    // yet.
    if (!files.attributeTag(handle, attributes) || (attributes & (kAttributeDirectory | kAttributeReparsePoint)) != 0 ||
        !files.identity(handle, found) || !sameFile(found, expected))
        fail("clipboard_selected_file_changed");
    return handle;
}

// ---- SourceFile ----

SourceFile::SourceFile(const LocalFileAccess& files, std::u16string path) : files_(files), path_(std::move(path)) {
    std::uint32_t error = 0;
    LocalFileHandle handle = files_.open(path_, LocalOpen::readData, error);
    // Tested before the general failure so that a locked file keeps its own reason code.
    if (!handle && (error == kErrorSharingViolation || error == kErrorLockViolation)) fail("clipboard_file_locked");
    if (!files_.isAbsolute(path_) || !handle) fail("clipboard_selected_file_unavailable");
    std::uint32_t attributes = 0;
    // Starts negative so that a size left unset is refused along with a negative one.
    std::int64_t size = -1;
    if (!files_.attributeTag(handle, attributes) || (attributes & (kAttributeDirectory | kAttributeReparsePoint)) != 0 ||
        !files_.isDiskFile(handle) || !files_.fileSize(handle, size) || size < 0)
        fail("clipboard_regular_files_only");
    entry_.name = finalPathComponent(path_);
    if (!isSafeFileName(entry_.name)) fail("clipboard_selected_file_unavailable");
    // The limit is 2^53 - 1, up to which a double represents every integer exactly. The cast is
    // sound because negative sizes were refused above.
    if (static_cast<std::uint64_t>(size) > kMaxSafeInteger) fail("clipboard_file_name_or_size_limit");
    entry_.size = static_cast<std::uint64_t>(size);
    // Read from the handle that was just checked; every later reopening is compared with this
    // identity. The handle itself closes when the constructor returns.
    identity_ = readFileIdentity(files_, handle);
}

std::unique_ptr<SourceFile> openSourceFile(const std::u16string& path, const LocalFileAccess& files) {
    return std::make_unique<SourceFile>(files, path);
}

std::vector<std::uint8_t> SourceFile::readNext(std::size_t max) {
    // Zero must be refused because an empty result means the end of the file.
    if (max == 0 || max > kMaxSourceChunk) fail("clipboard_chunk_limit");
    if (position_ == entry_.size) return {};
    const LocalFileHandle handle = reopenVerifiedFile(files_, path_, identity_);
    if (!files_.seek(handle, position_)) fail("clipboard_selected_file_unavailable");
    // A file of 150000 bytes read with max 65536 comes out as 65536, 65536 and 18928 bytes.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, entry_.size - position_));
    std::vector<std::uint8_t> bytes(n);
    std::uint32_t read = 0;
    const std::uint32_t error = files_.read(handle, bytes.data(), n, read);
    if (error == kErrorLockViolation) fail("clipboard_file_locked");
    // n never passes the recorded size, so a short read means that the file shrank.
    if (error != 0 || read != n) fail("clipboard_selected_file_changed");
    hash_.update(bytes);
    position_ += n;
    return bytes;
}

std::string SourceFile::finish() {
    // The reopening that follows catches a change made after the last chunk. For an empty file it
    // is the only check after construction, as readNext returns before reopening.
    if (position_ != entry_.size) fail("clipboard_file_not_complete");
    (void)reopenVerifiedFile(files_, path_, identity_);
    return hash_.hexDigest();
}

// ---- SourceItemReader ----

std::vector<std::uint8_t> SourceItemReader::readNext(std::size_t max) {
    if (max == 0 || max > kMaxSourceChunk) fail("clipboard_chunk_limit");
    if (position_ == size_) return {};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - position_));
    std::vector<std::uint8_t> bytes;
    // Content held in memory is immutable and needs no verification; without it the item is a
    // local file.
    if (content_) {
        bytes.assign(content_->begin() + static_cast<std::ptrdiff_t>(position_),
                     content_->begin() + static_cast<std::ptrdiff_t>(position_ + n));
    } else {
        // With full chunks, one buffer of 1013760 bytes serves 15 of them (983040 bytes). The
        // remaining 30720 are too few for the next, so the buffer is refilled from position_ and
        // those bytes are read again.
        if (buffer_.size() - consumed_ < n) {
            const LocalFileHandle handle = reopenVerifiedFile(files_, path_, identity_);
            if (!files_.seek(handle, position_)) fail("clipboard_selected_file_unavailable");
            // Capped by the rest of the file but never below n, since n is capped by the same
            // rest.
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::max<std::size_t>(n, kReadAheadBytes), size_ - position_));
            buffer_.assign(want, 0);
            consumed_ = 0;
            std::uint32_t read = 0;
            const std::uint32_t error = files_.read(handle, buffer_.data(), static_cast<std::uint32_t>(want), read);
            if (error != 0 || read != want) {
                // Emptied so that a retry reads the file again instead of serving the zeros or
                // partial data left here.
                buffer_.clear();
                fail(error == kErrorLockViolation ? "clipboard_file_locked" : "clipboard_selected_file_changed");
            }
        }
        bytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + n));
        consumed_ += n;
    }
    hash_.update(bytes);
    position_ += n;
    return bytes;
}

std::string SourceItemReader::finish() {
    if (position_ != size_) fail("clipboard_file_not_complete");
    // Chunks served from the buffer were verified only when it was filled, so the file is checked
    // once more before its digest is given out.
    if (!content_) (void)reopenVerifiedFile(files_, path_, identity_);
    return hash_.hexDigest();
}

// ---- SourceOffer ----

SourceOffer::SourceOffer(std::string offerId, const LocalFileAccess& files) : files_(files), offerId_(std::move(offerId)) {}

std::int64_t SourceOffer::itemMtime(std::uint64_t itemIndex) const {
    // Takes an index into items(), directories included, unlike the transfer index of
    // openItemReader.
    if (itemIndex >= itemMtimes_.size()) fail("clipboard_transfer_not_active");
    return itemMtimes_[itemIndex];
}

void SourceOffer::addContentItem(Item item, std::vector<std::uint8_t> bytes) {
    // The actual byte count replaces whatever size the caller set, and must be taken before
    // `bytes` is moved away.
    item.size = bytes.size();
    totalBytes_ += item.size;
    transferIndexes_.push_back(items_.size());
    itemMtimes_.push_back(0);
    items_.push_back(std::move(item));
    // Grows in step with transferIndexes_, not with itemPaths_. openItemReader picks its source by
    // whether contents_ is empty, so an offer holds either content items or tree items, not both.
    contents_.push_back(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
}

void SourceOffer::addTreeItem(Item item, std::int64_t mtime, std::u16string sourcePath, const FileIdentity& identity) {
    // Directories are listed but can't be pulled. For a directory followed by two files
    // transferIndexes_ is {1, 2}, so transfer index 0 opens item 1. Paths and identities are
    // stored for directories too, which keeps those vectors aligned with items_.
    if (item.kind == "file") {
        totalBytes_ += item.size;
        transferIndexes_.push_back(items_.size());
    }
    items_.push_back(std::move(item));
    itemMtimes_.push_back(mtime);
    itemPaths_.push_back(std::move(sourcePath));
    itemIdentities_.push_back(identity);
}

std::unique_ptr<SourceItemReader> SourceOffer::openItemReader(std::uint64_t transferIndex, std::uint64_t offset) const {
    if (transferIndex >= transferIndexes_.size()) fail("clipboard_transfer_not_active");
    const std::uint64_t item = transferIndexes_[transferIndex];
    std::unique_ptr<SourceItemReader> reader(new SourceItemReader(files_));
    if (!contents_.empty()) {
        // Sharing the bytes lets the reader go on after the registry has dropped the offer.
        reader->content_ = contents_[transferIndex];
        reader->size_ = reader->content_->size();
    } else {
        reader->path_ = itemPaths_[item];
        // The identity recorded when the item was added, not a fresh one, so a change since then
        // fails the check that follows.
        reader->identity_ = itemIdentities_[item];
        (void)reopenVerifiedFile(files_, reader->path_, reader->identity_);
        reader->size_ = reader->identity_.size;
    }
    // An offset equal to the size is allowed and gives a reader that is already at its end.
    if (offset > reader->size_) fail("clipboard_chunk_out_of_order_or_bounds");
    reader->position_ = offset;
    return reader;
}

// ---- SourceTransfer ----

void SourceTransfer::setTree(std::vector<TreeEntry> entries, std::uint64_t tops, std::uint64_t skipped,
                             std::uint64_t totalBytes) {
    kind_ = "tree";
    tops_ = tops;
    skipped_ = skipped;
    totalBytes_ = totalBytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TreeEntry& e = entries[i];
        Item item;
        item.kind = e.isDirectory ? "dir" : "file";
        item.size = e.size;
        item.path = e.path;
        item.attributes = e.attributes;
        items_.push_back(std::move(item));
        // Maps the file-only index used by callers to the position in items_ and treeEntries_,
        // which run in parallel.
        if (!e.isDirectory) fileIndexes_.push_back(i);
    }
    treeEntries_ = std::move(entries);
}

void SourceTransfer::setContent(std::string kind, std::vector<Item> items, std::vector<std::vector<std::uint8_t>> contents) {
    kind_ = std::move(kind);
    items_ = std::move(items);
    // Needs one vector per item in the same order, because contents_, sent_ and hashers_ are all
    // reached with the item's index.
    contents_ = std::move(contents);
    totalBytes_ = 0;
    for (const Item& item : items_) totalBytes_ += item.size;
    sent_.assign(items_.size(), 0);
    for (std::size_t i = 0; i < items_.size(); ++i) hashers_.push_back(std::make_unique<Sha256Stream>());
}

// For a tree only files count, so indexes given to item(), readChunk() and finishItem() skip
// directories, while items() still lists them.
std::uint64_t SourceTransfer::itemCount() const { return isTree() ? fileIndexes_.size() : items_.size(); }

const Item& SourceTransfer::item(std::uint64_t index) const {
    if (index >= itemCount()) fail("clipboard_transfer_not_active");
    return items_[isTree() ? fileIndexes_[index] : index];
}

void SourceTransfer::openTreeFile(std::uint64_t index) {
    // Cleared before opening, so that a failed open does not leave the old index paired with no
    // file.
    currentFile_.reset();
    currentFileIndex_ = kNoFile;
    const std::uint64_t itemIndex = fileIndexes_[index];
    currentFile_ = openSourceFile(treeEntries_[itemIndex].sourcePath, files_);
    currentFileIndex_ = index;
    if (currentFile_->entry().size != items_[itemIndex].size) fail("clipboard_selected_file_changed");
}

std::vector<std::uint8_t> SourceTransfer::readChunk(std::uint64_t index, std::uint64_t offset, std::size_t max) {
    if (index >= itemCount() || max == 0 || max > kMaxSourceChunk) fail("clipboard_chunk_limit");
    if (isTree()) {
        // Moving to another file drops the current one and its hash, so the new one has to start
        // at offset 0.
        if (index != currentFileIndex_) {
            if (offset != 0) fail("clipboard_chunk_out_of_order_or_bounds");
            openTreeFile(index);
        }
        if (offset != currentFile_->position()) fail("clipboard_chunk_out_of_order_or_bounds");
        return currentFile_->readNext(max);
    }
    const std::vector<std::uint8_t>& content = contents_[index];
    // Offsets must follow on exactly, since the hash can't go back or skip. For 100000 bytes and
    // max 65536 the valid offsets are 0, 65536 and finally 100000, which returns an empty chunk.
    if (offset != sent_[index] || offset > content.size()) fail("clipboard_chunk_out_of_order_or_bounds");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, content.size() - offset));
    std::vector<std::uint8_t> bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
                                    content.begin() + static_cast<std::ptrdiff_t>(offset + n));
    hashers_[index]->update(bytes);
    sent_[index] += n;
    return bytes;
}

std::string SourceTransfer::finishItem(std::uint64_t index) {
    if (index >= itemCount()) fail("clipboard_transfer_not_active");
    if (isTree()) {
        // An empty file can be finished without any readChunk; it is opened here and passes at
        // position 0. A non-empty file that was not read fails the next check.
        if (index != currentFileIndex_) openTreeFile(index);
        if (currentFile_->position() != currentFile_->entry().size) fail("clipboard_file_not_complete");
        std::string digest = currentFile_->finish();
        currentFile_.reset();
        currentFileIndex_ = kNoFile;
        return digest;
    }
    if (sent_[index] != contents_[index].size()) fail("clipboard_file_not_complete");
    return hashers_[index]->hexDigest();
}

// ---- Registry ----

void registerSourceOffer(SourceOfferRegistry& registry, std::shared_ptr<SourceOffer> offer, std::uint32_t sequence,
                         bool bound) {
    std::lock_guard lock(registry.mutex);
    // The list is then trimmed from the front: after A, B and C are registered, B and C remain.
    // Whoever still holds A's pointer keeps it alive.
    registry.entries.push_back({std::move(offer), sequence, bound});
    while (registry.entries.size() > 2) registry.entries.pop_front();
}

std::shared_ptr<SourceOffer> findSourceOffer(SourceOfferRegistry& registry, const std::string& offerId) {
    std::lock_guard lock(registry.mutex);
    // Looks at the id only; whether a bound offer is still current is decided in openOfferItem.
    for (const auto& e : registry.entries)
        if (e.offer && e.offer->offerId() == offerId) return e.offer;
    return nullptr;
}

std::unique_ptr<SourceItemReader> openOfferItem(SourceOfferRegistry& registry, const std::string& offerId,
                                                std::uint64_t transferIndex, std::uint64_t offset,
                                                const std::function<std::uint32_t()>& sequenceNumber) {
    // A copy, so that the offer stays alive and the file can be opened without holding the mutex.
    SourceOfferRegistry::Entry entry;
    {
        std::lock_guard lock(registry.mutex);
        for (const auto& e : registry.entries) {
            if (e.offer && e.offer->offerId() == offerId) {
                entry = e;
                break;
            }
        }
    }
    if (!entry.offer) fail("clipboard_offer_expired");
    // An unbound offer does not depend on the sequence number. A bound one without a callback
    // counts as expired.
    auto stillCurrent = [&] { return !entry.bound || (sequenceNumber && sequenceNumber() == entry.sequence); };
    if (!stillCurrent()) fail("clipboard_offer_expired");
    std::unique_ptr<SourceItemReader> reader = entry.offer->openItemReader(transferIndex, offset);
    if (!stillCurrent()) fail("clipboard_offer_expired");
    std::lock_guard lock(registry.mutex);
    // Registrations made during the open may have pushed the offer out, so it must still be
    // listed, and if bound, under the same sequence.
    for (const auto& e : registry.entries) {
        if (e.offer == entry.offer && e.bound == entry.bound && (!e.bound || e.sequence == entry.sequence))
            return reader;
    }
    fail("clipboard_offer_expired");
}

// ---- Selection rules ----

bool preferTreeOffer(const LocalTree& tree, bool offersOnly) {
    const std::uint64_t count = tree.entries.size();
    std::uint64_t estimate = 0;
    // Equal counts mean that nothing is nested below the selected entries; only then does the
    // estimate matter.
    if (tree.tops == count)
        for (const TreeEntry& e : tree.entries) estimate += 3 * e.path.size() + 40;
    // A flat selection of 200 paths with 40 units each estimates 200 * 160 = 32000 and is no tree;
    // 256 such paths give 40960 and may be one. offersOnly skips this test but not the path check
    // below.
    if (!offersOnly && tree.totalBytes <= 16777216 && count <= 256 && (tree.tops != count || estimate <= 36000))
        return false;
    for (const TreeEntry& e : tree.entries)
        if (e.path.size() > kWindowsPathLimit) return false;
    return true;
}

bool matchesTransferredFiles(const std::vector<std::u16string>& paths, const std::vector<TransferredEntry>& entries,
                             const std::vector<std::string>& digests, const LocalFileAccess& files) {
    try {
        // The three lists are matched by position, so order matters; three empty lists count as a
        // match.
        if (paths.size() != entries.size() || paths.size() != digests.size()) return false;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            SourceFile file(files, paths[i]);
            if (file.entry().name != entries[i].name || file.entry().size != entries[i].size ||
                digests[i].size() != 64)
                return false;
            // The chunks are discarded: reading is what feeds the hash that finish() returns.
            while (!file.readNext(kMaxSourceChunk).empty()) {
            }
            // The computed digest is lower-case, so one given in upper case does not match.
            if (file.finish() != digests[i]) return false;
        }
        return true;
    } catch (...) {
        // A missing, locked or changed file counts as no match.
        return false;
    }
}

}  // namespace host::clipboard
