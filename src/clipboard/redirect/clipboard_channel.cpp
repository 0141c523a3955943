// The clipboard worker's handling of one clipboard channel: the "clipboard.ready" handshake with
// the policy, limits and profiles it negotiates, the generation that ties every message to one
// run of the relay, the change-watch subscription, the channel's end, and the routing of every
// other message. The pipe thread applies at once what cannot wait and queues the rest; the window
// thread takes the queue in order.
#include <cmath>
#include <stdexcept>

#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"

namespace host {

namespace cb = host::clipboard;

namespace {

constexpr std::size_t kQueueBound = 64;
constexpr std::size_t kCancelledPullsBound = 16;

std::string textMember(const Json& message, std::string_view key) {
    const Json& value = jsonMember(&message, key);
    return value.isString() ? std::get<std::string>(value) : std::string();
}

double numberOr(const Json& object, std::string_view key, double fallback) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() ? std::get<double>(value) : fallback;
}

bool isTrue(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && std::get<bool>(value);
}

std::size_t memberCount(const Json& value) {
    return value.isObject() ? std::get<JsonObject>(value).size() : 0;
}

// What a sender streams into a pushed transfer (the rest are answers and controls).
bool isTransferContent(const std::string& type) {
    return type == "clipboard.chunk" || type == "clipboard.item.end" || type == "clipboard.commit" ||
           type == "clipboard.entries";
}

// What a client sends and then waits on for an answer.
bool startsRequest(const std::string& type) {
    return type == "clipboard.begin" || type == "clipboard.read" || type == "clipboard.offer" || type == "clipboard.pull";
}

bool isWhole(double v) { return std::isfinite(v) && std::floor(v) == v; }

// 2: not a synchronised id of this key; 1: not newer than the last accepted one; 0: newer.
int staleSync(const std::string& id, bool keySet, const std::string& key, std::uint64_t sequence) {
    if (id.size() != 49 || id[32] != '-') return 2;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 49; ++i) {
        if (i == 32) continue;
        if (!hex(id[i])) return 2;
        if (i > 32) {
            const std::uint64_t digit = id[i] <= '9' ? static_cast<std::uint64_t>(id[i] - '0') : static_cast<std::uint64_t>(id[i] - 'a' + 10);
            if (n > (0x7FFFFFFFFFFFFFFFULL - digit) / 16) return 2;
            n = n * 16 + digit;
        }
    }
    if (n == 0) return 2;
    if (keySet && id.compare(0, 32, key) != 0) return 2;
    return n <= sequence ? 1 : 0;
}

}  // namespace

void ClipboardWorker::wakeLocked() {
    stateChanged_.notify_all();
    access_.windows.setEvent(wakeEvent_);
}

void ClipboardWorker::queueLocked(const Json& payload, std::uint64_t generation, bool front) {
    Json copy = payload;
    if (generation != 0 && copy.isObject()) std::get<JsonObject>(copy)["_channelGeneration"] = Json(static_cast<double>(generation));
    if (front) {
        messageQueue_.push_front(std::move(copy));
    } else {
        messageQueue_.push_back(std::move(copy));
    }
    wakeLocked();
}

void ClipboardWorker::handleMessage(const Json& payload, std::uint64_t generation) {
    if (!payload.isObject()) return;  // cannot carry the generation stamp
    if (generation != 0 && generation < channelGeneration_.load()) return;
    const std::string type = textMember(payload, "type");
    const std::string requestId = textMember(payload, "requestId");
    const bool closing = type == "clipboard.channel.closed" || (type == "clipboard.error" && requestId.empty());

    if (isPullRequestId(requestId) && requestId[4] == 'h' && type != "clipboard.pull") {
        if (!stopped_.load()) {
            try {
                handlePullReply(payload);
            } catch (...) {
            }
        }
        return;
    }
    if (type == "clipboard.offer" || type == "clipboard.begin") cancelOfferPulls();
    if (closing) {
        ready_ = false;
        std::vector<std::shared_ptr<cb::PullOffer>> offers;
        {
            std::lock_guard lock(offersLock_);
            offers = offers_;
        }
        for (const auto& offer : offers)
            if (offer) cb::expirePullOffer(*offer, "clipboard_transport_closed");
    }
    if (type == "clipboard.offer.withdraw") {
        if (!stopped_.load()) expireOffer(requestId);
        std::lock_guard lock(stateLock_);
        if (!stopped_.load()) queueLocked(payload, generation, false);
        return;
    }

    std::unique_lock lock(stateLock_);
    if (stopped_.load()) return;
    // What follows of a request the full queue cut short is dropped; a start under its id is its retry.
    if (!queueOverflow_.admit(requestId, isTransferContent(type), startsRequest(type))) return;

    if (isPullRequestId(requestId) && requestId != activeTransferId_ && type != "clipboard.pull") {
        if (pullQueueProfile_.load() && requestId[4] == 'c' && (type == "clipboard.cancel" || type == "clipboard.error")) {
            cancelledPulls_.push_back(requestId);
            while (cancelledPulls_.size() > kCancelledPullsBound) cancelledPulls_.pop_front();
        }
        return;
    }

    if (type == "clipboard.watch") {
        const std::size_t expected = intentProfile_.load() ? 4 : 3;
        if (memberCount(payload) != expected || textMember(payload, "sessionId") != sessionId_ ||
            !jsonMember(&payload, "enabled").isBool())
            return;
        const bool enabled = isTrue(payload, "enabled");
        if (intentProfile_.load()) {
            const double epoch = numberOr(payload, "watchEpoch", -1);
            if (!isWhole(epoch) || epoch < 1 || epoch > 4294967295.0) return;
            const auto e = static_cast<std::uint32_t>(epoch);
            if (enabled) {
                if (e <= receiveWatchEpoch_) return;
                receiveWatchEpoch_ = e;
            } else if (e != receiveWatchEpoch_) {
                return;
            }
        }
        if (!enabled) watchEnabled_ = false;
        if (messageQueue_.size() < kQueueBound) {
            queueLocked(payload, generation, false);
        } else {
            wakeLocked();
        }
        return;
    }

    if (type == "clipboard.ready") {
        if (textMember(payload, "protocol") != "clipboard-v1" || textMember(payload, "sessionId") != sessionId_) return;
        const Json& policy = jsonMember(&payload, "clipboardPolicy");
        textToLocal_ = isTrue(policy, "textToLocal");
        filesToLocal_ = isTrue(policy, "filesToLocal");
        textToRemote_ = isTrue(policy, "textToRemote");
        filesToRemote_ = isTrue(policy, "filesToRemote");

        const Json& l = jsonMember(&payload, "limits");
        auto n = [&](std::string_view key) { return numberOr(l, key, -1); };
        Limits limits;
        const bool scale = n("scaleProfile") == 1 && n("limitsProfile") == 2 && n("formatsProfile") == 2 &&
                           n("pullProfile") == 1 && n("maxOffers") == 2 && n("chunkBytes") == 46080 &&
                           n("windowUnits") == 32 && n("windowBytes") == 1048576 && n("maxFiles") == 200000 &&
                           n("maxFileBytes") == 9007199254740991.0 && n("maxTotalBytes") == 9007199254740991.0 &&
                           n("maxTextBytes") == 67108864 && n("maxTextUnits") == 67108864 &&
                           n("maxEntries") == 200000 && n("maxDepth") == 512 && n("maxPathChars") == 1024 &&
                           n("maxRichBytes") == 67108864;
        if (scale) {
            limits.maxFiles = 200000;
            limits.maxFileBytes = 9007199254740991ULL;
            limits.maxTotalBytes = 9007199254740991ULL;
            limits.maxTextBytes = 67108864;
            limits.maxTextUnits = 67108864;
            limits.limitsProfile = limits.richFormats = limits.pullOffers = limits.scaleProfile = true;
            limits.maxEntries = 200000;
            limits.maxDepth = 512;
            limits.maxPathChars = 1024;
            limits.maxRichBytes = 67108864;
            limits.pasteNotifications =
                n("onPasteProfile") == 1 && n("pushTextBytes") == 1048576 && n("pushImageBytes") == 8388608;
        } else if (n("limitsProfile") == 2 && n("maxFiles") >= 1 && n("maxFiles") <= 128 && n("maxFileBytes") >= 0 &&
                   n("maxFileBytes") <= 4294967296.0 && n("maxFileBytes") <= n("maxTotalBytes") &&
                   n("maxTotalBytes") <= 8589934592.0 && n("maxTextBytes") >= 0 && n("maxTextBytes") <= 67108864 &&
                   n("maxTextUnits") >= 0 && n("maxTextUnits") <= 67108864) {
            limits.maxFiles = static_cast<std::uint64_t>(n("maxFiles"));
            limits.maxFileBytes = static_cast<std::uint64_t>(n("maxFileBytes"));
            limits.maxTotalBytes = static_cast<std::uint64_t>(n("maxTotalBytes"));
            limits.maxTextBytes = static_cast<std::uint64_t>(n("maxTextBytes"));
            limits.maxTextUnits = static_cast<std::uint64_t>(n("maxTextUnits"));
            limits.limitsProfile = true;
            if (n("formatsProfile") == 2 && n("chunkBytes") == 46080 && n("maxEntries") == 10000 &&
                n("windowUnits") == 32 && n("windowBytes") == 1048576) {
                limits.richFormats = true;
                if (n("pullProfile") == 1 && n("maxOffers") == 2) limits.pullOffers = true;
            }
        }
        limits_ = limits;
        const bool sync = isTrue(payload, "clipboardSync");
        settledProfile_ = limits.pasteNotifications && sync && textMember(payload, "clipboardSettled") == "text-image-250-v1";
        intentProfile_ = settledProfile_.load() && textMember(payload, "clipboardIntent") == "text-image-pending-v1";
        pullQueueProfile_ = limits.pasteNotifications && textMember(payload, "clipboardPullQueue") == "pull-queue-4-v1";
        cancelledPulls_.clear();
        receiveWatchEpoch_ = 0;
        if (!activeTransferId_.empty()) transferCancelled_ = true;
        access_.windows.setEvent(wakeEvent_);
    }

    if (closing) {
        ready_ = false;
        settledProfile_ = false;
        intentProfile_ = false;
        pullQueueProfile_ = false;
        watchEnabled_ = false;
        transferCancelled_ = true;
        messageQueue_.clear();
        transferInbox_.clear();
        queueLocked(payload, generation, true);
        return;
    }
    if (clipboardSync_ && !requestId.empty() && requestId != activeTransferId_ && type != "clipboard.read" &&
        type != "clipboard.begin" && type != "clipboard.offer" && type != "clipboard.pull") {
        if (staleSync(requestId, syncKeySet_, syncKey_, syncSequence_) == 1) return;
        if (!activeTransferId_.empty()) transferCancelled_ = true;
    }

    if (type == "clipboard.chunk.ack" || type == "clipboard.item.ack" ||
        (type == "clipboard.complete" && activeTransferOutgoing_)) {
        if (requestId == activeTransferId_ && transferInbox_.size() < kQueueBound) {
            transferInbox_.push_back(payload);
        } else if (clipboardSync_ && staleSync(requestId, syncKeySet_, syncKey_, syncSequence_) != 1) {
            if (!activeTransferId_.empty()) transferCancelled_ = true;
            if (messageQueue_.size() < 8) queueLocked(payload, generation, false);
        }
        wakeLocked();
        return;
    }

    if ((type == "clipboard.cancel" || type == "clipboard.error") && !requestId.empty() &&
        requestId == activeTransferId_) {
        transferCancelled_ = true;
        remoteFailure_ = type == "clipboard.cancel"
                             ? 1000
                             : static_cast<std::int32_t>(clipboardFailureCode(textMember(payload, "reason")));
    }
    if (messageQueue_.size() < kQueueBound) {
        queueLocked(payload, generation, false);
    } else {
        if (!activeTransferId_.empty()) {
            // The sender went past its window. What it queued of this transfer goes now, and
            // what it still sends is dropped on arrival, so the queue has room for the next
            // request; the window thread tells the sender.
            transferCancelled_ = true;
            queueOverflow_.overran(activeTransferId_);
            std::erase_if(messageQueue_, [&](const Json& queued) {
                return textMember(queued, "requestId") == activeTransferId_ &&
                       isTransferContent(textMember(queued, "type"));
            });
        }
        wakeLocked();
        // Another request, or part of one, lost here would leave its client waiting: the request
        // is answered busy at once (outside the lock), what is queued of it goes, and it is never
        // begun.
        if (!requestId.empty() && requestId != activeTransferId_ && (startsRequest(type) || isTransferContent(type))) {
            queueOverflow_.answeredBusy(requestId);
            std::erase_if(messageQueue_, [&](const Json& queued) {
                const std::string queuedType = textMember(queued, "type");
                return textMember(queued, "requestId") == requestId &&
                       (startsRequest(queuedType) || isTransferContent(queuedType));
            });
            lock.unlock();
            sendError(requestId, "clipboard_busy");
        }
    }
}

void ClipboardWorker::dispatch(const Json& message) {
    const std::string type = textMember(message, "type");
    const std::string requestId = textMember(message, "requestId");
    const std::uint64_t generation = positiveSafeInteger(numberOr(message, "_channelGeneration", 0));
    const std::uint64_t current = channelGeneration_.load();
    const bool closing = type == "clipboard.channel.closed" || (type == "clipboard.error" && requestId.empty());
    if (generation != 0) {
        if (generation < current) return;
        if (generation > current && type != "clipboard.ready" && !closing) return;
    }

    if (closing) {
        ready_ = false;
        discardIncompleteTransfer();
        endTransfer();
        closeTransport(true);
        {
            std::lock_guard lock(stateLock_);
            clipboardSyncSet_ = false;
            clipboardSync_ = false;
            syncKey_.clear();
            syncSequence_ = 0;
            syncKeySet_ = false;
            usedTransferIds_.clear();
        }
        std::lock_guard lock(lastSentLock_);
        lastSent_ = LastSent{};
        return;
    }

    if (type == "clipboard.ready") {
        if (textMember(message, "protocol") != "clipboard-v1" || textMember(message, "sessionId") != sessionId_)
            throw std::runtime_error(kInvalidClipboardTransfer);
        const bool sync = isTrue(message, "clipboardSync");
        bool paste = false;
        {
            std::lock_guard lock(stateLock_);
            if (clipboardSyncSet_ && sync != clipboardSync_) throw std::runtime_error(kInvalidClipboardTransfer);
            clipboardSync_ = sync;
            clipboardSyncSet_ = true;
            paste = limits_.pasteNotifications;
        }
        channelGeneration_ = generation;
        settledProfile_ = sync && paste && textMember(message, "clipboardSettled") == "text-image-250-v1";
        intentProfile_ = settledProfile_.load() && textMember(message, "clipboardIntent") == "text-image-pending-v1";
        watchEpoch_ = 0;
        lastIntent_.reset();
        ready_ = true;
        return;
    }

    if (type == "clipboard.watch") {
        const bool enabled = isTrue(message, "enabled");
        if (intentProfile_.load()) {
            const double epoch = numberOr(message, "watchEpoch", -1);
            if (!isWhole(epoch) || epoch < 1 || epoch > 4294967295.0) throw std::runtime_error(kInvalidClipboardTransfer);
            const auto e = static_cast<std::uint32_t>(epoch);
            if (enabled) {
                if (e <= watchEpoch_) return;
                watchEpoch_ = e;
                lastIntent_.reset();
            } else if (e != watchEpoch_) {
                return;
            }
        }
        watchEnabled_ = ready_.load() && enabled;
        return;
    }

    if (type == "clipboard.offer.withdraw") {
        withdrawOffer(requestId);
        return;
    }
    if (!ready_.load()) throw std::runtime_error(kInvalidClipboardTransfer);
    if (type == "clipboard.read") return serveRead(message);
    if (type == "clipboard.pull") return servePull(message);
    if (type == "clipboard.offer") return handleOffer(message);
    if (type == "clipboard.begin") return handleBegin(message);

    {
        std::lock_guard lock(stateLock_);
        if (activeTransferId_.empty() || activeTransferId_ != requestId) {
            if (clipboardSync_ && !isPullRequestId(requestId) &&
                staleSync(requestId, syncKeySet_, syncKey_, syncSequence_) != 1)
                throw std::runtime_error(kInvalidClipboardTransfer);
            return;
        }
    }
    if (type == "clipboard.cancel" || type == "clipboard.error") {
        if (transferDiag_.open) {
            const bool cancel = type == "clipboard.cancel";
            sendDiag(cancel ? 8 : 7, false, cancel ? 0 : clipboardFailureCode(textMember(message, "reason")), 0, false, 0);
            transferDiag_.open = false;
        }
        discardIncompleteTransfer();
        endTransfer();
        return;
    }
    if (type == "clipboard.complete") {
        endTransfer();
        return;
    }
    requireTransferActive();
    requireDirectionAllowed(false, textTransfer_);
    if (type == "clipboard.entries") return handleEntries(message);
    if (type == "clipboard.chunk" || type == "clipboard.item.end" || type == "clipboard.commit")
        return handleIncoming(message);
    throw std::runtime_error(kUnsupportedClipboardPacket);
}

}  // namespace host
