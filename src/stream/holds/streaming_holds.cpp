#include "stream/holds/streaming_holds.h"

#include "foundation/diagnostics/sampling.h"

#include <limits>
#include <mutex>
#include <system_error>

namespace host {
namespace {

struct ProcessBoostRecord {
    std::mutex mutex;
    std::int32_t holders = 0;
    std::uint32_t savedClass = 0;
    bool classRaised = false;
    bool throttlingOff = false;
};

ProcessBoostRecord& processBoost() {
    static ProcessBoostRecord record;
    return record;
}

}  // namespace

ExecutionStateHold::ExecutionStateHold(ExecutionStateSetter setter) : setter_(std::move(setter)) {
    if (setter_) previous_ = setter_(kStreamingExecutionState);
}

ExecutionStateHold::~ExecutionStateHold() {
    if (setter_ && previous_ != 0) setter_(previous_);
}

ProcessPriorityBoost::ProcessPriorityBoost(ProcessPriorityAccess access) : access_(std::move(access)) {
    ProcessBoostRecord& r = processBoost();
    std::lock_guard lock(r.mutex);
    if (r.holders == std::numeric_limits<std::int32_t>::max()) {
        throw std::system_error(std::make_error_code(std::errc::value_too_large));
    }
    if (r.holders++ != 0) return;
    r.savedClass = access_.getClass ? access_.getClass() : 0;
    r.classRaised = false;
    if (r.savedClass == kNormalPriorityClass || r.savedClass == kIdlePriorityClass ||
        r.savedClass == kBelowNormalPriorityClass) {
        r.classRaised = access_.setClass && access_.setClass(kAboveNormalPriorityClass);
    }
    r.throttlingOff = access_.setThrottling && access_.setThrottling(true);
}

ProcessPriorityBoost::~ProcessPriorityBoost() {
    ProcessBoostRecord& r = processBoost();
    std::lock_guard lock(r.mutex);
    if (--r.holders != 0) return;
    if (r.classRaised && access_.getClass && access_.getClass() == kAboveNormalPriorityClass && access_.setClass) {
        access_.setClass(r.savedClass);
    }
    if (r.throttlingOff && access_.setThrottling) access_.setThrottling(false);
    r.classRaised = false;
    r.throttlingOff = false;
}

GpuPriorityHold::GpuPriorityHold(std::optional<std::uint64_t> adapterLuid, const GpuPriorityAccess& access)
    : getClass_(access.getPriorityClass), setClass_(access.setPriorityClass) {
    if (!adapterLuid) return;
    record_.enabled = true;
    try {
        if (access.hardwareScheduling) {
            if (const std::optional<bool> on = access.hardwareScheduling(*adapterLuid)) record_.hardwareScheduling = {*on, true};
        }
        if (access.enablePrivilege) record_.privilegeEnabled = access.enablePrivilege();
        if (getClass_) record_.originalClass = getClass_();
        record_.targetClass = record_.hardwareScheduling.known && !record_.hardwareScheduling.enabled ? 5 : 4;
        if (!record_.originalClass || *record_.originalClass < record_.targetClass) {
            if (setClass_ && setClass_(record_.targetClass)) {
                record_.appliedClass = record_.targetClass;
            } else if (record_.targetClass == 5 && setClass_ && setClass_(4)) {
                record_.appliedClass = 4;
            }
        }
    } catch (...) {
        record_.appliedClass.reset();
    }
}

GpuPriorityHold::~GpuPriorityHold() {
    try {
        if (record_.appliedClass && record_.originalClass && getClass_) {
            const std::optional<int> current = getClass_();
            if (current && *current == *record_.appliedClass && setClass_) setClass_(*record_.originalClass);
        }
    } catch (...) {
    }
}

std::unique_ptr<GpuPriorityHold> makePlatformGpuPriorityHold(std::optional<std::uint64_t> adapterLuid) {
    return std::make_unique<GpuPriorityHold>(adapterLuid, platformGpuPriorityAccess());
}

}  // namespace host
