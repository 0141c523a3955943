#include "drive/upload_sightings.h"

namespace host::drive {

bool UploadSightings::leftover(const std::string& key, std::uint64_t size, std::int64_t modified, std::int64_t nowMs) {
    std::lock_guard guard(lock_);
    auto found = seen_.find(key);
    if (found == seen_.end()) {
        if (seen_.size() >= kUploadSightingsMax) seen_.clear();
        seen_.emplace(key, Sighting{size, modified, nowMs});
        return false;
    }
    Sighting& sighting = found->second;
    // A clock that went back (it never should) starts the time again, as a change does.
    if (sighting.size != size || sighting.modified != modified || nowMs < sighting.sinceMs) {
        sighting = Sighting{size, modified, nowMs};
        return false;
    }
    return nowMs - sighting.sinceMs >= kUploadLeftoverAgeMs;
}

void UploadSightings::forget(const std::string& key) {
    std::lock_guard guard(lock_);
    seen_.erase(key);
}

std::size_t UploadSightings::size() {
    std::lock_guard guard(lock_);
    return seen_.size();
}

}  // namespace host::drive
