// The topology engine's snapshot of both display configuration tables, the owned virtual
// monitors' targets, the issue record of a bad mode reference and the engine's two error types.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/platform/display_config.h"

namespace host {

// One topology snapshot: paths in Windows's (or an operation's) order and the modes they index.
// Nothing is validated on construction. Equal when both tables are equal byte for byte.
struct NativeCcdData {
    std::vector<DisplayConfigPath> paths;
    std::vector<DisplayConfigMode> modes;

    // Every source mode of the (all active) paths moved once by dx, dy within the signed 32-bit
    // desktop. Throws "native_stream_profile_bounds", "native_stream_profile_invalid" or
    // "native_topology_mode_invalid" (stream_profile_layout.cpp).
    static NativeCcdData shiftedCopy(const NativeCcdData& source, std::int64_t dx, std::int64_t dy);
};
bool operator==(const NativeCcdData& a, const NativeCcdData& b);

// One owned virtual monitor as the native display lease names it.
struct NativeDisplayTarget {
    std::string id;  // "0" or "1"
    std::uint32_t adapterLow = 0;
    std::int32_t adapterHigh = 0;
    std::uint32_t target = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const NativeDisplayTarget&, const NativeDisplayTarget&) = default;
};

// A bad mode reference of an activation snapshot (codes: topology_verification.h).
struct NativeCcdIssue {
    std::uint32_t stage = 0;
    std::uint32_t index = 0;
    std::uint32_t expected = 0;
    std::uint32_t observed = 0;
    std::uint32_t issue = 0;
    friend bool operator==(const NativeCcdIssue&, const NativeCcdIssue&) = default;
};

// A Windows call of a query failed; the text is always "native_topology_query_failed".
class NativeTopologyWindowsError : public std::runtime_error {
public:
    explicit NativeTopologyWindowsError(std::uint32_t code)
        : std::runtime_error("native_topology_query_failed"), code(code) {}
    std::uint32_t code;
};

// A bad mode reference that an activation check found, with where and what.
class NativeActivationCcdError : public std::runtime_error {
public:
    NativeActivationCcdError(const std::string& reason, const NativeCcdIssue& issue)
        : std::runtime_error(reason), issue(issue) {}
    NativeCcdIssue issue;
};

}  // namespace host
