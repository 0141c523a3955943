#include "host/bridge/session/track_relay_thread.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/time/clocks.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

TrackRelayThreadAccess withDefaults(TrackRelayThreadAccess access) {
    if (!access.tickMs) access.tickMs = [] { return static_cast<std::uint64_t>(steadyMilliseconds()); };
    if (!access.wait) {
        access.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& ready, std::uint32_t delayMs,
                         const std::function<bool()>& stopped) {
            ready.wait_for(lock, std::chrono::milliseconds(delayMs), stopped);
        };
    }
    return access;
}

void finish(TrackRelay& relay) {
    relay.stopping = true;
    try {
        relay.closeConnection();
    } catch (...) {
        // A close that fails leaves nothing to retry; the session is told below either way.
    }
    if (relay.callbacks.failed) {
        try {
            relay.callbacks.failed();
        } catch (...) {
        }
    }
}

}  // namespace

std::uint32_t trackRelayRetryDelayMs(std::uint32_t attempts) { return 250u << std::min<std::uint32_t>(attempts, 3); }

void trackRelayThread(TrackRelay& relay, const TrackRelayOpen& connection, TrackRelayThreadAccess access) {
    try {
        access = withDefaults(std::move(access));
        TrackRelayStatus status;
        for (;;) {
            const int result = relay.run(connection, status);
            const std::uint64_t now = access.tickMs();
            if (!connection.resume || result < kTrackRelayNotConnected) break;
            const bool firstFailure = !status.failing;
            if (firstFailure) {
                // A series starts only from a connection that was up; a relay that never
                // connected has nothing to resume.
                if (result != kTrackRelayLost || !status.connected) break;
                status.failing = true;
                status.failingSince = now;
            }
            // A tick count that went backwards counts as time passed: the series still ends.
            if (now < status.failingSince || now - status.failingSince >= kTrackRelayResumeWindowMs) break;
            if (firstFailure) {
                {
                    std::lock_guard lock(relay.queueLock);
                    relay.reconnecting = true;
                    relay.clearQueueLocked();
                }
                if (relay.callbacks.resetInput) {
                    try {
                        relay.callbacks.resetInput();
                    } catch (...) {
                        // The client resets its own input on resume as well; the relay goes on.
                    }
                }
            }
            std::unique_lock lock(relay.queueLock);
            const std::uint32_t delay = trackRelayRetryDelayMs(status.attempts);
            status.attempts += 1;
            access.wait(lock, relay.queueReady, delay, [&relay] { return relay.stopping.load(); });
            if (relay.stopping.load()) break;
        }
    } catch (...) {
        // The relay ends as if it had given up.
    }
    finish(relay);
}

std::thread startTrackRelayThread(TrackRelay& relay, TrackRelayOpen connection, TrackRelayThreadAccess access) {
    return startThread(ThreadRole::trackRelay, [&relay, connection = std::move(connection), access = std::move(access)]() mutable {
        trackRelayThread(relay, connection, std::move(access));
    });
}

}  // namespace host
