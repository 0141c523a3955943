// The service bridge's cache of the console identity that the capabilities report describes.
// Looking the identity up walks every Windows session, and the report is asked for every few
// seconds, so one identity is kept for a while under the key it was computed for.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "accounts/console_readiness.h"
#include "display/journals/machine_file_stamp.h"

namespace host {

// What an identity was computed for: the count of session-change notifications, the session
// and the stamp of the stored Remote Desktop credentials (no stamp equals no stamp).
struct ConsoleIdentityKey {
    std::uint64_t generation = 0;
    std::uint32_t sessionId = 0xFFFFFFFFu;
    std::optional<MachineFileStamp> extra;
    friend bool operator==(const ConsoleIdentityKey&, const ConsoleIdentityKey&) = default;
};

// Thread rules: the mutex is held only to read or store, never while an identity is computed;
// the cache takes no other lock.
class ConsoleIdentityCache {
public:
    static constexpr std::int64_t kDefaultMaxAgeNs = 60'000'000'000;

    explicit ConsoleIdentityCache(std::int64_t maxAgeNs = kDefaultMaxAgeNs) : maxAgeNs_(maxAgeNs) {}

    // The stored identity when the key is equal and 0 <= now - stored time < the maximum age;
    // otherwise computes it outside the lock. The result is stored unless an invalidation
    // happened while it was computed (of two computations that missed at once, the later store
    // wins; one computed across an invalidation is answered once but not kept). Exceptions of `compute`
    // reach the caller and store nothing.
    StreamConsoleIdentity get(std::int64_t nowNs, const ConsoleIdentityKey& key,
                              const std::function<StreamConsoleIdentity()>& compute);

    // Drops the stored identity; a computation running now will not be kept.
    void invalidate();

private:
    const std::int64_t maxAgeNs_;
    std::mutex mutex_;
    std::uint64_t changes_ = 0;
    bool valid_ = false;
    ConsoleIdentityKey key_;
    std::int64_t storedAtNs_ = 0;
    StreamConsoleIdentity value_;
};

}  // namespace host
