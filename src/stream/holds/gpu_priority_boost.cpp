#include "stream/holds/gpu_priority_boost.h"

namespace host {

std::uint32_t GpuPriorityBoost::statusBits(bool callerFlag) const {
    if (!enabled) return 0;
    std::uint32_t bits = static_cast<std::uint32_t>(targetClass) & 0xFu;
    bits |= (appliedClass ? static_cast<std::uint32_t>(*appliedClass) & 0xFu : 0xFu) << 4;
    if (hardwareScheduling.known) bits |= 1u << 8;
    if (hardwareScheduling.known && hardwareScheduling.enabled) bits |= 1u << 9;
    if (privilegeEnabled) bits |= 1u << 10;
    if (callerFlag) bits |= 1u << 11;
    if (originalClass && *originalClass >= targetClass) bits |= 1u << 12;
    return bits;
}

}  // namespace host
