// Taking a display configuration snapshot and the primitives built on it: the query with its
// limits and retries, the two index forms and their conversion, compaction to the active
// paths, mode lookups, equalities, and the owned display list a topology shows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "foundation/diagnostics/display_state.h"

namespace host {

// GetDisplayConfigBufferSizes and QueryDisplayConfig, replaceable.
struct NativeCcdQueryAccess {
    std::function<std::int32_t(std::uint32_t flags, std::uint32_t& paths, std::uint32_t& modes)> bufferSizes;
    std::function<std::int32_t(std::uint32_t flags, std::uint32_t& pathCount, DisplayConfigPath* paths,
                               std::uint32_t& modeCount, DisplayConfigMode* modes)>
        query;
};

// At most three attempts (122 between the calls starts again); more than 4096 paths or 16384
// modes: code 111; returned counts beyond the tables: code 13. Records are zero-filled. Throws
// NativeTopologyWindowsError; never returns a partial snapshot.
NativeCcdData queryNativeCcd(const NativeCcdQueryAccess& access, std::uint32_t flags);

// Rewrites active paths without the virtual-mode flag whose words hold the packed shape into
// plain indexes; returns how many. Never fails.
std::size_t unpackVirtualModeIndices(std::span<DisplayConfigPath> paths, std::span<const DisplayConfigMode> modes);

// Only the active paths and the modes they reference, in first-reference order, each once.
// Throws "native_topology_mode_invalid".
NativeCcdData compactActiveCcd(const NativeCcdData& data);

// The mode index a path's source or target word names (high half with the virtual-mode flag).
std::uint32_t sourceModeIndex(const DisplayConfigPath& path);
std::uint32_t targetModeIndex(const DisplayConfigPath& path);
bool pathActive(const DisplayConfigPath& path);
bool pathVirtual(const DisplayConfigPath& path);

// Throw "native_topology_mode_invalid" for a missing, mis-kinded or foreign mode.
const DisplayConfigSourceMode& ccdSourceMode(const NativeCcdData& data, const DisplayConfigPath& path);
const DisplayConfigTargetMode& ccdTargetMode(const NativeCcdData& data, const DisplayConfigPath& path);
const DisplayConfigMode& ccdModeAt(const NativeCcdData& data, std::uint32_t index, std::uint32_t kind);
// As above with the issue record (stage = kind + 10 x stage number); throws NativeActivationCcdError.
const DisplayConfigMode& ccdModeChecked(const NativeCcdData& data, std::uint32_t index, std::uint32_t noneMarker,
                                        std::uint32_t kind, DisplayConfigLuid adapter, std::uint32_t id,
                                        std::uint32_t stage, bool checkIdentity);

bool ccdModeInfoEqual(const DisplayConfigMode& a, const DisplayConfigMode& b);
bool sameLuid(DisplayConfigLuid a, DisplayConfigLuid b);
bool samePathIdentity(const DisplayConfigPath& a, const DisplayConfigPath& b);
bool sameSource(const DisplayConfigPath& a, const DisplayConfigPath& b);
bool sameTarget(const DisplayConfigPath& a, const DisplayConfigPath& b);

struct CcdPathAttributes {
    std::uint32_t values[11] = {};
    friend bool operator==(const CcdPathAttributes&, const CcdPathAttributes&) = default;
};
CcdPathAttributes ccdPathAttributes(const DisplayConfigPath& path);

bool sameAdapter(const NativeDisplayTarget& a, const NativeDisplayTarget& b);

struct CcdRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    friend bool operator==(const CcdRect&, const CcdRect&) = default;
};
// Present when the size is non-zero and both far edges stay within 2147483647.
std::optional<CcdRect> sourceModeRect(const DisplayConfigSourceMode& mode);

bool pathEndsAtTarget(const DisplayConfigPath& path, std::span<const NativeDisplayTarget> targets);

using OwnedDisplay = DisplayMonitor;
using SourceNameLookup = std::function<std::string(const DisplayConfigPath&)>;

// One entry per target, in target order. Throws "native_display_topology_mismatch", or what the
// lookup throws.
std::vector<OwnedDisplay> ownedDisplayList(std::span<const NativeDisplayTarget> targets,
                                           std::span<const DisplayConfigPath> paths,
                                           std::span<const DisplayConfigMode> modes, const SourceNameLookup& sourceName);

}  // namespace host
