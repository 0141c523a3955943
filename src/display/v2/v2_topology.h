// Display v2 topologies: the owned virtual monitors of a stream session placed at fixed spots
// while every foreign display keeps its source and mode. Plans are always built from the
// topology Windows reports now and the one recorded before the session, never from scratch.
// Every builder throws a runtime error whose text is its reason code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

// One owned output as the client asks for it.
struct DisplayV2Output {
    std::string id;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const DisplayV2Output&, const DisplayV2Output&) = default;
};

// Adapter high part (signed) first, then low part, then id: the smaller key wins a tie.
struct DisplayV2Key {
    std::int32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t id = 0;
    friend auto operator<=>(const DisplayV2Key&, const DisplayV2Key&) = default;
};
using DisplayV2KeySet = std::set<DisplayV2Key>;
using DisplayV2ModeMap = std::map<std::uint32_t, std::uint32_t>;
using DisplayV2AdapterFilter = std::function<bool(DisplayConfigLuid)>;

DisplayV2Key sourceKeyOf(const DisplayConfigPath& path);
DisplayV2Key targetKeyOf(const DisplayConfigPath& path);
DisplayV2Key targetKeyOf(const NativeDisplayTarget& target);
DisplayV2Key targetKeyOf(const DisplayV2Console& console);
bool containsSourceKey(const DisplayV2KeySet& set, const DisplayV2Key& key);
bool containsPathKey(const DisplayV2KeySet& set, const DisplayV2Key& key);

// Stable; ids compare byte by byte, a proper prefix first.
std::vector<NativeDisplayTarget> sortedTargetsById(std::span<const NativeDisplayTarget> targets);

bool rectFitsInt32(std::int64_t x, std::int64_t y, std::uint64_t width, std::uint64_t height);

// The new index of from's mode `index`, copied into `into` on first use.
std::uint32_t addModeOnce(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from, std::uint32_t index,
                          std::uint32_t infoType);
void appendPath(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from, const DisplayConfigPath& path);
// As appendPath, driven by newSource's adapter and id; a changed source gets its own copy of the
// source mode, relabelled.
void appendPathWithSource(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from,
                          DisplayConfigPath path, const DisplayConfigPath& newSource);
void addSourceModePath(NativeCcdData& into, DisplayConfigPath path, std::uint32_t width, std::uint32_t height,
                       std::int32_t x, std::int32_t y, bool atFront);
NativeCcdData activeCcdSubset(const NativeCcdData& ccd, const DisplayV2AdapterFilter& adapterFilter);
NativeCcdData withoutModes(NativeCcdData ccd);
bool hasActiveTarget(const NativeCcdData& ccd, const DisplayV2Console& console);
DisplayV2KeySet sourcesOfPaths(const NativeCcdData& ccd, std::span<const DisplayConfigPath> paths);
std::optional<std::size_t> findTargetPath(const NativeCcdData& ccd, const DisplayConfigPath& path,
                                          const DisplayV2KeySet& usedA, const DisplayV2KeySet* usedB);
std::optional<std::size_t> findOwnedTargetPath(const NativeCcdData& ccd, const NativeDisplayTarget& target,
                                               const DisplayV2KeySet& used);
// Moves the whole desktop so that it starts at (x, y) and closes the horizontal gaps.
void moveOrigin(NativeCcdData& ccd, std::int64_t x, std::int64_t y);

// The foreign paths re-pointed at the sources that drive their targets now (modes from `from`).
// Each re-pointed path is reported through `onAppended`.
void appendForeignPaths(NativeCcdData& into, DisplayV2ModeMap& map, const NativeCcdData& from,
                        std::span<const DisplayConfigPath> foreign, const NativeCcdData& current, DisplayV2KeySet& used,
                        const std::function<void(const DisplayConfigPath&)>& onAppended = {});

NativeCcdData planOwnedCountTopology(const NativeCcdData& current, const NativeCcdData& baseline,
                                     std::span<const NativeDisplayTarget> targets,
                                     std::span<const NativeDisplayTarget> unionTargets);
NativeCcdData planOwnedOutputsTopology(const NativeCcdData& current, const NativeCcdData& baseline,
                                       std::span<const DisplayV2Output> outputs,
                                       std::span<const NativeDisplayTarget> matched,
                                       std::span<const NativeDisplayTarget> unionTargets,
                                       const std::optional<DisplayV2Console>& console, bool* consoleActive,
                                       const DisplayV2AdapterFilter& adapterFilter);
NativeCcdData planOwnedResizeTopology(const NativeCcdData& current, const NativeCcdData& baseline,
                                      const NativeDisplayTarget& target,
                                      std::span<const NativeDisplayTarget> unionTargets,
                                      const std::optional<DisplayV2Console>& console, bool* consoleActive,
                                      const DisplayV2AdapterFilter& adapterFilter);

// Sorted by id and rebased on output "0"; throws "display_v2_group_invalid" or
// "display_v2_layout_bounds".
std::vector<DisplayV2Output> validatedTrackGroup(std::span<const DisplayV2Output> outputs);
bool trackIdsMatch(std::span<const NativeDisplayTarget> targets, std::span<const DisplayV2Output> outputs);

}  // namespace host
