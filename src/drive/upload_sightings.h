// What this host saw of the upload temporaries its listings met, timed by its own steady clock:
// a temporary is a leftover (of a crash, or of a cut upload whose clean-up failed) once a listing
// finds its size and modification time unchanged since a listing at least kUploadLeftoverAgeMs
// earlier. The client's clock, which may be far behind or ahead of this host's, never decides:
// another host's upload into the same client folder changes what the listings see with each of
// its writes, which land well within a drive request's time-out, and a leftover does not change.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace host::drive {

// Twice a drive request's time-out.
inline constexpr std::int64_t kUploadLeftoverAgeMs = 130000;
// Temporaries remembered; past this all are forgotten, which only puts their sweep off by a
// listing and the age again.
inline constexpr std::size_t kUploadSightingsMax = 4096;

class UploadSightings {
public:
    // One listed temporary (`key`: its share and path) as seen at `nowMs`, this host's steady
    // milliseconds: true when it has stood unchanged since a sighting kUploadLeftoverAgeMs or more
    // before. A change (or a first sighting) starts its time again.
    bool leftover(const std::string& key, std::uint64_t size, std::int64_t modified, std::int64_t nowMs);
    // Forgets a temporary whose delete is asked: should the client refuse it, the next listings
    // time it again rather than ask at each.
    void forget(const std::string& key);
    std::size_t size();

private:
    struct Sighting {
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t sinceMs = 0;
    };
    std::mutex lock_;
    std::map<std::string, Sighting> seen_;
};

}  // namespace host::drive
