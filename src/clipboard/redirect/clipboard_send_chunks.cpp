// Moving the bytes of local content to the client: chunks of base64 in "clipboard.chunk",
// "clipboard.item.end" with the item's SHA-256, and the client's acknowledgements, windowed (32
// units and 1 MiB for pushes, more for pulls with the pull-queue profile) or in lock-step. Also
// the client's pulls of a registered offer, and the waits for answers, which keep dispatching
// the window thread's messages. Window thread only.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "clipboard/redirect/clipboard_chunks.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"

namespace host {

namespace cb = host::clipboard;

namespace {

constexpr std::uint32_t kAnswerSeconds = 30;
constexpr std::uint32_t kPullAnswerSeconds = 900;

[[noreturn]] void invalid() { throw std::runtime_error(kInvalidClipboardTransfer); }

// A number member of at least 0, its fraction dropped.
std::uint64_t ackNumber(const Json& answer, std::string_view key) {
    const Json& value = jsonMember(&answer, key);
    if (!value.isNumber()) invalid();
    const double v = std::get<double>(value);
    if (!(v >= 0) || !std::isfinite(v) || v >= 18446744073709551616.0) invalid();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string buildChunkMessage(const std::string& requestId, std::uint64_t index, std::uint64_t offset,
                              std::span<const std::uint8_t> bytes) {
    std::string text = clipboardMessagePrefix("clipboard.chunk", requestId);
    text.reserve(text.size() + 64 + (bytes.size() + 2) / 3 * 4);
    text += ",\"index\":" + std::to_string(index) + ",\"offset\":" + std::to_string(offset) + ",\"data\":\"";
    appendBase64(text, bytes);
    text += "\"}";
    return text;
}

std::string buildItemEndMessage(const std::string& requestId, std::uint64_t index, const std::string& digest) {
    return clipboardMessagePrefix("clipboard.item.end", requestId) + ",\"index\":" + std::to_string(index) +
           ",\"sha256\":" + jsonQuote(digest) + "}";
}

bool SendWindow::roomForChunk(std::uint64_t length) const {
    return units_.size() < unitLimit_ && bytes_ + length <= byteLimit_;
}

void SendWindow::addChunk(std::uint64_t index, std::uint64_t endOffset, std::uint64_t length) {
    if (!roomForChunk(length)) throw std::runtime_error("clipboard_window_full");
    units_.push_back(Unit{false, index, endOffset, length});
    bytes_ += length;
}

void SendWindow::addItemEnd(std::uint64_t index) {
    if (!roomForItemEnd()) throw std::runtime_error("clipboard_window_full");
    units_.push_back(Unit{true, index, 0, 0});
}

void SendWindow::acknowledge(bool itemEnd, std::uint64_t index, std::uint64_t endOffset) {
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const Unit& u = units_[i];
        if (u.itemEnd != itemEnd || u.index != index || u.endOffset != endOffset) continue;
        for (std::size_t k = 0; k <= i; ++k) {
            bytes_ -= units_.front().bytes;
            units_.pop_front();
        }
        return;
    }
    throw std::runtime_error("clipboard_unexpected_ack");
}

void applyTransferAck(SendWindow& window, const std::string& requestId, const Json& answer) {
    const Json& id = jsonMember(&answer, "requestId");
    if (!id.isString() || std::get<std::string>(id) != requestId) invalid();
    const std::uint64_t index = ackNumber(answer, "index");
    const std::string type = jsonString(&jsonMember(&answer, "type"));
    if (type == "clipboard.chunk.ack") {
        window.acknowledge(false, index, ackNumber(answer, "offset"));
    } else if (type == "clipboard.item.ack") {
        window.acknowledge(true, index, 0);
    } else {
        invalid();
    }
}

std::uint64_t requireClipboardUnsigned(const Json& value, std::uint64_t maximum) {
    if (!value.isNumber()) invalid();
    const double v = std::get<double>(value);
    if (!std::isfinite(v) || v < 0 || std::floor(v) != v || v > static_cast<double>(maximum)) invalid();
    return static_cast<std::uint64_t>(v);
}

// ---- Waits ----

void ClipboardWorker::runTransferChecks() {
    if (stopped_.load() || transferCancelled_.load()) invalid();
    if (!desktopAvailable_()) throw std::runtime_error("clipboard_desktop_unavailable");
    if (!(textTransfer_ ? textToLocal_.load() : filesToLocal_.load())) invalid();
}

Json ClipboardWorker::awaitMessage(const std::string& type, const std::string& requestId, std::uint64_t index,
                                   std::uint64_t offset) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    for (;;) {
        runTransferChecks();
        std::optional<Json> answer;
        {
            std::lock_guard lock(stateLock_);
            if (!transferInbox_.empty()) {
                answer = std::move(transferInbox_.front());
                transferInbox_.pop_front();
            }
        }
        if (answer) {
            if (jsonString(&jsonMember(&*answer, "type")) != type ||
                jsonString(&jsonMember(&*answer, "requestId")) != requestId)
                invalid();
            const Json& i = jsonMember(&*answer, "index");
            if (type != "clipboard.complete" && (!i.isNumber() || std::get<double>(i) != static_cast<double>(index)))
                invalid();
            const Json& o = jsonMember(&*answer, "offset");
            if (type == "clipboard.chunk.ack" && (!o.isNumber() || std::get<double>(o) != static_cast<double>(offset)))
                invalid();
            return std::move(*answer);
        }
        if (std::chrono::steady_clock::now() >= deadline) invalid();
        waitPass();
    }
}

void ClipboardWorker::applyWaitingAnswers(SendWindow& window, const std::string& requestId) {
    for (;;) {
        std::optional<Json> answer;
        {
            std::lock_guard lock(stateLock_);
            if (transferInbox_.empty()) return;
            answer = std::move(transferInbox_.front());
            transferInbox_.pop_front();
        }
        applyTransferAck(window, requestId, *answer);
    }
}

// ---- Senders ----

void ClipboardWorker::sendItemsWindowed(
    const std::string& requestId, std::uint64_t count, const std::function<std::uint64_t(std::uint64_t)>& itemSize,
    const std::function<std::vector<std::uint8_t>(std::uint64_t, std::uint64_t, std::size_t)>& chunk,
    const std::function<std::string(std::uint64_t)>& digest, const Limits& limits, std::vector<std::string>* digests) {
    SendWindow window(32, 1048576);
    const std::size_t chunkLimit = limits.richFormats ? kRichChunkBytes : kPlainChunkBytes;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t size = itemSize(i);
        std::uint64_t offset = 0;
        while (offset < size) {
            runTransferChecks();
            applyWaitingAnswers(window, requestId);
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLimit, size - offset));
            while (!window.roomForChunk(length)) applyTransferAck(window, requestId, nextTransferMessage(kAnswerSeconds));
            const std::vector<std::uint8_t> bytes = chunk(i, offset, length);
            send(buildChunkMessage(requestId, i, offset, bytes));
            offset += length;
            window.addChunk(i, offset, length);
        }
        const std::string hex = digest(i);
        if (digests) digests->push_back(hex);
        while (!window.roomForItemEnd()) applyTransferAck(window, requestId, nextTransferMessage(kAnswerSeconds));
        send(buildItemEndMessage(requestId, i, hex));
        window.addItemEnd(i);
    }
    while (window.units() != 0) applyTransferAck(window, requestId, nextTransferMessage(kAnswerSeconds));
}

std::string ClipboardWorker::sendBufferLockstep(const std::string& requestId, std::uint64_t index,
                                                const std::vector<std::uint8_t>& bytes) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPlainChunkBytes) {
        runTransferChecks();
        const std::size_t length = std::min(kPlainChunkBytes, bytes.size() - offset);
        send(buildChunkMessage(requestId, index, offset, std::span(bytes).subspan(offset, length)));
        awaitMessage("clipboard.chunk.ack", requestId, index, offset + length);
    }
    const std::string hex = clipboardSha256Hex(bytes);
    send(buildItemEndMessage(requestId, index, hex));
    awaitMessage("clipboard.item.ack", requestId, index, 0);
    return hex;
}

void ClipboardWorker::servePull(const Json& request) {
    const std::string requestId = jsonString(&jsonMember(&request, "requestId"));
    if (!isPullRequestId(requestId) || requestId[4] != 'c' || !limitsSnapshot().pullOffers) invalid();
    bool busy = false;
    {
        std::lock_guard lock(stateLock_);
        for (auto it = cancelledPulls_.begin(); it != cancelledPulls_.end(); ++it) {
            if (*it == requestId) {
                cancelledPulls_.erase(it);
                return;
            }
        }
        if (!activeTransferId_.empty()) {
            busy = true;
        } else {
            activeTransferId_ = requestId;
            activeTransferOutgoing_ = true;
            transferInbox_.clear();
            transferCancelled_ = false;
        }
    }
    if (busy) {
        sendDiag(9, false, clipboardFailureCode("clipboard_busy"), 0, true, 0);
        sendError(requestId, "clipboard_busy");
        return;
    }
    requireTransferActive();
    const Limits limits = limitsSnapshot();
    const std::uint64_t index = requireClipboardUnsigned(jsonMember(&request, "index"), 200000);
    const std::uint64_t offset = requireClipboardUnsigned(jsonMember(&request, "offset"), cb::kMaxSafeInteger);
    const std::string offerId = jsonString(&jsonMember(&request, "offerId"));
    const std::shared_ptr<cb::SourceOffer> offer = cb::findSourceOffer(offerRegistry_, offerId);
    if (!offer) {
        sendDiag(9, false, clipboardFailureCode("clipboard_offer_expired"), 0, true, 0);
        sendError(requestId, "clipboard_offer_expired");
        endTransfer();
        return;
    }
    textTransfer_ = offer->kind() == "text" || offer->kind() == "richtext";
    requireDirectionAllowed(true, textTransfer_);
    std::unique_ptr<cb::SourceItemReader> reader;
    try {
        reader = cb::openOfferItem(offerRegistry_, offerId, index, offset, access_.changeWatch.sequenceNumber);
    } catch (const std::exception& e) {
        const std::string reason = clipboardPullFailureReason(e.what());
        sendDiag(9, false, clipboardFailureCode(reason), clipboardCauseCode(e.what()), true, 0);
        sendError(requestId, reason);
        endTransfer();
        return;
    }
    SendWindow window(pullQueueProfile_.load() ? 128 : 32, pullQueueProfile_.load() ? 4194304 : 1048576);
    const std::size_t chunkLimit = limits.richFormats ? kRichChunkBytes : kPlainChunkBytes;
    while (reader->position() < reader->size()) {
        access_.windows.waitForEventOrInput(wakeEvent_, 0);
        updateChangeWatch();
        pumpMessages();
        if (limits.pasteNotifications && !cb::findSourceOffer(offerRegistry_, offerId)) {
            sendError(requestId, "clipboard_offer_expired");
            endTransfer();
            return;
        }
        runTransferChecks();
        applyWaitingAnswers(window, requestId);
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkLimit, reader->size() - reader->position()));
        while (!window.roomForChunk(length))
            applyTransferAck(window, requestId, nextTransferMessage(kPullAnswerSeconds));
        const std::uint64_t at = reader->position();
        const std::vector<std::uint8_t> bytes = reader->readNext(length);
        send(buildChunkMessage(requestId, index, at, bytes));
        window.addChunk(index, reader->position(), bytes.size());
    }
    const std::string hex = reader->finish();
    requireTransferActive();
    requireDirectionAllowed(true, textTransfer_);
    while (window.units() != 0) applyTransferAck(window, requestId, nextTransferMessage(kPullAnswerSeconds));
    send(buildItemEndMessage(requestId, index, hex));
    endTransfer();
}

}  // namespace host
