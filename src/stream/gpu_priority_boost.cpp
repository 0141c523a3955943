#include "stream/gpu_priority_boost.h"

namespace host {

std::uint32_t GpuPriorityBoost::statusBits(bool callerFlag) const {
    if (!active) return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(targetClass) & 0xFu;
    bits |= (previousClass ? static_cast<std::uint32_t>(*previousClass) & 0xFu : 0xFu) << 4;
    if (queryDone) bits |= 1u << 8;
    if (queryDone && queryResult == 1) bits |= 1u << 9;
    if (hookReported) bits |= 1u << 10;
    if (callerFlag) bits |= 1u << 11;
    if (currentClass && *currentClass >= targetClass) bits |= 1u << 12;
    return bits;
}

}  // namespace host
