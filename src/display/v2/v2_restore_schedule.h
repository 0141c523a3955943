// The service puts a recorded display v2 topology back after a session that ended abnormally:
// on its main loop it decides whether an attempt may start, starts a short-lived worker in the
// console session and asks it to restore; failed attempts are retried with a growing delay.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "foundation/text/json.h"
#include "foundation/platform/thread_start.h"

namespace host {

// The request text; the discardStale form lets the worker set a stale record aside.
std::string displayV2RestoreRequestJson(bool discardStale);

// One value of the worker's "worker.v2.restored" reply: a whole number from 0 to 64, else 0.
std::uint32_t restoreCount(const Json& reply, const char* name);

// The values of the "hostAction" event logged after an attempt, from the worker's reply (none:
// the attempt got no reply).
struct DisplayV2RestoreEvent {
    bool ok = false;
    std::uint32_t stage = 0;
    std::uint32_t error = 0;
    bool changed = false;
    std::uint32_t expected = 0;
    std::uint32_t missing = 0;
    std::uint32_t missingOwned = 0;
    std::uint32_t fallback = 0;
    bool consoleExpected = false;
    bool consoleActive = false;
    std::uint32_t stale = 0;
    bool remapped = false;
};
DisplayV2RestoreEvent displayV2RestoreEvent(const std::optional<Json>& reply);

// The worker side of one attempt, as the restore thread sees it.
struct DisplayV2RestoreChannel {
    std::function<bool(const std::string& text)> send;
    std::function<std::optional<Json>()> receive;  // nothing: the read failed or timed out
    // The service's answer to a display v2 request: handled and the reply text (empty: malformed).
    std::function<std::pair<bool, std::string>(const Json& message)> packet;
    std::function<bool()> stopping;
};
// Sends the request, serves the worker's display v2 requests and returns its reply, if any.
std::optional<Json> exchangeDisplayV2Restore(const DisplayV2RestoreChannel& channel, bool discardStale);

struct DisplayV2RestoreHooks {
    std::function<bool()> enabled;  // the display manager v2 is on
    // Stopping, maintenance running, a stream session or display v2 session, a console hand-off
    // or a host display operation: no attempt.
    std::function<bool()> blocked;
    std::function<void()> archiveLegacy;  // once per service run
    std::function<bool()> stateExists;
    // The active console user session when it is unlocked.
    std::function<std::optional<std::uint32_t>()> consoleSession;
    // One attempt in that session; true when the worker restored (outcome 0, 1 or 2).
    std::function<bool(std::uint32_t session, bool discardStale)> attempt;
    std::function<void()> attemptFinished;  // display state changed, agents woken
    // Starts the restore thread; throws when it cannot.
    std::function<std::thread(std::function<void()> body)> startThread = [](std::function<void()> body) {
        return host::startThread(ThreadRole::displayV2Restore, std::move(body));
    };
};

class DisplayV2RestoreScheduler {
    std::atomic<bool> ownBusy_{false};
    std::atomic<bool> ownChanged_{false};

public:
    explicit DisplayV2RestoreScheduler(DisplayV2RestoreHooks hooks)
        : hooks(std::move(hooks)), busy(ownBusy_), changed(ownChanged_) {}
    // Raises and clears its owner's maintenance flags, which hold off the owner's other display
    // maintenance and new stream sessions while a restore runs.
    DisplayV2RestoreScheduler(DisplayV2RestoreHooks hooks, std::atomic<bool>& busyFlag, std::atomic<bool>& changedFlag)
        : hooks(std::move(hooks)), busy(busyFlag), changed(changedFlag) {}
    ~DisplayV2RestoreScheduler() { join(); }
    DisplayV2RestoreScheduler(const DisplayV2RestoreScheduler&) = delete;
    DisplayV2RestoreScheduler& operator=(const DisplayV2RestoreScheduler&) = delete;

    // One pass of the main loop at steady-clock milliseconds nowMs.
    void schedule(std::int64_t nowMs);
    void join();
    // A user arrived at the console: the back-off starts over.
    void resetBackoff() {
        attempts = 0;
        nextRestoreMs = 0;
    }

    DisplayV2RestoreHooks hooks;
    std::atomic<bool>& busy;                    // the maintenance-busy flag
    std::atomic<bool>& changed;                 // the maintenance flag rose or fell
    std::atomic<std::uint32_t> attempts{0};     // consecutive attempts without success
    std::int64_t nextRestoreMs = 0;
    bool archived = false;

private:
    void run(std::uint32_t session);
    std::thread thread;
};

}  // namespace host
