#include "stream/worker/stream_input_latency.h"

namespace host {
namespace {

constexpr std::size_t kChangesKept = 5;
constexpr std::uint64_t kChangesAgeUs = 20'000'000;
constexpr std::uint8_t kExpired = 0;
constexpr std::uint8_t kAmbient = 1;

bool samePending(const std::optional<InputLatencyState::Pending>& a, const std::optional<InputLatencyState::Pending>& b) {
    return a && b && a->sample == b->sample && a->injectUs == b->injectUs;
}

}  // namespace

void StreamInputLatency::beforeCapture(std::uint64_t nowUs) {
    if (!timing_.inputLatencyOn()) {
        inFlight_.reset();
        return;
    }
    timing_.withLatencyState([&](InputLatencyState& s) {
        if (s.pending && nowUs > s.pending->injectUs && nowUs - s.pending->injectUs > InputLatencyState::kExpiryUs) {
            s.noteEvent(kExpired, nowUs);
            s.pending.reset();
        }
        inFlight_ = s.pending;
    });
}

void StreamInputLatency::observeFrame(std::uint64_t pts, bool changed, std::uint64_t nowUs) {
    if (!changed || !timing_.inputLatencyOn()) return;
    timing_.withLatencyState([&](InputLatencyState& s) {
        // Only a sample pending before the capture can be what the frame shows.
        if (samePending(inFlight_, s.pending)) {
            if (changes_.isPeriodic(nowUs)) {
                s.noteEvent(kAmbient, nowUs);
                return;
            }
            s.markCaptured(pts, nowUs);
            inFlight_.reset();
            return;
        }
        if (s.latestInjectUs != 0 && nowUs >= s.latestInjectUs && nowUs - s.latestInjectUs < kInjectionGuardUs) return;
        auto& records = changes_.records;
        records.push_back(nowUs);
        while (records.size() > kChangesKept || (records.size() >= 2 && nowUs - records.front() > kChangesAgeUs)) {
            records.pop_front();
        }
    });
}

}  // namespace host
