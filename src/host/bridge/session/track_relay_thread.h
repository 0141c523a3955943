// The connection thread of a tracks session's relay: it runs the relay's connections one after
// the other and, for a session that may resume ("tracks-resume-v1"), reconnects a lost relay
// with back-off 250, 500, 1000, 2000 ms for at most 60 seconds. When it gives up, or the relay
// is stopped, it closes the relay and tells the session through the relay's `failed` callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "broker/relays/track_relay.h"

namespace host {

// Clock and wait of the thread; empty members get the real ones.
struct TrackRelayThreadAccess {
    // The tick count in milliseconds (GetTickCount64).
    std::function<std::uint64_t()> tickMs;
    // With `lock` (the relay's queueLock) held: waits on `ready` until delayMs have passed or
    // `stopped` answers true.
    std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& ready, std::uint32_t delayMs,
                       const std::function<bool()>& stopped)>
        wait;
};

// Reconnection series are bounded by this long after their first failure.
inline constexpr std::uint64_t kTrackRelayResumeWindowMs = 60000;

// Back-off before reconnection attempt `attempts` (0-based): 250 ms doubled, at most 2000 ms.
std::uint32_t trackRelayRetryDelayMs(std::uint32_t attempts);

// The thread procedure. `connection.resume` allows reconnections. Returns after the relay was
// closed and its `failed` callback (when set) ran. Never throws.
void trackRelayThread(TrackRelay& relay, const TrackRelayOpen& connection, TrackRelayThreadAccess access = {});

// Starts the procedure on a new thread for the relay's open; the relay's stop joins it (never
// from that thread itself). `connection` is copied into the thread.
std::thread startTrackRelayThread(TrackRelay& relay, TrackRelayOpen connection, TrackRelayThreadAccess access = {});

}  // namespace host
