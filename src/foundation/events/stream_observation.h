// "streamObservation" records of the operational event log: the latest observability metrics
// of one stream window, per source. This file holds their vocabulary and canonical form.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/events/event_log.h"
#include "foundation/text/json.h"

namespace host {

// The limit of a known observability metric, or no value for any other name.
std::optional<std::uint64_t> observabilityMetricLimit(std::string_view metric);

// The canonical line of a "streamObservation" record (fixed member order, accepted metrics of
// the record's source in key order), or an empty text when the record is refused.
std::string canonicalStreamObservation(const Json& record);

inline constexpr std::size_t kMaxPendingObservationLines = 16;
inline constexpr std::size_t kObservationLinesPerDrain = 4;

// The process's stream observation log: the records of closed stream windows wait here until
// the service's diagnostics task appends them to the operational event log.
// Thread rules: the lock guards the queue and the dropped count; the pending count can be read
// without it. The event log lock is never taken while the lock is held.
// The open window of the current stream: the latest metric values of up to 30 seconds.
struct StreamObservationWindow {
    std::string sessionId;  // 36-character UUID text
    bool tracks = false;    // "stream.tracks.stats": the epoch is the topology epoch
    std::uint64_t epoch = 0;
    std::uint64_t startTick = 0;  // system tick (ms) when the window opened
    std::uint32_t samples = 0;    // 0 to 4096
    Json values = Json(JsonObject{});
};

inline constexpr std::size_t kMaxRememberedObservationSessions = 16;

class StreamObservationLog {
public:
    // Opens `window` as the current window of its session, the session becoming the current
    // session key (the statistics intake does this).
    void openWindow(StreamObservationWindow window);
    // A stream ended: a window of this session is closed with a final snapshot, the session is
    // remembered as ended and stops being the current one. An id that is not a UUID text is
    // ignored.
    void endSession(std::string_view sessionId, std::uint64_t tick);
    // One statistics message with its "observability" object: the latest metrics of the
    // stream's window; a late message of an older epoch or of an ended session is ignored. The
    // window closes with a snapshot after 30 s or when another session, kind or epoch arrives.
    void observe(const Json& message, std::uint64_t now);
    bool windowOpen();
    std::string currentSessionKey();
    std::vector<std::string> endedSessions();

    // Queues one canonical record line; when 16 already wait, the oldest is dropped and counted.
    void queuePendingLine(std::string line);
    // Takes up to `count` lines from the front of the queue.
    std::vector<std::string> takePendingLines(std::size_t count);
    std::uint64_t pendingCount() const { return pendingCount_.load(); }
    std::uint64_t droppedRecords();

private:
    // Both with the lock held.
    void snapshot(bool final, std::uint64_t now);
    void rememberKey(std::string_view sessionId);

    std::mutex lock_;
    std::optional<StreamObservationWindow> window_;
    std::deque<std::string> ended_;
    std::string currentKey_;
    bool currentTracks_ = false;
    std::uint64_t currentEpoch_ = 0;
    std::string windowKey_;
    std::deque<std::string> pending_;
    std::uint64_t dropped_ = 0;
    std::atomic<std::uint64_t> pendingCount_{0};
};

StreamObservationLog& streamObservationLog();

// Writes up to four waiting lines to the operational event log, one at a time under the event
// log lock; a line whose write fails is lost, the rest stay queued. Never throws.
void drainOperationalLog() noexcept;
void drainOperationalLog(StreamObservationLog& log, const OperationalLogAccess& access) noexcept;

}  // namespace host
