#include "host/service/service_reports.h"

#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {

std::string sessionStoppedMessage(std::string_view sessionId, std::string_view stopRequestId,
                                  bool workerQuiescent, bool profileRequired, bool restored) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return "{\"type\":\"host.session.stopped\",\"sessionId\":" + jsonQuote(sessionId) +
           ",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":" + jsonQuote(stopRequestId) +
           ",\"workerQuiescent\":" + flag(workerQuiescent) + ",\"profileRequired\":" +
           flag(profileRequired) + ",\"profileRestored\":" + flag(workerQuiescent && restored) + "}";
}

void ThumbnailPrivacyEpoch::advance() {
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(mutex);
        updated = false;
        constexpr std::uint64_t kLargest = ~std::uint64_t{0};
        if (epoch == kLargest || generation == kLargest) return;
        ++epoch;
        ++generation;
        denied = false;
        mine = epoch;
        if (!token.empty()) {
            updated = true;
            return;
        }
    }
    std::string text;
    try {
        if (provider) text = provider();
    } catch (...) {
        text.clear();
    }
    std::lock_guard lock(mutex);
    if (epoch != mine) return;
    const bool valid = text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!valid) return;
    token = text.substr(0, 16);
    updated = true;
}

ThumbnailPrivacyEpoch::Snapshot ThumbnailPrivacyEpoch::snapshot() {
    std::lock_guard lock(mutex);
    return {epoch, generation};
}

ThumbnailPrivacyEpoch::View ThumbnailPrivacyEpoch::capabilityView(const Snapshot& taken, bool allowedNow) {
    constexpr std::uint64_t kLargest = ~std::uint64_t{0};
    std::lock_guard lock(mutex);
    if (taken.counter == 0 || taken.counter > epoch) return {};
    if (updated && taken.counter == epoch && taken.generation == generation) {
        if (allowedNow) {
            if (denied) {
                if (epoch == kLargest || generation == kLargest) {
                    updated = false;
                    return {prefixedHex64(token, epoch), false};
                }
                ++epoch;
                ++generation;
                denied = false;
            }
            return {prefixedHex64(token, epoch), true};
        }
        if (!denied) {
            if (generation == kLargest) {
                updated = false;
            } else {
                denied = true;
                ++generation;
            }
        }
        return {prefixedHex64(token, epoch), false};
    }
    return {prefixedHex64(token, taken.counter), false};
}

}  // namespace host
