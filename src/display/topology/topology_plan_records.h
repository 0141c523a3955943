// The value records the planner, the plan builder, the baseline check and the apply pass
// between them: one owned output's place, the validated display baseline and the plan that
// SetDisplayConfig receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/topology/ccd/ccd_records.h"

namespace host {

inline constexpr std::int32_t kNotPlaced = 2147483647;

struct NativeOutputPlacement {
    std::string id;  // "0" or "1"
    std::int32_t x = kNotPlaced;  // (kNotPlaced, kNotPlaced): the plan builder chooses
    std::int32_t y = kNotPlaced;
    bool primary = false;
    friend bool operator==(const NativeOutputPlacement&, const NativeOutputPlacement&) = default;
};

struct NativeTopologyBaseline {
    NativeCcdData ccd;  // compact active topology, at most 64 paths and 256 modes
    std::vector<NativeDisplayTarget> targets;  // 1 or 2, "0" first
    std::vector<NativeOutputPlacement> layout;  // one per target, in target order
    std::string replacedMonitor;  // "0" or "1", one of targets
};

struct NativeTopologyPlan {
    std::vector<DisplayConfigPath> paths;  // every one active, at most 64
    std::vector<DisplayConfigMode> modes;  // at most 256
    std::vector<NativeDisplayTarget> targets;
    std::vector<NativeOutputPlacement> layout;  // one per target, in target order
};

}  // namespace host
