// Where the text caret of the focused application is, relative to the captured picture, while
// the client asks for it. A watch thread learns of caret moves from the platform's events
// (WinEvent hooks and accessibility on Windows), falls back to polling the GUI thread's caret,
// normalises the rectangle against the capture rectangle, coalesces bursts (at most one report
// per 66 ms, never the same twice) and hands each "caret" message to a sink.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "input/input_records.h"

namespace host {

struct CaretObservation {
    bool has = false;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    std::int32_t sw = 0, sh = 0;
    friend bool operator==(const CaretObservation&, const CaretObservation&) = default;
};

// {"type":"caret","sessionId":S,"has":B} with ,"x","y","w","h","sw","sh" when has.
std::string caretJson(const std::string& sessionId, const CaretObservation& observation);

// A caret rectangle (screen coordinates, edges in any order) against the capture rectangle: no
// caret for a capture narrower or lower than 2 or larger than 65535, or a caret whose top-left
// lies outside; otherwise at least 1 x 1, clipped at the right and bottom.
CaretObservation normalizeCaret(const InputRect& caret, const InputRect& capture);

// The coalescing of one watch thread, in monotonic nanoseconds.
class CaretCoalescer {
public:
    static constexpr std::int64_t kSpacingNs = 66'000'000;
    // A new observation; answers the one to send now, if any.
    std::optional<CaretObservation> offer(const CaretObservation& observation, std::int64_t nowNs);
    // A pass without a new observation: the pending one when it is due.
    std::optional<CaretObservation> due(std::int64_t nowNs);
    // The observation was handed to the sink at that time.
    void sent(const CaretObservation& observation, std::int64_t nowNs);
    // How long the thread may wait (ms): until the pending one is due, else 40.
    std::int64_t waitMs(std::int64_t nowNs) const;

private:
    std::optional<CaretObservation> pending_;
    std::optional<CaretObservation> lastSent_;
    std::int64_t lastSendNs_ = 0;
};

class CaretTracker {
public:
    struct Config {
        std::mutex mutex;
        std::string sessionId;
        InputRect capture;
        std::function<void(const std::string&)> sink;
    };
    struct Run {
        std::atomic<bool> stop{false};
        std::atomic<std::uint32_t> threadId{0};
        std::atomic<bool> eventPending{false};
        std::atomic<std::uintptr_t> eventWindow{0};
        std::atomic<std::int32_t> eventChild{0};
        std::atomic<bool> focusChanged{false};
        std::mutex mutex;
        std::condition_variable condition;
        bool finished = false;
    };

    // What one watch thread asks of the platform; every call runs on the watch thread except
    // postQuit.
    struct Platform {
        std::function<std::int64_t()> nowNs;  // monotonic
        // Thread set-up (DPI awareness, COM, message queue, hooks pointing at the run) and its
        // undoing.
        std::function<void(Run& run)> begin;
        std::function<void(Run& run)> end;
        // The accessibility caret of the event's window and child.
        std::function<std::optional<InputRect>(std::uintptr_t window, std::int32_t child)> accessibleCaret;
        // The foreground GUI thread's caret in screen coordinates.
        std::function<std::optional<InputRect>()> guiThreadCaret;
        // Waits up to ms for input, then dispatches what is queued (delivering hook events into
        // the run); a quit request sets run.stop.
        std::function<void(Run& run, std::int64_t ms)> waitAndDispatch;
        // Asks the thread with this id to leave its wait (WM_QUIT).
        std::function<void(std::uint32_t threadId)> postQuit;
        std::function<std::uint32_t()> currentThreadId;
    };

    // The agent passes 1500 ms: a thread stuck longer in a platform call is abandoned.
    CaretTracker(std::function<void(const std::string&)> sink, std::int64_t stopTimeoutMs, Platform platform);
    ~CaretTracker();
    CaretTracker(const CaretTracker&) = delete;
    CaretTracker& operator=(const CaretTracker&) = delete;

    // Starts or stops the watch thread; nothing when already so. Thread creation failures throw.
    void setWatching(bool on);
    void setTarget(const std::string& sessionId, const InputRect& capture);
    bool watching() const { return watching_.load(); }

    // Watch threads that did not end in time, process-wide.
    static std::uint64_t abandonedThreads();

private:
    std::shared_ptr<Config> config_;
    std::int64_t stopTimeoutMs_;
    Platform platform_;
    std::mutex mutex_;
    std::shared_ptr<Run> run_;
    std::thread thread_;
    std::atomic<bool> watching_{false};
};

// The watch thread's body over a platform (see the header comment).
void runCaretWatch(const std::shared_ptr<CaretTracker::Config>& config, const std::shared_ptr<CaretTracker::Run>& run,
                   const CaretTracker::Platform& platform);

// This build's platform: WinEvent hooks, MSAA and GetGUIThreadInfo on Windows; on Linux the
// simulated desktop's caret (machine/caret.json).
CaretTracker::Platform platformCaretWatch();

}  // namespace host
