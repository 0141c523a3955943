// The client's content on this machine: offers that become pull offers on the clipboard (with
// the hooks that carry their pulls and the paste-waiting report), and pushed transfers received
// into memory or the storage folder and put on the clipboard at their commit.
#include <cmath>
#include <optional>
#include <stdexcept>

#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/formats/file_names.h"
#include "clipboard/model/system/pull_publish.h"
#include "clipboard/model/files/receipts.h"
#include "clipboard/model/files/transfer_storage.h"
#include "clipboard/redirect/clipboard_chunks.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/text/text.h"

namespace host {

namespace cb = host::clipboard;

namespace {

constexpr std::uint64_t kMaxSafe = 9007199254740991ULL;

std::string textOf(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isString() ? std::get<std::string>(value) : std::string();
}

void requireClipboardTransfer(bool condition) {
    if (!condition) throw std::runtime_error(kInvalidClipboardTransfer);
}

// A number that must be integral and at least 0 (no upper bound of its own).
std::uint64_t requireWholeNumber(const Json& value) { return requireClipboardUnsigned(value, kMaxSafe); }

// A name or path the client sent as text; one that is no Unicode (a lone surrogate the relay
// kept) refuses its transfer, never the channel.
std::u16string wideTextOf(const Json& object, std::string_view key) {
    const std::string text = textOf(object, key);
    if (text.empty()) return {};
    std::optional<std::u16string> wide = tryToWide(text);
    if (!wide) throw std::runtime_error("clipboard_invalid_unicode");
    return std::move(*wide);
}

double numberOrMinusOne(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() ? std::get<double>(value) : -1;
}

}  // namespace

// ---- Storage ----

std::shared_ptr<cb::Storage> ClipboardWorker::ensureStorage() {
    if (!storage_) {
        storage_ = std::make_shared<cb::Storage>(storageRoot_.empty() ? cb::clipboardLocalStorageFolder() : storageRoot_);
        // No transfer of this worker writes into the root yet: whatever lies there without a
        // receipt was left by a worker that was killed.
        cb::sweepClipboardStorage(storage_->path(), clipboardFilePaths(), storage_->files());
        const WindowHandle window = windowHandle_.load();
        if (window != 0) access_.windows.setTimer(window, 5, kStorageExpiryPeriodMs);
    }
    return storage_;
}

void ClipboardWorker::expireStorage() {
    if (!storage_) return;
    try {
        cb::expireClipboardTransfers(storage_->path(), clipboardFilePaths(), storage_->files());
    } catch (...) {
    }
}

// ---- Announcements ----

std::vector<cb::Item> ClipboardWorker::readItems(const Json& array, const std::string& format, const Limits& limits,
                                                 std::size_t maxItems) {
    requireClipboardTransfer(array.isArray());
    const auto& elements = std::get<JsonArray>(array);
    requireClipboardTransfer(!elements.empty() && elements.size() <= maxItems);
    const std::uint64_t bound = format == "image" ? 268435456 : std::max(limits.maxRichBytes, limits.maxTextBytes);
    std::vector<cb::Item> items;
    for (const Json& element : elements) {
        cb::Item item;
        item.kind = textOf(element, "kind");
        item.size = requireClipboardUnsigned(jsonMember(&element, "size"), bound);
        if (format == "image") {
            item.width = static_cast<std::uint32_t>(requireClipboardUnsigned(jsonMember(&element, "width"), 65535));
            item.height = static_cast<std::uint32_t>(requireClipboardUnsigned(jsonMember(&element, "height"), 65535));
        }
        items.push_back(std::move(item));
    }
    return items;
}

void ClipboardWorker::handleOffer(const Json& message) {
    const std::string requestId = textOf(message, "requestId");
    if (!claimTransferId(requestId, false)) return;
    const Limits limits = limitsSnapshot();
    requireTransferActive();
    const std::string format = textOf(message, "format");
    const bool accepted = limits.pullOffers && limits.richFormats &&
                          (format == "tree" || (limits.pasteNotifications &&
                                                (format == "text" || format == "richtext" || format == "image")));
    requireClipboardTransfer(accepted);
    startSequence_ = access_.sequenceNumber ? std::optional<std::uint32_t>(access_.sequenceNumber()) : std::nullopt;
    textTransfer_ = format == "text" || format == "richtext";
    requireDirectionAllowed(false, textTransfer_);
    offerMode_ = true;
    treeTimes_.clear();
    echoMatch_ = false;
    incomingFormat_ = format;
    if (format == "tree") {
        readOfferContent(message, format, limits);
        return;
    }
    std::vector<cb::Item> items;
    if (format == "text") {
        cb::Item item;
        item.kind = "text";
        item.size = requireClipboardUnsigned(jsonMember(&message, "size"), limits.maxTextBytes);
        items.push_back(item);
    } else {
        items = readItems(jsonMember(&message, "items"), format, limits, 2);
    }
    std::uint64_t total = 0;
    for (const auto& item : items) total += item.size;
    openTransferDiag(false, 6, items.size(), total);
    publishRemoteOffer(limits, format, std::move(items));
}

void ClipboardWorker::handleBegin(const Json& message) {
    const std::string requestId = textOf(message, "requestId");
    if (!claimTransferId(requestId, false)) return;
    const Limits limits = limitsSnapshot();
    requireTransferActive();
    startSequence_ = access_.sequenceNumber ? std::optional<std::uint32_t>(access_.sequenceNumber()) : std::nullopt;
    const std::string format = textOf(message, "format");
    incomingFormat_ = format;
    ackWindow_ = AckWindow{limits.richFormats, 4, 131072, 0, 0};
    if (format == "richtext" || format == "image" || format == "tree") {
        requireClipboardTransfer(limits.richFormats);
        textTransfer_ = format == "richtext";
        requireDirectionAllowed(false, textTransfer_);
        echoMatch_ = false;
        readOfferContent(message, format, limits);
        return;
    }
    textTransfer_ = format == "text";
    requireClipboardTransfer(format == "text" || format == "files");
    requireDirectionAllowed(false, textTransfer_);
    if (format == "text") {
        const std::uint64_t size = requireWholeNumber(jsonMember(&message, "size"));
        if (size > limits.maxTextBytes) throw std::runtime_error("clipboard_text_too_large");
        itemSizes_ = {size};
        textBuffer_.clear();
        openTransferDiag(false, 1, 1, size);
    } else {
        const Json& files = jsonMember(&message, "files");
        requireClipboardTransfer(files.isArray() && !std::get<JsonArray>(files).empty());
        const auto& elements = std::get<JsonArray>(files);
        if (elements.size() > limits.maxFiles) throw std::runtime_error("clipboard_file_count_limit");
        std::vector<cb::IncomingEntry> entries;
        std::uint64_t total = 0;
        for (const Json& element : elements) {
            const std::uint64_t size = requireWholeNumber(jsonMember(&element, "size"));
            if (size > limits.maxFileBytes) throw std::runtime_error("clipboard_file_name_or_size_limit");
            if (size > limits.maxTotalBytes - total) throw std::runtime_error("clipboard_total_size_limit");
            total += size;
            entries.push_back({wideTextOf(element, "name"), size});
            itemSizes_.push_back(size);
        }
        // The commit writes a receipt of at most 128 names and 65536 bytes: a list that cannot
        // be receipted is refused now, before any byte is stored, not after it was received.
        std::vector<std::u16string> names;
        for (const auto& entry : entries) names.push_back(entry.name);
        if (!cb::filesReceiptFits(names)) throw std::runtime_error("clipboard_file_count_limit");
        openTransferDiag(false, 2, entries.size(), total);
        auto storage = ensureStorage();
        cb::requireClipboardStorageRoom(storage->path(), total, clipboardFilePaths(), storage->files());
        incomingFiles_ = cb::prepareIncomingFiles(storage->path(), entries, storage->files());
        keptEntries_ = std::move(entries);
    }
    std::lock_guard lock(lastSentLock_);
    echoMatch_ = lastSent_.set && lastSent_.text == textTransfer_ && lastSent_.sizes == itemSizes_;
    if (echoMatch_ && !textTransfer_) {
        if (lastSent_.files.size() != keptEntries_.size()) echoMatch_ = false;
        for (std::size_t i = 0; echoMatch_ && i < keptEntries_.size(); ++i)
            if (lastSent_.files[i].name != keptEntries_[i].name) echoMatch_ = false;
    }
}

void ClipboardWorker::readOfferContent(const Json& message, const std::string& format, const Limits& limits) {
    if (format == "tree") {
        const std::uint64_t entries = requireClipboardUnsigned(jsonMember(&message, "entries"), limits.maxEntries);
        const std::uint64_t files = requireClipboardUnsigned(jsonMember(&message, "files"), limits.maxEntries);
        const std::uint64_t tops = requireClipboardUnsigned(jsonMember(&message, "tops"), limits.maxFiles);
        const std::uint64_t bytes = requireClipboardUnsigned(jsonMember(&message, "bytes"), limits.maxTotalBytes);
        requireClipboardUnsigned(jsonMember(&message, "skipped"), limits.maxEntries);
        entriesPending_ = true;
        announcedEntries_ = entries;
        announcedFiles_ = files;
        announcedTops_ = tops;
        announcedBytes_ = bytes;
        requireClipboardTransfer(entries >= 1 && tops >= 1 && files <= entries);
        treeItems_.clear();
        openTransferDiag(false, offerMode_ ? 6 : 5, files, bytes);
        return;
    }
    auto items = readItems(jsonMember(&message, "items"), format, limits, 3);
    std::uint64_t total = 0;
    for (const auto& item : items) total += item.size;
    openTransferDiag(false, transferFormatCode(format), items.size(), total);
    startIncomingContent(format, std::move(items), limits);
}

void ClipboardWorker::startIncomingContent(const std::string& format, std::vector<cb::Item> items, const Limits& limits) {
    std::shared_ptr<cb::Storage> storage;
    if (format == "tree") storage = ensureStorage();
    itemSizes_.clear();
    for (const auto& item : items)
        if (item.kind != "dir") itemSizes_.push_back(item.size);
    const std::u16string root = storage ? storage->path() : std::u16string();
    incomingContent_ = cb::createIncomingContent(format, std::move(items), storage ? &root : nullptr,
                                                 storage ? clipboardFilePaths() : std::vector<std::u16string>(),
                                                 limits.sourceLimits(),
                                                 storage ? storage->files() : cb::sharedTransferFileAccess());
    incomingFormat_ = format;
}

void ClipboardWorker::handleEntries(const Json& message) {
    const Limits limits = limitsSnapshot();
    requireClipboardTransfer(entriesPending_ && !incomingContent_ && limits.richFormats);
    const std::uint64_t start = requireClipboardUnsigned(jsonMember(&message, "start"), limits.maxEntries);
    requireClipboardTransfer(start == treeItems_.size());
    const Json& entries = jsonMember(&message, "entries");
    requireClipboardTransfer(entries.isArray());
    const auto& elements = std::get<JsonArray>(entries);
    requireClipboardTransfer(!elements.empty() && elements.size() <= 256 &&
                             treeItems_.size() + elements.size() <= announcedEntries_);
    for (const Json& element : elements) {
        cb::Item item;
        item.kind = textOf(element, "kind");
        requireClipboardTransfer(item.kind == "file" || item.kind == "dir");
        const std::u16string path = wideTextOf(element, "path");
        item.path = cb::windowsRelativePath(path, limits.maxPathChars, limits.maxDepth);
        if (item.path.size() > cb::kWindowsPathLimit) throw cb::PathTooLongError(item.path.size(), cb::kWindowsPathLimit);
        if (item.kind == "file") item.size = requireClipboardUnsigned(jsonMember(&element, "size"), limits.maxFileBytes);
        item.attributes = static_cast<std::uint32_t>(requireClipboardUnsigned(jsonMember(&element, "attrs"), 39)) & 0x27;
        if (offerMode_)
            treeTimes_.push_back(static_cast<std::int64_t>(requireClipboardUnsigned(jsonMember(&element, "mtime"), 253402300799999ULL)));
        treeItems_.push_back(std::move(item));
    }
    if (treeItems_.size() < announcedEntries_) return;
    std::uint64_t files = 0, bytes = 0, tops = 0;
    for (const auto& item : treeItems_) {
        if (item.kind == "file") {
            ++files;
            bytes += item.size;
        }
        if (item.path.find(u'\\') == std::u16string::npos) ++tops;
    }
    requireClipboardTransfer(files == announcedFiles_ && bytes == announcedBytes_ && tops == announcedTops_);
    entriesPending_ = false;
    if (offerMode_) {
        publishRemoteOffer(limits, "tree", {});
    } else {
        startIncomingContent("tree", std::move(treeItems_), limits);
        treeItems_.clear();
    }
}

// ---- Pull offers ----

cb::PullOptions ClipboardWorker::treeOfferOptions(const Limits& limits) {
    cb::PullOptions options;
    options.progressUi = !limits.pasteNotifications;
    if (limits.pasteNotifications) {
        options.storage = ensureStorage();
        options.stagingDirectory = options.storage->path();
    }
    options.maxPulls = pullQueueProfile_.load() ? 4 : 1;
    return options;
}

void ClipboardWorker::publishRemoteOffer(const Limits& limits, const std::string& format, std::vector<cb::Item> items) {
    std::string offerId;
    {
        std::lock_guard lock(stateLock_);
        offerId = activeTransferId_;
    }
    const std::uint64_t generation = channelGeneration_.load();
    auto slot = std::make_shared<std::weak_ptr<cb::PullOffer>>();
    cb::PullHooks hooks = offerHooks(slot, limits);
    std::shared_ptr<cb::PullOffer> offer;
    if (format == "tree") {
        offer = cb::PullOffer::create(offerId, std::move(treeItems_), std::move(treeTimes_), std::move(hooks),
                                      cb::PullTimeouts{30000}, treeOfferOptions(limits));
    } else {
        offer = cb::PullOffer::createContent(offerId, format, std::move(items), std::move(hooks), cb::PullTimeouts{30000},
                                             cb::PullRenderPolicy{});
    }
    *slot = offer;
    treeItems_.clear();
    treeTimes_.clear();
    {
        std::lock_guard lock(offersLock_);
        requireClipboardTransfer(ready_.load() && channelGeneration_.load() == generation);
        offers_.push_back(offer);
        offerStates_[offerId] = OfferState{generation, false, false, false};
    }
    std::uint32_t sequence = 0;
    try {
        if (!access_.publishOffer) throw std::runtime_error("clipboard_write_failed");
        sequence = access_.publishOffer(offer, startSequence_);
    } catch (...) {
        const bool current = ready_.load() && channelGeneration_.load() == generation;
        offer->expire(current ? "clipboard_transfer_failed" : "clipboard_transport_closed");
        std::lock_guard lock(offersLock_);
        offers_.erase(std::remove(offers_.begin(), offers_.end(), offer), offers_.end());
        offerStates_.erase(offerId);
        updatePasteWaiting(generation);
        throw;
    }
    std::shared_ptr<cb::PullOffer> dropped;
    {
        std::lock_guard lock(offersLock_);
        publishedOffer_ = offer;
        if (offers_.size() > 2) {
            dropped = offers_.front();
            offers_.erase(offers_.begin());
            offerStates_.erase(dropped->id());
        }
        updatePasteWaiting(generation);
    }
    dropped.reset();
    pendingOwnWrite_.exchange(sequence);
    changeWatch_.ownWriteSequence = sequence;
    send(clipboardMessagePrefix("clipboard.applied", offerId) + "}");
    closeTransferDiag();
    bool withdrawn = false;
    {
        std::lock_guard lock(offersLock_);
        withdrawn = withdrawnOfferIds_.erase(offerId);
    }
    if (withdrawn) {
        offer->cancel("clipboard_offer_expired", true);
        offer->expire("clipboard_offer_expired");
        withdrawOffer(offerId);
    }
}

void ClipboardWorker::cancelOfferPulls() {
    std::vector<std::shared_ptr<cb::PullOffer>> offers;
    {
        std::lock_guard lock(offersLock_);
        offers = offers_;
    }
    for (const auto& offer : offers) offer->cancel("clipboard_offer_expired", false);
}

void ClipboardWorker::expireOffer(const std::string& offerId) {
    std::shared_ptr<cb::PullOffer> found;
    {
        std::lock_guard lock(offersLock_);
        for (const auto& offer : offers_)
            if (offer->id() == offerId) found = offer;
        auto state = offerStates_.find(offerId);
        if (state != offerStates_.end() && state->second.generation == channelGeneration_.load()) offerStates_.erase(state);
        updatePasteWaiting(channelGeneration_.load());
        withdrawnOfferIds_.insert(offerId);
    }
    if (found) {
        found->cancel("clipboard_offer_expired", true);
        found->expire("clipboard_offer_expired");
    }
}

void ClipboardWorker::withdrawOffer(const std::string& offerId) {
    std::shared_ptr<cb::PullOffer> removed;
    {
        std::lock_guard lock(offersLock_);
        for (auto it = offers_.begin(); it != offers_.end(); ++it) {
            if ((*it)->id() != offerId) continue;
            removed = *it;
            offers_.erase(it);
            break;
        }
        if (removed && publishedOffer_ == removed) publishedOffer_.reset();
        offerStates_.erase(offerId);
        updatePasteWaiting(channelGeneration_.load());
    }
    if (!removed || !access_.clearOffer) return;
    try {
        const std::uint32_t sequence = access_.clearOffer(removed);
        if (sequence != 0) {
            pendingOwnWrite_.exchange(sequence);
            changeWatch_.ownWriteSequence = sequence;
        }
    } catch (...) {
    }
}

cb::PullHooks ClipboardWorker::offerHooks(const OfferSlot& slot, const Limits& limits) {
    const std::uint64_t generation = channelGeneration_.load();
    cb::PullHooks hooks;
    auto matches = [this, generation] { return ready_.load() && channelGeneration_.load() == generation; };
    hooks.sendPull = [this, slot, generation, matches](std::uint64_t seq, const std::string& offerId, std::uint64_t file,
                                                       std::uint64_t offset) {
        std::string requestId;
        {
            std::lock_guard lock(offersLock_);
            if (matches()) {
                auto state = offerStates_.find(offerId);
                if (state != offerStates_.end() && state->second.generation == generation) state->second.pullSent = true;
                updatePasteWaiting(generation);
                requestId = "pullh-" + std::to_string(++pullCounter_);
                pullRequestIds_[seq] = requestId;
                pullRequestSeqs_[requestId] = seq;
                pullRequestOffers_[seq] = *slot;
            }
        }
        if (requestId.empty()) {
            if (auto offer = slot->lock()) offer->failRequest(seq, "clipboard_transport_closed");
            return;
        }
        sendPacket(clipboardMessagePrefix("clipboard.pull", requestId) + ",\"offerId\":" + jsonQuote(offerId) +
                       ",\"index\":" + std::to_string(file) + ",\"offset\":" + std::to_string(offset) + "}",
                   generation);
    };
    hooks.sendCancel = [this, generation, matches](std::uint64_t seq) {
        std::string requestId;
        {
            std::lock_guard lock(offersLock_);
            auto found = pullRequestIds_.find(seq);
            if (!matches() || found == pullRequestIds_.end()) return;
            requestId = found->second;
            pullRequestIds_.erase(found);
            pullRequestSeqs_.erase(requestId);
            pullRequestOffers_.erase(seq);
        }
        sendPacket(clipboardMessagePrefix("clipboard.cancel", requestId) + "}", generation);
    };
    hooks.sendChunkAck = [this, generation, matches](std::uint64_t seq, std::uint64_t file, std::uint64_t acked) {
        std::string requestId;
        {
            std::lock_guard lock(offersLock_);
            auto found = pullRequestIds_.find(seq);
            if (!matches() || found == pullRequestIds_.end()) return;
            requestId = found->second;
        }
        sendPacket(clipboardMessagePrefix("clipboard.chunk.ack", requestId) + ",\"index\":" + std::to_string(file) +
                       ",\"offset\":" + std::to_string(acked) + "}",
                   generation);
    };
    if (limits.pasteNotifications) {
        hooks.readersWaiting = [this, slot, generation, matches](bool waiting) {
            auto offer = slot->lock();
            if (!offer) return;
            std::lock_guard lock(offersLock_);
            if (stopped_.load() || !matches()) return;
            auto state = offerStates_.find(offer->id());
            if (state != offerStates_.end() && state->second.generation == generation) state->second.readersWaiting = waiting;
            updatePasteWaiting(generation);
        };
        hooks.operationState = [this, slot, generation](bool active, std::int32_t result) {
            onOfferOperation(slot, generation, active, result);
        };
    }
    return hooks;
}

void ClipboardWorker::onOfferOperation(const OfferSlot& slot, std::uint64_t generation, bool active, std::int32_t result) {
    auto offer = slot->lock();
    if (!offer) return;
    bool changed = false;
    {
        std::lock_guard lock(offersLock_);
        if (stopped_.load() || !ready_.load() || channelGeneration_.load() != generation) return;
        auto state = offerStates_.find(offer->id());
        if (state != offerStates_.end() && state->second.generation == generation &&
            state->second.operationActive != active) {
            state->second.operationActive = active;
            state->second.pullSent = active ? state->second.readersWaiting : false;
            changed = true;
        }
        updatePasteWaiting(generation);
    }
    if (changed && !active && result < 0) {
        const bool cancelled = result == static_cast<std::int32_t>(0x80004004) || result == static_cast<std::int32_t>(0x800704C7);
        sendDiag(9, false, clipboardFailureCode(cancelled ? "clipboard_cancelled" : "clipboard_transfer_failed"), 0, true, 0);
    }
}

void ClipboardWorker::updatePasteWaiting(std::uint64_t generation) {
    if (stopped_.load() || !ready_.load() || generation != channelGeneration_.load()) return;
    bool waiting = false;
    for (const auto& [id, state] : offerStates_)
        if (state.readersWaiting || (state.operationActive && state.pullSent)) waiting = true;
    if (!waiting) {
        pasteWaiting_ = false;
        const WindowHandle window = windowHandle_.load();
        if (window != 0) access_.windows.postMessage(window, cb::kWmPasteWaitEnded, 0, 0);
        return;
    }
    pasteWaiting_ = true;
    if (pasteWaitingAnnounced_.exchange(true)) return;
    const std::uint32_t n = ++pasteWaitCounter_;
    try {
        sendPacket("{\"type\":\"clipboard.paste.waiting\",\"requestId\":\"wait-" + std::to_string(n) + "\",\"active\":true}",
                   generation);
    } catch (...) {
    }
}

void ClipboardWorker::endPasteWaiting() {
    const WindowHandle window = windowHandle_.load();
    if (window != 0) access_.windows.killTimer(window, 4);
    if (pasteWaiting_.load()) return;
    if (!pasteWaitingAnnounced_.exchange(false)) return;
    try {
        send("{\"type\":\"clipboard.paste.waiting\",\"requestId\":\"wait-" + std::to_string(pasteWaitCounter_.load()) +
             "\",\"active\":false}");
    } catch (...) {
    }
}

void ClipboardWorker::handlePullReply(const Json& message) {
    const std::string type = textOf(message, "type");
    const std::string requestId = textOf(message, "requestId");
    std::uint64_t seq = 0;
    std::shared_ptr<cb::PullOffer> offer;
    {
        std::lock_guard lock(offersLock_);
        auto found = pullRequestSeqs_.find(requestId);
        if (found == pullRequestSeqs_.end()) return;
        seq = found->second;
        auto weak = pullRequestOffers_.find(seq);
        if (weak == pullRequestOffers_.end()) return;
        offer = weak->second.lock();
        if (!offer) return;
    }
    auto forget = [&] {
        std::lock_guard lock(offersLock_);
        pullRequestIds_.erase(seq);
        pullRequestSeqs_.erase(requestId);
        pullRequestOffers_.erase(seq);
    };
    if (type == "clipboard.chunk") {
        auto bytes = decodeClipboardBase64(textOf(message, "data"), kRichChunkBytes);
        const std::uint64_t offset = requireClipboardUnsigned(jsonMember(&message, "offset"), kMaxSafe);
        offer->acceptChunk(seq, offset, std::move(bytes));
    } else if (type == "clipboard.item.end") {
        offer->finishItem(seq, textOf(message, "sha256"));
        forget();
    } else if (type == "clipboard.error" || type == "clipboard.cancel") {
        const std::string reason = type == "clipboard.cancel" ? "clipboard_cancelled" : textOf(message, "reason");
        offer->failRequest(seq, reason);
        if (type == "clipboard.error" && reason == "clipboard_cancelled") {
            {
                std::lock_guard lock(offersLock_);
                auto state = offerStates_.find(offer->id());
                if (state != offerStates_.end() && state->second.generation == channelGeneration_.load())
                    state->second.operationActive = state->second.readersWaiting = state->second.pullSent = false;
                updatePasteWaiting(channelGeneration_.load());
            }
            offer->cancel("clipboard_cancelled", true);
        }
        forget();
    }
}

// ---- Pushed content ----

void ClipboardWorker::handleIncoming(const Json& message) {
    const std::string type = textOf(message, "type");
    const std::string requestId = textOf(message, "requestId");
    const Limits limits = limitsSnapshot();
    if (type == "clipboard.chunk") {
        requireClipboardTransfer(currentItem_ < itemSizes_.size() &&
                                 numberOrMinusOne(message, "index") == static_cast<double>(currentItem_) &&
                                 numberOrMinusOne(message, "offset") == static_cast<double>(itemReceived_));
        const auto bytes = decodeClipboardBase64(textOf(message, "data"), limits.richFormats ? kRichChunkBytes : kPlainChunkBytes);
        requireClipboardTransfer(bytes.size() <= itemSizes_[currentItem_] - itemReceived_);
        if (incomingContent_) {
            incomingContent_->writeChunk(currentItem_, itemReceived_, bytes);
        } else if (incomingFiles_) {
            incomingFiles_->writeChunk(currentItem_, itemReceived_, bytes);
        } else {
            // The room grows with what arrives: the declared size alone holds nothing.
            cb::appendArrived(textBuffer_, bytes.data(), bytes.size(), itemSizes_[currentItem_]);
        }
        itemReceived_ += bytes.size();
        ++ackWindow_.chunksSince;
        ackWindow_.bytesSince += bytes.size();
        if (!ackWindow_.windowed || ackWindow_.chunksSince >= ackWindow_.chunks || ackWindow_.bytesSince >= ackWindow_.bytes) {
            ackWindow_.chunksSince = ackWindow_.bytesSince = 0;
            send(clipboardMessagePrefix("clipboard.chunk.ack", requestId) + ",\"index\":" + std::to_string(currentItem_) +
                 ",\"offset\":" + std::to_string(itemReceived_) + "}");
        }
        return;
    }
    if (type == "clipboard.item.end") {
        requireClipboardTransfer(currentItem_ < itemSizes_.size() &&
                                 numberOrMinusOne(message, "index") == static_cast<double>(currentItem_) &&
                                 itemReceived_ == itemSizes_[currentItem_]);
        const std::string sha = textOf(message, "sha256");
        if (incomingContent_) {
            incomingContent_->finishItem(currentItem_, sha);
        } else if (incomingFiles_) {
            incomingFiles_->finishFile(currentItem_, sha);
            receivedDigests_.push_back(sha);
        } else {
            requireClipboardTransfer(sha == clipboardSha256Hex(textBuffer_));
            // Checked where it lies: the text is made in its other form once, on the clipboard.
            const std::string_view utf8(reinterpret_cast<const char*>(textBuffer_.data()), textBuffer_.size());
            const std::optional<std::size_t> units = utf16Length(utf8);
            if (!units) throw std::runtime_error("Invalid UTF8 text");
            requireClipboardTransfer(*units <= limits.maxTextUnits && utf8.find('\0') == std::string_view::npos);
        }
        if (echoMatch_) {
            std::lock_guard lock(lastSentLock_);
            echoMatch_ = currentItem_ < lastSent_.digests.size() && lastSent_.digests[currentItem_] == sha;
        }
        ackWindow_.chunksSince = ackWindow_.bytesSince = 0;
        send(clipboardMessagePrefix("clipboard.item.ack", requestId) + ",\"index\":" + std::to_string(currentItem_) + "}");
        ++currentItem_;
        itemReceived_ = 0;
        return;
    }
    if (type != "clipboard.commit") throw std::runtime_error(kUnsupportedClipboardPacket);
    requireClipboardTransfer(currentItem_ == itemSizes_.size() && (!itemSizes_.empty() || incomingContent_));
    requireTransferActive();
    requireDirectionAllowed(false, textTransfer_);
    const WindowHandle window = windowHandle_.load();
    std::uint32_t sequence = 0;
    if (incomingContent_) {
        requireClipboardTransfer(incomingContent_->complete());
        sequence = cb::applyCompletedTransfer(*incomingContent_, window, startSequence_, access_.stagedPublishHooks);
        transferCommitted_ = true;
        if (incomingContent_->usedDataObject()) pendingOwnWrite_.exchange(sequence);
    } else {
        bool echo = false;
        if (echoMatch_ && access_.sequenceNumber) {
            std::uint32_t recorded = 0;
            {
                std::lock_guard lock(lastSentLock_);
                recorded = lastSent_.sequence;
            }
            if (access_.sequenceNumber() == recorded) {
                bool same = textTransfer_;
                if (!same) {
                    std::vector<cb::TransferredEntry> entries;
                    for (const auto& e : keptEntries_) entries.push_back({e.name, e.size});
                    same = cb::matchesTransferredFiles(clipboardFilePaths(), entries, receivedDigests_);
                }
                echo = same && access_.sequenceNumber() == recorded;
            }
        }
        if (echo) {
            if (incomingFiles_) incomingFiles_->discard();
            send(clipboardMessagePrefix("clipboard.applied", requestId) + "}");
            closeTransferDiag();
            endTransfer();
            return;
        }
        if (textTransfer_) {
            if (access_.writeTextUtf8) {
                sequence = access_.writeTextUtf8(window, textBuffer_, startSequence_);
            } else {
                const std::u16string text =
                    toWide(std::string_view(reinterpret_cast<const char*>(textBuffer_.data()), textBuffer_.size()));
                if (!access_.writeText) throw std::runtime_error("clipboard_write_failed");
                sequence = access_.writeText(window, text, startSequence_);
            }
            transferCommitted_ = true;
        } else {
            requireClipboardTransfer(incomingFiles_ != nullptr);
            const auto paths = cb::completedTransferPaths(*incomingFiles_);
            incomingFiles_.reset();
            const auto storage = ensureStorage();
            try {
                cb::writeFilesReceipt(storage->path(), paths, itemSizes_, storage->files());
                if (!access_.writeFiles) throw std::runtime_error("clipboard_write_failed");
                sequence = access_.writeFiles(window, paths, startSequence_);
                transferCommitted_ = true;
            } catch (...) {
                if (cb::deleteTransferFiles(storage->path(), paths, storage->files()))
                    cb::deleteTransferReceipt(storage->path(), paths, storage->files());
                throw;
            }
        }
    }
    changeWatch_.ownWriteSequence = sequence;
    send(clipboardMessagePrefix("clipboard.applied", requestId) + "}");
    closeTransferDiag();
    endTransfer();
}

void ClipboardWorker::resetIncoming() {
    startSequence_.reset();
    offerMode_ = false;
    incomingFormat_.clear();
    itemSizes_.clear();
    entriesPending_ = false;
    announcedEntries_ = announcedFiles_ = announcedTops_ = announcedBytes_ = 0;
    treeItems_.clear();
    treeTimes_.clear();
    incomingFiles_.reset();
    incomingContent_.reset();
    keptEntries_.clear();
    currentItem_ = 0;
    itemReceived_ = 0;
    // Given back, not only emptied: a text that failed half-way holds nothing until the next.
    std::vector<std::uint8_t>().swap(textBuffer_);
    receivedDigests_.clear();
    ackWindow_ = AckWindow{};
    echoMatch_ = false;
}

}  // namespace host
