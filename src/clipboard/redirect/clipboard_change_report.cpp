// The worker's change reports while the client watches this machine's clipboard: an intent at
// once (with the intent profile), "clipboard.changed" once the clipboard has been quiet for 80 ms
// (file formats) or 250 ms, and the withdrawal of earlier source offers (with the paste profile).
// Window thread only, driven by WM_CLIPBOARDUPDATE and the timers 1 and 2.
#include "clipboard/redirect/clipboard_codec.h"
#include "clipboard/redirect/clipboard_worker.h"

namespace host {

namespace cb = host::clipboard;

namespace {
constexpr std::uint32_t kFileDelayMs = 80;
constexpr std::uint32_t kSettleDelayMs = 250;
}  // namespace

void ClipboardWorker::updateChangeWatch() {
    const WindowHandle window = windowHandle_.load();
    try {
        if (!stopped_.load() && ready_.load() && watchEnabled_.load() && (textToLocal_.load() || filesToLocal_.load()) &&
            desktopAvailable_()) {
            if (changeWatch_.watchedWindow == 0) {
                const bool started = changeWatch_.start(window, sessionId_).has_value();
                const bool timer = started && access_.windows.setTimer(window, 1, 100);
                if (!started || !timer) {
                    sendWatchDiag(13, started ? 8 : 7, 0);
                    changeWatch_.stop();
                    watchEnabled_ = false;
                    return;
                }
            }
            changeWatch_.isActive();
            return;
        }
        if (pendingChange_ && !stopped_.load()) sendWatchDiag(14, ready_.load() && !watchEnabled_.load() ? 4 : 6, 0);
        changeWatch_.stop();
        pendingChange_.reset();
        if (window != 0) {
            access_.windows.killTimer(window, 1);
            access_.windows.killTimer(window, 2);
        }
    } catch (...) {
        sendWatchDiag(13, 9, 0);
        changeWatch_.stop();
        watchEnabled_ = false;
        if (window != 0) access_.windows.killTimer(window, 1);
    }
}

std::string ClipboardWorker::kindName(std::uint32_t mask) const {
    const bool files = (mask & cb::kFileClasses) != 0;
    if (!files && textToLocal_.load() && (mask & cb::kClassText) != 0)
        return (mask & cb::kClassHtml) != 0 ? "richtext" : "text";
    if (!files && filesToLocal_.load() && (mask & cb::kClassImage) != 0) return "image";
    return "other";
}

void ClipboardWorker::onClipboardChanged(std::uint32_t sequence) {
    pendingChange_ = sequence;
    pendingChangeTime_ = access_.tickCount();
    const std::uint32_t a = access_.changeWatch.sequenceNumber();
    const std::uint32_t mask = access_.formatClasses();
    const std::uint32_t b = access_.changeWatch.sequenceNumber();
    if (intentProfile_.load()) sendIntent(sequence, sequence == a && sequence == b ? kindName(mask) : "other");
    const WindowHandle window = windowHandle_.load();
    if (window != 0)
        access_.windows.setTimer(window, 2, (mask & cb::kFileClasses) != 0 ? kFileDelayMs : kSettleDelayMs);
}

void ClipboardWorker::sendIntent(std::uint32_t sequence, const std::string& kind) {
    if (!intentProfile_.load() || watchEpoch_ == 0 || !ready_.load() || !watchEnabled_.load() || stopped_.load()) return;
    if (lastIntent_ && lastIntent_->first == sequence && lastIntent_->second == kind) return;
    lastIntent_ = std::make_pair(sequence, kind);
    send("{\"type\":\"clipboard.intent\",\"sessionId\":" + sessionQuoted() + ",\"sequence\":" + std::to_string(sequence) +
         ",\"kind\":" + jsonQuote(kind) + ",\"watchEpoch\":" + std::to_string(watchEpoch_) + "}");
}

void ClipboardWorker::reportChange() {
    const WindowHandle window = windowHandle_.load();
    if (window != 0) access_.windows.killTimer(window, 2);
    if (pendingChange_) {
        const std::uint64_t now = access_.tickCount();
        const std::uint64_t elapsed = now > pendingChangeTime_ ? now - pendingChangeTime_ : 0;
        const std::uint32_t delay = (access_.formatClasses() & cb::kFileClasses) != 0 ? kFileDelayMs : kSettleDelayMs;
        if (elapsed < delay) {
            if (window != 0) access_.windows.setTimer(window, 2, static_cast<std::uint32_t>(delay - elapsed));
            return;
        }
    }
    const std::optional<std::uint32_t> pending = pendingChange_;
    pendingChange_.reset();
    if (!pending || stopped_.load()) return;
    const std::uint32_t n = *pending;
    if (changeWatch_.watchedWindow == 0) {
        sendWatchDiag(14, 5, 0);
        return;
    }
    if (access_.changeWatch.sequenceNumber() != n) {
        changeWatch_.onUpdate();
        return;
    }
    const std::uint32_t mask = access_.formatClasses();
    if (access_.changeWatch.sequenceNumber() != n) {
        changeWatch_.onUpdate();
        return;
    }
    const bool settled = settledProfile_.load() && (mask & cb::kFileClasses) == 0 &&
                         ((textToLocal_.load() && (mask & cb::kClassText) != 0) ||
                          (filesToLocal_.load() && (mask & cb::kClassImage) != 0));
    sendIntent(n, kindName(mask));
    if (limitsSnapshot().pasteNotifications) withdrawSourceOffers();
    std::string text = "{\"type\":\"clipboard.changed\",\"sessionId\":" + sessionQuoted() +
                       ",\"sequence\":" + std::to_string(n);
    if (settled) text += ",\"settled\":\"text-image-250-v1\"";
    if (intentProfile_.load()) text += ",\"watchEpoch\":" + std::to_string(watchEpoch_);
    text += "}";
    send(text);
    sendWatchDiag(11, 0, mask);
}

void ClipboardWorker::withdrawSourceOffers() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(offerRegistry_.mutex);
        for (const auto& e : offerRegistry_.entries)
            if (e.offer) ids.push_back(e.offer->offerId());
    }
    for (const std::string& id : ids) {
        try {
            send(clipboardMessagePrefix("clipboard.offer.withdraw", id) + "}");
        } catch (...) {
        }
    }
    std::lock_guard lock(offerRegistry_.mutex);
    offerRegistry_.entries.clear();
}

}  // namespace host
