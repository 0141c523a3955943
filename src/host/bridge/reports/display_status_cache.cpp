#include "host/bridge/reports/display_status_cache.h"

#include <utility>

#include "display/topology/readiness/display_readiness.h"
#include "foundation/time/clocks.h"

namespace host {

DisplayStatusCache::DisplayStatusCache(std::function<std::int64_t()> steadyNs)
    : steadyNs_(steadyNs ? std::move(steadyNs) : std::function<std::int64_t()>(&steadyNanoseconds)) {}

DisplayTicket DisplayStatusCache::ticket(std::uint32_t sessionId, HostChangeKey changeKey) {
    std::lock_guard lock(mutex_);
    return DisplayTicket{revision_, sessionId, changeKey};
}

bool DisplayStatusCache::store(const DisplayTicket& ticket, DisplayState state, std::int64_t observedAtNs,
                               bool desktopAvailable, bool stableConfirmed, bool* changed) {
    std::lock_guard lock(mutex_);
    if (ticket.revision != revision_) return false;
    if (changed) {
        const bool same = observedAt_ != 0 && ticket.sessionId == sessionId_ &&
                          desktopAvailable == desktopAvailable_ && state == state_;
        *changed = !same;
    }
    sessionId_ = ticket.sessionId;
    state_ = std::move(state);
    observedAt_ = observedAtNs;
    desktopAvailable_ = desktopAvailable;
    stableConfirmed_ = stableConfirmed;
    changeKey_ = ticket.changeKey;
    return true;
}

DisplayState DisplayStatusCache::snapshot(std::uint32_t sessionId, bool wanted, bool* desktopAvailable,
                                          bool* observed, std::uint32_t* ageMs) {
    std::lock_guard lock(mutex_);
    const bool matched = wanted && sessionId == sessionId_;
    if (desktopAvailable) *desktopAvailable = matched && desktopAvailable_;
    if (observed) *observed = matched && observedAt_ != 0;
    if (ageMs) {
        *ageMs = 0xFFFFFFFFu;
        if (matched && observedAt_ != 0) {
            const std::int64_t now = steadyNs_();
            // A reading from "the future" (clock moved) counts as fresh.
            const std::int64_t age = now > observedAt_ ? (now - observedAt_) / 1000000 : 0;
            *ageMs = age > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(age);
        }
    }
    return matched ? state_ : DisplayState{};
}

void DisplayStatusCache::invalidate() {
    std::lock_guard lock(mutex_);
    ++revision_;
    sessionId_ = 0xFFFFFFFFu;
    state_ = DisplayState{};
    observedAt_ = 0;
    desktopAvailable_ = false;
    stableConfirmed_ = false;
    changeKey_ = HostChangeKey{};
}

bool DisplayStatusCache::fresh(std::uint32_t sessionId, HostChangeKey changeKey, bool (*ready)(const DisplayState&)) {
    if (!ready) ready = &virtualDisplayReady;
    std::lock_guard lock(mutex_);
    if (observedAt_ == 0 || stableConfirmed_ || sessionId != sessionId_ || !(changeKey == changeKey_)) return false;
    const std::int64_t limitMs = ready(state_) && desktopAvailable_ ? 60000 : 5000;
    const std::int64_t now = steadyNs_();
    const std::int64_t ageMs = now > observedAt_ ? (now - observedAt_) / 1000000 : 0;
    return ageMs < limitMs;
}

}  // namespace host
