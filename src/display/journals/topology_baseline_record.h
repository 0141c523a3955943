// The display baseline as the journal keeps it (native-display-baseline.json): the device and
// generation it belongs to, the compact active topology with the owned targets and their places,
// and, in schema 2, the recovery scope of the change. Records name a baseline by the SHA-256 of
// its exact text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/journals/recovery_scope.h"
#include "display/topology/topology_plan_records.h"

namespace host {

struct Json;

struct NativeBaselineRecord {
    std::string deviceInstanceId;
    std::uint32_t generation = 0;
    // The topology (ccd), the owned targets, their derived places (layout, never written) and
    // the replaced monitor.
    NativeTopologyBaseline topology;
    std::optional<NativeRecoveryScope> scope;  // schema 2 only
};

inline constexpr std::size_t kBaselineTextCap = 60000;

// The device id rule, generation not 0, and what validateStoredTopology demands of the topology.
// Throws "native_baseline_invalid" and what the topology checks throw.
void validateNativeBaseline(const NativeBaselineRecord& record);
// Validates, writes the canonical text and parses it back; throws what either throws.
std::string nativeTopologyBaselineJson(const NativeBaselineRecord& record);
// Throws "native_baseline_invalid", "native_display_snapshot_invalid",
// "native_topology_baseline_invalid", the scope's codes and parseControlJson's errors.
NativeBaselineRecord parseNativeTopologyBaseline(std::string_view text);

// The path fingerprint array of one active path as the baseline and profile texts carry it.
std::vector<std::int64_t> baselinePathValues(const NativeCcdData& data, const DisplayConfigPath& path);
// Appends a rebuilt path and its modes (interned) from one path fingerprint array. A value that is
// no canonical decimal within its entry's bounds throws "native_baseline_invalid"; any other rule
// (entry count, scaling 6 to 127, flags, sizes, a conflicting mode, a repeated target) throws
// ruleFailure.
void appendBaselinePath(NativeCcdData& data, const Json& values, const char* ruleFailure);

// SHA-256 (64 lower-case hex digits) of the active topology's canonical text: every active path's
// values with status flags and clone group, comma-terminated, each path closed by ';'. Inactive
// paths and mode table order do not change it. No active path, over 64 paths or over 256 modes:
// "native_stream_journal_invalid".
std::string canonicalTopologyText(const NativeCcdData& snapshot);

}  // namespace host
