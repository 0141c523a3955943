#include "stream/session/console_identity_cache.h"

namespace host {

StreamConsoleIdentity ConsoleIdentityCache::get(std::int64_t nowNs, const ConsoleIdentityKey& key,
                                                const std::function<StreamConsoleIdentity()>& compute) {
    std::uint64_t noted = 0;
    {
        std::lock_guard lock(mutex_);
        // A clock that reads earlier than the store cannot vouch for the value's age.
        if (valid_ && key_ == key && nowNs >= storedAtNs_ &&
            static_cast<std::uint64_t>(nowNs) - static_cast<std::uint64_t>(storedAtNs_) <
                static_cast<std::uint64_t>(maxAgeNs_))
            return value_;
        noted = changes_;
    }
    StreamConsoleIdentity fresh = compute();
    std::lock_guard lock(mutex_);
    // Only an invalidation makes a computed value stale; of two computations that missed at
    // once, the later store wins.
    if (changes_ == noted) {
        value_ = fresh;
        key_ = key;
        storedAtNs_ = nowNs;
        valid_ = true;
    }
    return fresh;
}

void ConsoleIdentityCache::invalidate() {
    std::lock_guard lock(mutex_);
    ++changes_;
    valid_ = false;
    value_ = {};
}

}  // namespace host
