#include "input/caret_tracker.h"

#include <algorithm>
#include <chrono>

#include "foundation/text/json.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::int64_t kPollNs = 250'000'000;
constexpr std::int64_t kIdleWaitMs = 40;

std::atomic<std::uint64_t> gAbandoned{0};

}  // namespace

std::string caretJson(const std::string& sessionId, const CaretObservation& o) {
    std::string text = "{\"type\":\"caret\",\"sessionId\":" + jsonQuote(sessionId) + ",\"has\":";
    if (!o.has) return text + "false}";
    text += "true";
    const std::pair<const char*, std::int32_t> members[] = {{"x", o.x}, {"y", o.y}, {"w", o.w},
                                                            {"h", o.h}, {"sw", o.sw}, {"sh", o.sh}};
    for (const auto& [name, value] : members) text += ",\"" + std::string(name) + "\":" + std::to_string(value);
    return text + "}";
}

CaretObservation normalizeCaret(const InputRect& caret, const InputRect& capture) {
    const std::int64_t width = capture.width();
    const std::int64_t height = capture.height();
    if (width < 2 || height < 2 || width > 65535 || height > 65535) return {};
    std::int64_t x0 = std::min(caret.left, caret.right), x1 = std::max(caret.left, caret.right);
    std::int64_t y0 = std::min(caret.top, caret.bottom), y1 = std::max(caret.top, caret.bottom);
    if (x0 < capture.left || x0 >= capture.right || y0 < capture.top || y0 >= capture.bottom) return {};
    if (x1 <= x0) x1 = x0 + 1;
    if (y1 <= y0) y1 = y0 + 1;
    CaretObservation o;
    o.has = true;
    o.x = static_cast<std::int32_t>(x0 - capture.left);
    o.y = static_cast<std::int32_t>(y0 - capture.top);
    o.w = static_cast<std::int32_t>(std::min<std::int64_t>(capture.right, x1) - x0);
    o.h = static_cast<std::int32_t>(std::min<std::int64_t>(capture.bottom, y1) - y0);
    o.sw = static_cast<std::int32_t>(width);
    o.sh = static_cast<std::int32_t>(height);
    return o;
}

std::optional<CaretObservation> CaretCoalescer::offer(const CaretObservation& observation, std::int64_t nowNs) {
    pending_ = observation;
    return due(nowNs);
}

std::optional<CaretObservation> CaretCoalescer::due(std::int64_t nowNs) {
    if (!pending_) return std::nullopt;
    if (lastSent_ && *pending_ == *lastSent_) {
        pending_.reset();
        return std::nullopt;
    }
    if (!lastSent_ || nowNs - lastSendNs_ >= kSpacingNs) return pending_;
    return std::nullopt;
}

void CaretCoalescer::sent(const CaretObservation& observation, std::int64_t nowNs) {
    lastSent_ = observation;
    lastSendNs_ = nowNs;
    pending_.reset();
}

std::int64_t CaretCoalescer::waitMs(std::int64_t nowNs) const {
    if (!pending_) return kIdleWaitMs;
    if (!lastSent_) return 1;
    const std::int64_t left = lastSendNs_ + kSpacingNs - nowNs;
    return std::max<std::int64_t>(1, (left + 999'999) / 1'000'000);
}

void runCaretWatch(const std::shared_ptr<CaretTracker::Config>& config, const std::shared_ptr<CaretTracker::Run>& run,
                   const CaretTracker::Platform& platform) {
    if (platform.currentThreadId) run->threadId = platform.currentThreadId();
    if (platform.begin) platform.begin(*run);
    run->eventPending = true;
    run->focusChanged = true;
    CaretCoalescer coalescer;
    std::int64_t lastQuery = platform.nowNs() - 1'000'000'000;
    while (!run->stop.load()) {
        const std::int64_t now = platform.nowNs();
        std::string sessionId;
        InputRect capture;
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> lock(config->mutex);
            sessionId = config->sessionId;
            capture = config->capture;
            sink = config->sink;
        }
        std::optional<CaretObservation> fresh;
        if (run->eventPending.exchange(false)) {
            std::optional<InputRect> rect;
            if (!run->focusChanged.exchange(false)) {
                const std::uintptr_t window = run->eventWindow.load();
                if (window != 0 && platform.accessibleCaret) rect = platform.accessibleCaret(window, run->eventChild.load());
                if (run->stop.load()) break;
            }
            if (!rect && platform.guiThreadCaret) rect = platform.guiThreadCaret();
            fresh = rect ? normalizeCaret(*rect, capture) : CaretObservation{};
        } else if (now - lastQuery >= kPollNs) {
            lastQuery = now;
            if (platform.guiThreadCaret) {
                if (const auto rect = platform.guiThreadCaret()) fresh = normalizeCaret(*rect, capture);
            }
        }
        std::optional<CaretObservation> toSend;
        if (fresh) {
            lastQuery = now;
            toSend = coalescer.offer(*fresh, now);
        } else {
            toSend = coalescer.due(now);
        }
        if (toSend && sink && !run->stop.load()) {
            coalescer.sent(*toSend, now);
            try {
                sink(caretJson(sessionId, *toSend));
            } catch (...) {
                // A report that could not leave is not retried; the next change is.
            }
        }
        if (platform.waitAndDispatch) platform.waitAndDispatch(*run, coalescer.waitMs(now));
    }
    if (platform.end) platform.end(*run);
    run->threadId = 0;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
    }
    run->condition.notify_all();
}

CaretTracker::CaretTracker(std::function<void(const std::string&)> sink, std::int64_t stopTimeoutMs, Platform platform)
    : config_(std::make_shared<Config>()), stopTimeoutMs_(stopTimeoutMs), platform_(std::move(platform)) {
    config_->sink = std::move(sink);
}

CaretTracker::~CaretTracker() { setWatching(false); }

std::uint64_t CaretTracker::abandonedThreads() { return gAbandoned.load(); }

void CaretTracker::setTarget(const std::string& sessionId, const InputRect& capture) {
    std::lock_guard<std::mutex> lock(config_->mutex);
    config_->sessionId = sessionId;
    config_->capture = capture;
}

void CaretTracker::setWatching(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on == watching_.load()) return;
    if (on) {
        auto run = std::make_shared<Run>();
        try {
            thread_ = startThread(ThreadRole::caretWatch,
                                  [config = config_, run, platform = platform_] { runCaretWatch(config, run, platform); });
        } catch (const std::exception&) {
            // No caret reports this time; the next request to watch tries again.
            return;
        }
        run_ = std::move(run);
        watching_ = true;
        return;
    }
    std::shared_ptr<Run> run = std::move(run_);
    watching_ = false;
    run->stop = true;
    const std::uint32_t id = run->threadId.load();
    if (id != 0 && platform_.postQuit) platform_.postQuit(id);
    bool finished = false;
    {
        std::unique_lock<std::mutex> runLock(run->mutex);
        if (stopTimeoutMs_ <= 0) {
            run->condition.wait(runLock, [&] { return run->finished; });
            finished = true;
        } else {
            finished = run->condition.wait_for(runLock, std::chrono::milliseconds(stopTimeoutMs_),
                                               [&] { return run->finished; });
        }
    }
    if (finished) {
        thread_.join();
    } else {
        gAbandoned.fetch_add(1);
        thread_.detach();
    }
}

}  // namespace host
