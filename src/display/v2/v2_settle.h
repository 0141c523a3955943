// Whether an applied display v2 topology has settled: the owned monitors stand where they were
// asked to, and the displays the session does not own look as they did before (their places
// may change, their modes may not).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display/v2/v2_topology.h"

namespace host {

// One active display the session does not own; its position is deliberately not part of it.
struct UnownedDisplayMode {
    std::int32_t adapterHigh = 0;
    std::uint32_t adapterLow = 0;
    std::uint32_t target = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refreshNumerator = 0;
    std::uint32_t refreshDenominator = 0;
    std::int32_t rotation = 0;
    std::int32_t pixelFormat = 0;
};

// One target a restore must show active, with its size when checkSize is set.
struct RestoreLayoutEntry {
    DisplayConfigLuid adapter;
    std::uint32_t target = 0;
    bool checkSize = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Re-reads the topology until the predicate holds or the deadline passes; a failed query or
// predicate counts as "not yet". At least one snapshot is always tested.
struct DisplayV2Poll {
    std::function<NativeCcdData()> queryCcd;
    std::function<std::uint64_t()> nowMs;
    std::function<void()> waitStep;  // empty: 50 ms sleep
};
bool waitForTopology(const DisplayV2Poll& poll, std::uint64_t deadlineMs,
                     const std::function<bool(const NativeCcdData&)>& predicate);

// Each sets reason to the first failing rule's code, or clears it.
bool validateDisplayV2Layout(const NativeCcdData& snapshot, std::span<const NativeDisplayTarget> active,
                             std::span<const NativeDisplayTarget> allOwned, std::string& reason);
bool validateOwnedOutputLayout(const NativeCcdData& snapshot, std::span<const DisplayV2Output> outputs,
                               std::span<const NativeDisplayTarget> targets,
                               std::span<const NativeDisplayTarget> allOwned,
                               const std::optional<DisplayV2Console>& console, std::string& reason);
bool validatePrimaryOwnedLayout(const NativeCcdData& snapshot, const NativeDisplayTarget& target,
                                const std::optional<DisplayV2Console>& console, std::string& reason);

bool activeTargetsMatch(const NativeCcdData& snapshot, std::span<const RestoreLayoutEntry> entries);
// Sorted by adapter (high part signed, then low part), then target id.
std::vector<UnownedDisplayMode> unownedDisplayModes(const NativeCcdData& snapshot,
                                                    std::span<const NativeDisplayTarget> owned,
                                                    const std::optional<DisplayV2Console>& console,
                                                    const DisplayV2AdapterFilter& filter);
bool sameDisplayMode(const UnownedDisplayMode& a, const UnownedDisplayMode& b);
bool sameDisplayModes(std::span<const UnownedDisplayMode> a, std::span<const UnownedDisplayMode> b);
// 0 none, 1 count, 2 identity, 3 size, 4 refresh rate, 5 rotation, 6 pixel format: the first
// differing pair decides.
std::uint32_t foreignDisplayChange(std::span<const UnownedDisplayMode> a, std::span<const UnownedDisplayMode> b);

// The settle predicates of the count change, the resize and the output sizes. A snapshot whose
// layout passed but whose unowned displays differ is kept in `last`.
struct DisplayV2Settle {
    std::string reason;
    std::optional<NativeCcdData> settled;
    std::optional<NativeCcdData> last;
};
bool countLayoutSettled(const NativeCcdData& snapshot, std::span<const NativeDisplayTarget> active,
                        std::span<const NativeDisplayTarget> unionTargets,
                        std::span<const UnownedDisplayMode> expected, DisplayV2Settle& out);
bool resizeTopologySettled(const NativeCcdData& snapshot, const NativeDisplayTarget& target,
                           const NativeCcdData& baseline, std::span<const NativeDisplayTarget> unionTargets,
                           const std::optional<DisplayV2Console>& console, const DisplayV2AdapterFilter& filter,
                           DisplayV2Settle& out);
bool outputsTopologySettled(const NativeCcdData& snapshot, std::span<const DisplayV2Output> outputs,
                            std::span<const NativeDisplayTarget> matched,
                            std::span<const NativeDisplayTarget> unionTargets, const NativeCcdData& baseline,
                            const std::optional<DisplayV2Console>& console, const DisplayV2AdapterFilter& filter,
                            DisplayV2Settle& out);

}  // namespace host
