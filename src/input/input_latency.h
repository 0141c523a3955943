// Input latency across the service and the worker: the service stamps the receipt time into a
// sampled "input", the worker reports receipt and injection ("worker.input.latency"), the
// service answers the client with "input.ack"; a sampled input is then followed into the
// captured and encoded frame ("input.frame"), and both sides summarise the last 30 seconds in
// their stream statistics. All times are monotonic microseconds; each process keeps its own
// `InputFrameTiming`, every operation of which takes its mutex for its whole run.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/text/json.h"

namespace host {

// The per-session sampler: the sample in flight, the samples that a captured frame showed, and
// what completed. The stream's capture side decides when a frame shows the pending sample.
struct InputLatencyState {
    struct Pending {
        std::uint32_t sample = 0;
        std::uint64_t injectUs = 0;
    };
    struct Captured {
        std::uint32_t sample = 0;
        std::uint64_t injectUs = 0;
        std::uint64_t captureUs = 0;
        std::uint64_t pts = 0;
    };
    struct Completed {
        std::uint64_t injectToCaptureUs = 0;
        std::uint64_t captureToEncodedUs = 0;
        std::uint64_t timeUs = 0;
    };
    struct Event {
        std::uint8_t kind = 0;  // 0 expired; anything else ambient
        std::uint64_t timeUs = 0;
    };
    struct FrameSample {
        std::uint32_t sample = 0;
        std::uint64_t pts = 0;
        std::optional<std::uint64_t> injectToCaptureUs;
        std::optional<std::uint64_t> captureToEncodedUs;
    };
    static constexpr std::size_t kKept = 64;
    static constexpr std::uint64_t kExpiryUs = 500'000;

    std::optional<Pending> pending;
    std::deque<Captured> captured;
    std::uint64_t latestInjectUs = 0;
    std::uint64_t superseded = 0;
    std::uint64_t matched = 0;
    std::deque<Completed> completed;
    std::deque<Event> events;

    // The capture side: the frame with this pts shows the pending sample.
    void markCaptured(std::uint64_t pts, std::uint64_t captureUs);
    void noteEvent(std::uint8_t kind, std::uint64_t timeUs);
    // Pops every captured sample up to pts; the last one is the answer, completed (and recorded)
    // when its capture lies between its injection and now.
    std::optional<FrameSample> matchFrame(std::uint64_t pts, std::uint64_t nowUs);
};

// One write of a media frame that carried a sample, measured by the service.
struct InputSendSample {
    std::uint64_t queueUs = 0;
    std::uint64_t writeUs = 0;
    std::uint64_t timeUs = 0;
};

class InputFrameTiming {
public:
    // "session.start": latency when it has a "sessionId", mode not "rdp", "inputLatencyProtocol"
    // "input-latency-v1" and no "mediaProtocol"; frame timing when also "inputFrameTimingProtocol"
    // "frame-timing-v1". Resets every sample and measurement.
    void negotiate(const Json& sessionStart);
    bool inputLatencyOn();
    bool frameTimingOn();

    // Service: sets "latencyReceivedUs" of a sampled "input" while latency is on (in place: the
    // message is forwarded as it is then); false, and the message unchanged, otherwise.
    bool stampInputLatencySample(Json& message, std::uint64_t nowUs);
    // Worker, after every non-tracks "input": the "worker.input.latency" text for a stamped,
    // sampled event; notes the injection and the pending frame sample.
    std::optional<std::string> workerInputLatencyMessage(const Json& message, bool injected, std::uint64_t nowUs,
                                                         bool candidate);
    // Service: the client's "input.ack" for a worker's report, or nothing (the report is dropped).
    std::optional<std::string> inputAckFromLatency(const Json& report, std::uint64_t nowUs);

    // Worker, per encoded frame: the "input.frame" text of the sample this frame carries.
    std::optional<std::string> inputFrameMessage(std::uint64_t pts, std::uint16_t epoch, bool withOutput,
                                                 std::uint64_t nowUs);
    // Service: the text that replaces the worker's "input.frame" towards the client, or nothing
    // (the message is not forwarded).
    std::optional<std::string> annotateInputFrame(const Json& message, std::uint64_t nowUs);
    void noteFrameOutput(const Json& message, std::uint64_t nowUs);
    void noteFrameSend(std::uint64_t pts, std::uint64_t startUs, std::uint64_t endUs);
    // Service: ,"inputSend":{...} or empty.
    std::string statsFragment(std::uint64_t nowUs);
    // Worker: ,"inputFrame":{...} or empty.
    std::string inputLatencySummary(std::uint64_t nowUs);

    // The capture side's pairing works on the sampler under the record's lock.
    template <typename F>
    auto withLatencyState(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(latency_);
    }

private:
    std::mutex mutex_;
    bool inputLatency_ = false;
    bool frameTiming_ = false;
    std::string sessionId_;
    InputLatencyState latency_;
    std::uint64_t lastOutputPts_ = 0;
    std::uint64_t lastOutputUs_ = 0;
    bool lastOutputValid_ = false;
    std::deque<InputSendSample> sends_;
};

// A finite whole number within [minimum, maximum]; nothing for anything else.
std::optional<std::uint64_t> jsonUnsignedInRange(const Json& value, std::uint64_t minimum, std::uint64_t maximum);

// Whether an event's latency is worth following into a frame: key-downs of non-modifier keys,
// moves while a button is held or without the cursor channel, buttons, wheels, relative moves.
bool isLatencyCandidate(const Json& message, bool cursorProtocol, bool buttonsHeld);

// {"type":"input.frame","sessionId":S,"epoch":E,"sample":N,"pts":P}
std::string inputFrameJson(const std::string& sessionId, std::uint16_t epoch, std::uint32_t sample, std::uint64_t pts);

// The statistics fragments over the last 30 seconds before now.
std::string inputFrameStatsJson(const InputLatencyState& state, std::uint64_t nowUs);
std::string inputSendStatsJson(const std::deque<InputSendSample>& samples, std::uint64_t nowUs);

}  // namespace host
