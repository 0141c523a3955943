// Stream observability: when the client negotiated "stream-observability-v1", every statistics
// message carries an "observability" object with measurements from both ends of the pipe. The
// worker adds its CPU use and capture read-back times, the service its CPU use and the state of
// the queue towards the client. One observer per agent (and per track relay).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/text/json.h"
#include "foundation/diagnostics/sampling.h"

namespace host {

// The queue that carries the stream to the client, at the moment of annotation.
struct HostQueueSnapshot {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t oldestUs = 0;
    std::uint64_t writeUs = 0;
    bool writeKnown = false;
};

struct ReadbackSample {
    std::uint64_t avgUs = 0;
    std::uint64_t maxUs = 0;
};

class StreamObserver {
public:
    explicit StreamObserver(ProcessCpuAccess cpu = platformProcessCpuAccess()) : cpu_(std::move(cpu)) {}

    bool enabled() const { return enabled_.load(); }
    // The duration of the latest timed media write to the client (service side).
    void noteHostWrite(std::uint64_t us) {
        hostWriteUs_ = us;
        hostWriteKnown_ = true;
    }
    std::optional<std::uint64_t> hostWriteUs() const {
        if (!hostWriteKnown_.load()) return std::nullopt;
        return hostWriteUs_.load();
    }

private:
    friend void configureStreamObserver(StreamObserver& observer, const Json& sessionStart);
    friend void resetStreamObserver(StreamObserver& observer);
    friend std::string annotateStreamStats(StreamObserver& observer, const std::string& text, bool serviceSide,
                                           const std::optional<HostQueueSnapshot>& hostQueue,
                                           const std::optional<ReadbackSample>& readback);

    std::mutex mutex_;
    std::atomic<bool> enabled_{false};
    bool tracks_ = false;
    std::uint16_t epoch_ = 0;
    std::string sessionId_;
    ProcessCpuSampler cpu_;
    std::atomic<std::uint64_t> hostWriteUs_{0};
    std::atomic<bool> hostWriteKnown_{false};
};

// From a "session.start": on when it asks for "observabilityProtocol" "stream-observability-v1"
// (with a session id, not in RDP mode); tracks for "mediaProtocol" "tracks-v1"; the epoch.
void configureStreamObserver(StreamObserver& observer, const Json& sessionStart);
void resetStreamObserver(StreamObserver& observer);

// The statistics text with the "observability" object set (and "sessionId", and "epoch" when it
// had none), rewritten with 17 significant digits and "type" first; the text unchanged when the
// observer is off, the message is of another kind, session or epoch, or anything fails.
std::string annotateStreamStats(StreamObserver& observer, const std::string& text, bool serviceSide,
                                const std::optional<HostQueueSnapshot>& hostQueue,
                                const std::optional<ReadbackSample>& readback);

// The capture read-back times of one statistics window (at most 1024 samples).
class ReadbackWindow {
public:
    // Keeps a finite time within [0, 60000] ms while fewer than 1024 are held.
    void add(double ms);
    // Average and maximum in whole microseconds, or nothing without samples; restarts the window.
    std::optional<ReadbackSample> take();

private:
    double sum_ = 0;
    double max_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace host
