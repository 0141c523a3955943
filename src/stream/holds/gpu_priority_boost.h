// The GPU scheduling priority boost that a stream's capture thread holds while it streams, as
// far as the stream's reports read it: what the boost found and did, folded into one status
// word that the worker reports once per stream. Raising and restoring the class belong to the
// capture side; this is the record they leave.
#pragma once

#include <cstdint>
#include <optional>

namespace host {

struct GpuPriorityBoost {
    struct HardwareScheduling {
        bool enabled = false;
        bool known = false;
    };

    // An adapter was given, so the boost was attempted.
    bool enabled = false;
    HardwareScheduling hardwareScheduling;
    bool privilegeEnabled = false;
    // The process's class before the boost, and the class the boost set (none when it failed).
    std::optional<std::int32_t> originalClass;
    std::optional<std::int32_t> appliedClass;
    // The class the boost asks for (4 high, 5 realtime).
    std::int32_t targetClass = 4;

    // 0 when not enabled. Otherwise, bit 0 lowest: bits 0-3 the target class, bits 4-7 the
    // applied class (15 when none), bit 8 hardware scheduling known, bit 9 known and enabled,
    // bit 10 privilegeEnabled, bit 11 callerFlag, bit 12 the original class is known and at
    // least the target. Classes keep their low four bits.
    std::uint32_t statusBits(bool callerFlag) const;
};

}  // namespace host
