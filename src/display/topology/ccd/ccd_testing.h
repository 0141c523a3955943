// Small topologies for the topology engine's tests: active paths with their source and target
// modes (60 Hz, progressive, 32-bit colour, plain indexes) and inactive candidate paths.
#pragma once

#include <cstdint>
#include <string>

#include "display/topology/ccd/ccd_records.h"

namespace host::testing {

inline constexpr DisplayConfigLuid kForeignAdapter{0x1000, 0};
inline constexpr DisplayConfigLuid kVirtualAdapter{0x2000, 0};

struct CcdBuilder {
    NativeCcdData data;
    // An active path with its two modes appended (source mode first).
    CcdBuilder& active(DisplayConfigLuid adapter, std::uint32_t source, std::uint32_t target, std::int32_t x,
                       std::int32_t y, std::uint32_t width, std::uint32_t height);
    // An inactive path without modes.
    CcdBuilder& inactive(DisplayConfigLuid adapter, std::uint32_t source, std::uint32_t target);
    // A foreign monitor on its own adapter (LowPart 0x1000 + n).
    CcdBuilder& foreign(std::uint32_t n, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height);
    // Both sources of the virtual adapter as candidates for owned targets 0 and 1.
    CcdBuilder& virtualCandidates(std::uint32_t targets = 2);
};

// Target n of the virtual adapter.
NativeDisplayTarget ownedTarget(std::uint32_t n, std::uint32_t width, std::uint32_t height);

}  // namespace host::testing
