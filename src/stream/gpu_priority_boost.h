// The GPU scheduling priority boost that a stream's capture thread holds while it streams, as
// far as the stream's reports read it: what the boost found and did, folded into one status
// word that the worker reports once per stream.
#pragma once

#include <cstdint>
#include <optional>

namespace host {

struct GpuPriorityBoost {
    // The boost took effect (an adapter was given).
    bool active = false;
    // The privilege the boost needs was reported as enabled.
    bool hookReported = false;
    // The hardware scheduling query: whether it answered, and its answer (1 = enabled).
    bool queryDone = false;
    std::uint32_t queryResult = 0;
    // The process's scheduling priority class now, and the class in effect before the boost.
    std::optional<std::int32_t> currentClass;
    std::optional<std::int32_t> previousClass;
    // The class the boost asks for (4 high, 5 realtime).
    std::int32_t targetClass = 4;

    // 0 when not active. Otherwise, bit 0 lowest: bits 0-3 the target class, bits 4-7 the
    // previous class (15 when none was recorded), bit 8 query done, bit 9 query done with the
    // answer 1, bit 10 hookReported, bit 11 callerFlag, bit 12 the current class is known and
    // at least the target. Classes keep their low four bits.
    std::uint32_t statusBits(bool callerFlag) const;
};

}  // namespace host
