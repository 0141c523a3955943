// Putting a recorded display v2 topology back: first make sure the record still describes this
// machine, then rebuild it against the topology Windows reports now. Recorded foreign displays
// follow the sources that drive them now, recorded owned monitors are matched by id, and owned
// monitors the record never saw are added to the right.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "display/v2/v2_state.h"

namespace host {

struct DisplayV2IdentityResult {
    std::uint32_t stale = 0;             // recorded foreign adapters that are gone, at most 64
    std::uint32_t expectedAdapters = 0;  // recorded foreign adapters, at most 64
    bool verified = false;
};

// One target the restore plan brings back; width and height are the recorded size of an owned
// monitor and 0 for a foreign one.
struct RestoreTarget {
    DisplayConfigLuid adapter;
    std::uint32_t target = 0;
    bool owned = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class DisplayV2RestoreIdentityError : public std::runtime_error {
public:
    explicit DisplayV2RestoreIdentityError(std::uint32_t stale)
        : std::runtime_error("display_v2_restore_identity_unverified"), stale(stale) {}
    std::uint32_t stale;
};

// How far the restored targets came back, from a fresh snapshot.
struct DisplayV2RestoreCounts {
    std::uint32_t expected = 0;
    std::uint32_t missing = 0;
    std::uint32_t missingOwned = 0;
    bool consoleActive = false;
};

DisplayV2IdentityResult verifyDisplayV2Identity(const DisplayV2State& state, const NativeCcdData& current,
                                                std::span<const NativeDisplayTarget> ownedNow,
                                                const DisplayV2AdapterFilter& isRetiredAdapter);
NativeCcdData planDisplayV2Restore(const DisplayV2State& state, const NativeCcdData& current,
                                   std::span<const NativeDisplayTarget> ownedNow,
                                   std::vector<RestoreTarget>* restoreTargets,
                                   const DisplayV2AdapterFilter& isRetiredAdapter);
// The current desktop with the console display put back to its right; nothing when the console
// has no free source or the record has no path to it.
std::optional<NativeCcdData> ccdWithRecordedConsole(const NativeCcdData& current, const DisplayV2Console& console,
                                                    const NativeCcdData* recorded);
// A failing query leaves the counts as far as they got.
void countRestoreTargets(const std::function<NativeCcdData()>& queryCcd, DisplayV2RestoreCounts& result,
                         std::span<const RestoreTarget> restoreTargets, const std::optional<DisplayV2Console>& console);

}  // namespace host
