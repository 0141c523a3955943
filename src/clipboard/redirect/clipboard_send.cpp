// Serving the client's "clipboard.read": the checks of the request (its id, the policy, the
// sequence number and watch epoch of a conditional read), one read of the local clipboard, and
// the choice of a route: an offer the client pulls later, a pushed transfer in windowed chunks,
// or plain text and flat file lists (windowed, or in lock-step without the rich formats). Window
// thread only; it blocks the thread for the whole send while window messages keep flowing.
#include <set>
#include <stdexcept>

#include "clipboard/model/formats/file_names.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"
#include "foundation/text/text.h"

namespace host {

namespace cb = host::clipboard;

namespace {

constexpr std::size_t kEntriesPerBatch = 200;
constexpr std::size_t kBatchBytes = 40000;
constexpr std::size_t kMaxFileArrayBytes = 48000;

[[noreturn]] void invalid() { throw std::runtime_error(kInvalidClipboardTransfer); }

std::string channelPath(const std::u16string& path) {
    std::string text = toUtf8(path);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string itemsArray(const std::vector<cb::Item>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const cb::Item& item = items[i];
        if (i != 0) text += ',';
        text += "{\"kind\":" + jsonQuote(item.kind) + ",\"size\":" + std::to_string(item.size);
        if (item.kind == "png")
            text += ",\"width\":" + std::to_string(item.width) + ",\"height\":" + std::to_string(item.height);
        text += '}';
    }
    return text + "]";
}

}  // namespace

void ClipboardWorker::serveRead(const Json& request) {
    const std::string requestId = jsonString(&jsonMember(&request, "requestId"));
    if (!claimTransferId(requestId, true)) return;
    const Limits limits = limitsSnapshot();
    transferDiag_.expected = limits.richFormats ? static_cast<std::uint32_t>(limits.maxEntries) : 0;
    requireTransferActive();
    if (!textToLocal_.load() && !filesToLocal_.load()) invalid();

    const JsonObject& members = std::get<JsonObject>(request);
    const bool conditional = members.contains("expectedSequence") || members.contains("textImageOnly");
    bool textImageOnly = false;
    std::uint32_t expected = 0;
    auto checkTextImage = [&] {
        const std::uint32_t mask = access_.formatClasses();
        requireUnchangedClipboard(expected, access_.changeWatch.sequenceNumber(), mask);
    };
    if (conditional) {
        const Json& only = jsonMember(&request, "textImageOnly");
        const std::size_t count = 4 + (intentProfile_.load() ? 1 : 0) + (members.contains("_channelGeneration") ? 1 : 0);
        if (!settledProfile_.load() || !limits.pasteNotifications || !only.isBool() ||
            !(std::get<bool>(only) || intentProfile_.load()) || !members.contains("expectedSequence") ||
            members.size() != count)
            invalid();
        textImageOnly = std::get<bool>(only);
        if (intentProfile_.load()) {
            const Json& epoch = jsonMember(&request, "watchEpoch");
            if (!watchEnabled_.load() || watchEpoch_ == 0 || !epoch.isNumber() ||
                std::get<double>(epoch) != static_cast<double>(watchEpoch_))
                invalid();
        }
        expected = static_cast<std::uint32_t>(requireClipboardUnsigned(jsonMember(&request, "expectedSequence"), 4294967295ULL));
        if (textImageOnly) {
            checkTextImage();
        } else if (access_.changeWatch.sequenceNumber() != expected) {
            throw std::runtime_error("clipboard_changed");
        }
    }

    const WindowHandle window = windowHandle_.load();
    cb::Snapshot snapshot;
    if (limits.richFormats) {
        cb::ReadOptions options;
        options.allowText = options.wantHtml = textToLocal_.load();
        options.allowFiles = options.wantImage = filesToLocal_.load();
        options.explainEmpty = true;
        options.maxHtmlBytes = limits.maxRichBytes;
        if (!textImageOnly) {
            options.stageVirtualFiles = true;
            options.staging.parentDirectory = storageRoot_;
            options.staging.limits = limits.sourceLimits();
            options.staging.stallTimeoutMs = 60000;
        }
        if (conditional) {
            options.expectedSequence = expected;
            options.checkSequence = true;
        }
        options.textImageOnly = textImageOnly;
        snapshot = access_.readClipboardWith(window, options);
    } else {
        snapshot = access_.readClipboard(window, textToLocal_.load(), filesToLocal_.load());
    }
    if (conditional) {
        if (textImageOnly) checkTextImage();
        if (snapshot.sequence != expected || access_.changeWatch.sequenceNumber() != expected)
            throw std::runtime_error("clipboard_changed");
        if (textImageOnly && (!snapshot.files.empty() || snapshot.staged))
            throw std::runtime_error("unsupported_clipboard_format");
    }

    const cb::SourceLimits sourceLimits = limits.sourceLimits();
    bool pushFiles = false;
    if (limits.pullOffers && !snapshot.files.empty()) {
        cb::LocalTree tree = cb::listLocalTree(snapshot.files, sourceLimits);
        if (cb::preferTreeOffer(tree, limits.pasteNotifications)) {
            std::unique_ptr<cb::SourceOffer> offer = cb::buildFileOffer(requestId, std::move(tree));
            offer->setKeepAlive(snapshot.staged);
            sendOffer(requestId, std::move(offer), limits, snapshot.sequence);
            {
                std::lock_guard lock(lastSentLock_);
                lastSent_ = LastSent{};
            }
            endTransfer();
            return;
        }
        if (limits.pasteNotifications) throw cb::PathTooLongError(tree.longestPath, cb::kWindowsPathLimit);
        pushFiles = true;
    }
    if (!pushFiles && limits.pasteNotifications) {
        if (std::unique_ptr<cb::SourceOffer> offer = cb::buildContentOffer(requestId, snapshot, sourceLimits, true)) {
            sendOffer(requestId, std::move(offer), limits, snapshot.sequence);
            {
                std::lock_guard lock(lastSentLock_);
                lastSent_ = LastSent{};
            }
            endTransfer();
            return;
        }
    }
    if (limits.richFormats) {
        if (std::unique_ptr<cb::SourceTransfer> transfer = cb::buildSourceTransfer(snapshot, sourceLimits)) {
            sendBegin(requestId, *transfer, limits);
            {
                std::lock_guard lock(lastSentLock_);
                lastSent_ = LastSent{};
            }
            endTransfer();
            return;
        }
    }
    if (!snapshot.files.empty()) return sendFileList(requestId, snapshot, limits);
    sendPlainText(requestId, snapshot, limits);
}

void ClipboardWorker::sendOffer(const std::string& requestId, std::unique_ptr<cb::SourceOffer> owned,
                                const Limits& limits, std::uint32_t sequence) {
    std::shared_ptr<cb::SourceOffer> offer = std::move(owned);
    textTransfer_ = offer->kind() == "text" || offer->kind() == "richtext";
    requireDirectionAllowed(true, textTransfer_);
    openTransferDiag(true, 6, offer->transferCount(), offer->totalBytes());
    cb::registerSourceOffer(offerRegistry_, offer, sequence, limits.pasteNotifications);
    const std::string prefix = clipboardMessagePrefix("clipboard.offer", requestId);
    if (offer->kind() == "tree") {
        send(prefix + ",\"format\":\"tree\",\"entries\":" + std::to_string(offer->items().size()) +
             ",\"files\":" + std::to_string(offer->transferCount()) + ",\"bytes\":" + std::to_string(offer->totalBytes()) +
             ",\"tops\":" + std::to_string(offer->tops()) + ",\"skipped\":" + std::to_string(offer->skipped()) + "}");
        sendTreeEntries(requestId, offer->items(), offer.get());
    } else if (offer->kind() == "text") {
        send(prefix + ",\"format\":\"text\",\"size\":" + std::to_string(offer->items().at(0).size) + "}");
    } else {
        send(prefix + ",\"format\":" + jsonQuote(offer->kind()) + ",\"items\":" + itemsArray(offer->items()) + "}");
    }
    requireTransferActive();
    awaitMessage("clipboard.complete", requestId, 0, 0);
    closeTransferDiag();
}

void ClipboardWorker::sendTreeEntries(const std::string& requestId, const std::vector<cb::Item>& items,
                                      const cb::SourceOffer* offer) {
    std::string batch;
    std::size_t count = 0;
    std::uint64_t start = 0;
    auto flush = [&] {
        if (count == 0) return;
        send(clipboardMessagePrefix("clipboard.entries", requestId) + ",\"start\":" + std::to_string(start) +
             ",\"entries\":[" + batch + "]}");
        start += count;
        count = 0;
        batch.clear();
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        const cb::Item& item = items[i];
        std::string entry = "{\"path\":" + jsonQuote(channelPath(item.path)) + ",\"kind\":" + jsonQuote(item.kind);
        if (item.kind == "file") entry += ",\"size\":" + std::to_string(item.size);
        entry += ",\"attrs\":" + std::to_string(item.attributes);
        if (offer != nullptr) entry += ",\"mtime\":" + std::to_string(offer->itemMtime(i));
        entry += '}';
        if (count != 0) batch += ',';
        batch += entry;
        ++count;
        if (count == kEntriesPerBatch || batch.size() > kBatchBytes) flush();
    }
    flush();
}

void ClipboardWorker::sendBegin(const std::string& requestId, cb::SourceTransfer& transfer, const Limits& limits) {
    textTransfer_ = transfer.kind() == "richtext";
    requireDirectionAllowed(true, textTransfer_);
    openTransferDiag(true, transferFormatCode(transfer.kind()), transfer.itemCount(), transfer.totalBytes());
    const std::string prefix = clipboardMessagePrefix("clipboard.begin", requestId);
    if (transfer.kind() == "tree") {
        send(prefix + ",\"format\":\"tree\",\"entries\":" + std::to_string(transfer.items().size()) +
             ",\"files\":" + std::to_string(transfer.itemCount()) + ",\"bytes\":" + std::to_string(transfer.totalBytes()) +
             ",\"tops\":" + std::to_string(transfer.tops()) + ",\"skipped\":" + std::to_string(transfer.skipped()) + "}");
        sendTreeEntries(requestId, transfer.items(), nullptr);
    } else {
        send(prefix + ",\"format\":" + jsonQuote(transfer.kind()) + ",\"items\":" + itemsArray(transfer.items()) + "}");
    }
    sendItemsWindowed(
        requestId, transfer.itemCount(), [&](std::uint64_t i) { return transfer.item(i).size; },
        [&](std::uint64_t i, std::uint64_t offset, std::size_t max) { return transfer.readChunk(i, offset, max); },
        [&](std::uint64_t i) { return transfer.finishItem(i); }, limits, nullptr);
    requireTransferActive();
    send(clipboardMessagePrefix("clipboard.commit", requestId) + "}");
    awaitMessage("clipboard.complete", requestId, 0, 0);
    closeTransferDiag();
}

void ClipboardWorker::sendPlainText(const std::string& requestId, const cb::Snapshot& snapshot, const Limits& limits) {
    if (snapshot.files.empty() && !snapshot.text) {
        sendWatchDiag(12, 0, access_.formatClasses());
        sendError(requestId, "clipboard_empty");
        endTransfer();
        return;
    }
    textTransfer_ = true;
    requireDirectionAllowed(true, true);
    if (snapshot.text->units > limits.maxTextUnits) throw std::runtime_error("clipboard_text_too_large");
    const std::vector<std::uint8_t>& bytes = snapshot.text->utf8;
    if (bytes.size() > limits.maxTextBytes) throw std::runtime_error("clipboard_text_too_large");
    openTransferDiag(true, 1, 1, bytes.size());
    send(clipboardMessagePrefix("clipboard.begin", requestId) + ",\"format\":\"text\",\"size\":" +
         std::to_string(bytes.size()) + "}");
    LastSent record;
    record.set = true;
    record.text = true;
    record.sizes.push_back(bytes.size());
    record.sequence = snapshot.sequence;
    if (limits.richFormats) {
        sendItemsWindowed(
            requestId, 1, [&](std::uint64_t) { return bytes.size(); },
            [&](std::uint64_t, std::uint64_t offset, std::size_t max) {
                const std::size_t n = std::min<std::size_t>(max, bytes.size() - offset);
                return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
            },
            [&](std::uint64_t) { return clipboardSha256Hex(bytes); }, limits, &record.digests);
    } else {
        record.digests.push_back(sendBufferLockstep(requestId, 0, bytes));
    }
    commitPlainSend(requestId, std::move(record));
}

void ClipboardWorker::sendFileList(const std::string& requestId, const cb::Snapshot& snapshot, const Limits& limits) {
    textTransfer_ = false;
    requireDirectionAllowed(true, false);
    std::vector<std::unique_ptr<cb::SourceFile>> files;
    std::set<std::u16string> names;
    std::string array = "[";
    std::uint64_t total = 0;
    for (const std::u16string& path : snapshot.files) {
        const std::optional<std::uint32_t> attributes = cb::sharedLocalFileAccess().attributes(path, false);
        if (attributes && (*attributes & cb::kAttributeDirectory) != 0)
            throw std::runtime_error("unsupported_clipboard_format");
        if (snapshot.files.size() > limits.maxFiles) throw std::runtime_error("clipboard_file_count_limit");
        std::unique_ptr<cb::SourceFile> file = cb::openSourceFile(path);
        const std::uint64_t size = file->entry().size;
        if (size > limits.maxFileBytes) throw std::runtime_error("clipboard_file_name_or_size_limit");
        if (size > limits.maxTotalBytes - std::min(limits.maxTotalBytes, total))
            throw std::runtime_error("clipboard_total_size_limit");
        total += size;
        if (!names.insert(cb::upperCaseName(file->entry().name)).second) invalid();
        if (!files.empty()) array += ',';
        array += "{\"name\":" + jsonQuote(toUtf8(file->entry().name)) + ",\"size\":" + std::to_string(size) + "}";
        files.push_back(std::move(file));
    }
    array += ']';
    if (array.size() >= kMaxFileArrayBytes) invalid();
    openTransferDiag(true, 2, files.size(), total);
    send(clipboardMessagePrefix("clipboard.begin", requestId) + ",\"format\":\"files\",\"files\":" + array + "}");
    LastSent record;
    record.set = true;
    record.sequence = snapshot.sequence;
    for (const auto& file : files) {
        record.files.push_back({file->entry().name, file->entry().size});
        record.sizes.push_back(file->entry().size);
    }
    if (limits.richFormats) {
        sendItemsWindowed(
            requestId, files.size(), [&](std::uint64_t i) { return files[i]->entry().size; },
            [&](std::uint64_t i, std::uint64_t, std::size_t max) { return files[i]->readNext(max); },
            [&](std::uint64_t i) { return files[i]->finish(); }, limits, &record.digests);
    } else {
        for (std::size_t i = 0; i < files.size(); ++i) {
            cb::SourceFile& file = *files[i];
            while (file.position() < file.entry().size) {
                if (stopped_.load() || transferCancelled_.load()) invalid();
                if (!desktopAvailable_()) throw std::runtime_error("clipboard_desktop_unavailable");
                const std::uint64_t at = file.position();
                const std::vector<std::uint8_t> bytes = file.readNext(kPlainChunkBytes);
                send(buildChunkMessage(requestId, i, at, bytes));
                awaitMessage("clipboard.chunk.ack", requestId, i, file.position());
            }
            const std::string hex = file.finish();
            record.digests.push_back(hex);
            send(buildItemEndMessage(requestId, i, hex));
            awaitMessage("clipboard.item.ack", requestId, i, 0);
        }
    }
    commitPlainSend(requestId, std::move(record));
}

void ClipboardWorker::commitPlainSend(const std::string& requestId, LastSent record) {
    requireTransferActive();
    send(clipboardMessagePrefix("clipboard.commit", requestId) + "}");
    awaitMessage("clipboard.complete", requestId, 0, 0);
    closeTransferDiag();
    {
        std::lock_guard lock(lastSentLock_);
        lastSent_ = std::move(record);
    }
    endTransfer();
}

}  // namespace host
