// What the service tells the broker about its sessions: the stopped-session message and the
// privacy epoch of the thumbnails its capability reports announce.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace host {

// {"type":"host.session.stopped","sessionId":S,"sessionStopProtocol":"stop-v1",
//  "stopRequestId":R,"workerQuiescent":Q,"profileRequired":P,"profileRestored":X} with X true
// only when both workerQuiescent and restored are.
std::string sessionStoppedMessage(std::string_view sessionId, std::string_view stopRequestId,
                                  bool workerQuiescent, bool profileRequired, bool restored);

// The bridge's thumbnail privacy token: one 16-digit random token per bridge, taken from the
// provider the first time an epoch advances; later advances only raise the updated flag.
struct ThumbnailPrivacyEpoch {
    std::function<std::string()> provider;  // 32 lower-case hexadecimal digits expected
    std::mutex mutex;
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    std::string token;  // empty until set; never replaced
    bool updated = false;
    bool denied = false;

    // Calls the provider without holding the mutex; a result overtaken by a later advance is
    // dropped. A provider result that is not exactly 32 of 0-9a-f leaves the token empty.
    void advance();

    struct Snapshot {
        std::uint64_t counter = 0;
        std::uint64_t generation = 0;
    };
    struct View {
        std::string epoch;  // token + counter as 16 hex digits; empty without a token
        bool allowed = false;
    };
    Snapshot snapshot();
    // The epoch a report taken at `taken` may announce. A denial marks the epoch; the next
    // allowed view after a denial opens a fresh epoch, so a client can tell that the console was
    // locked or left in between. A snapshot overtaken by an advance answers its own epoch,
    // never allowed.
    View capabilityView(const Snapshot& taken, bool allowed);
};

}  // namespace host
