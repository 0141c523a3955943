// Comparing topologies without comparing raw tables: the path fingerprint (a flat list of
// numbers for one active path with its modes, wherever the modes sit), fingerprint lists of the
// foreign paths, snapshots without the owned targets, and the two reconciliations that accept
// the shifts Windows makes on its own when an owned monitor goes away or changes size. The
// values' order and signedness are part of the journal file formats.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/topology_plan_records.h"

namespace host {

using PathFingerprint = std::vector<std::int64_t>;

// 31 or 44 values. Throws "native_topology_mode_invalid".
PathFingerprint ccdPathFingerprint(const NativeCcdData& data, const DisplayConfigPath& path);
// One per active path not ending at an excluded target, in path order.
std::vector<PathFingerprint> pathFingerprints(const NativeCcdData& data, std::span<const NativeDisplayTarget> excluded);
// As pathFingerprints, each followed by source and target status flags and the clone group.
std::vector<PathFingerprint> foreignPathFingerprints(const NativeCcdData& data,
                                                     std::span<const NativeDisplayTarget> owned);
// Equal as sets (duplicates merged, order ignored).
bool sameFingerprintSet(const std::vector<PathFingerprint>& a, const std::vector<PathFingerprint>& b);

// compactActiveCcd without the paths ending at the targets; the modes they alone used stay.
NativeCcdData ccdWithoutTargets(const NativeCcdData& data, std::span<const NativeDisplayTarget> targets);
// The plan's active paths that end at none of its targets, compacted.
NativeCcdData activeCcdExcludingTargets(const NativeTopologyPlan& plan);
// Every path of a has, in order, an available partner of the same identity in b.
bool ccdPathsPresentIn(const NativeCcdData& a, const NativeCcdData& b);

bool foreignTopologyUnchanged(const NativeTopologyBaseline& baseline, const NativeCcdData& current,
                              std::span<const NativeDisplayTarget> requested);
std::optional<NativeCcdData> foreignTopologyAfterResize(const NativeTopologyBaseline& baseline,
                                                        const NativeCcdData& baselineForeign,
                                                        const NativeCcdData& currentForeign,
                                                        std::span<const NativeDisplayTarget> requested);

}  // namespace host
