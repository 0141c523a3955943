// Display manager v2's direct changes of the driver's outputs: no record stays open, so a change
// is either in force and recorded as stable or recovery is required.
#include <mutex>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native_display_service.h"

namespace host {

using zorvane::vdisplay::OutputSpec;

std::optional<std::string> NativeDisplayService::settleOutputsLocked(const std::vector<OutputSpec>& next) {
    if (next != targets_) {
        bool changed = false;
        if (!applyOutputsLocked(next, changed)) {
            const auto snapshot = controller_->snapshot();
            if (!snapshot.started || snapshot.faulted) {
                failureReason_ = "runtime_recovery_required";
                recoveryRequired_ = true;
                recordRuntimePhaseLocked("recovery");
                publishStateLocked(false, true);
                return std::nullopt;
            }
            // The driver kept its outputs: those are what is in force.
            const std::vector<RuntimeOutput> outputs = runtimeOutputsLocked();
            recordRuntimePhaseLocked("stable", outputs, generation_);
            outputs_ = outputs;
            publishStateLocked(true, false);
            return std::nullopt;
        }
    }
    const std::vector<RuntimeOutput> outputs = runtimeOutputsLocked();
    outputs_ = outputs;
    baselineSha256_.clear();
    baseline_.reset();
    if (!recordRuntimePhaseLocked("stable", outputs, generation_) || !publishStateLocked(true, false))
        return std::nullopt;
    return stateJsonLocked(true, false);
}

bool NativeDisplayService::directChangeAllowedLocked() {
    return displayV2_ && !pendingResize_ && !pendingCount_ && controller_ && bound_;
}

std::optional<std::string> NativeDisplayService::setOutputCount(std::uint32_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!directChangeAllowedLocked() || targets_.empty() || (count != 1 && count != 2) || monitorIds_[0] == 0 ||
            monitorIds_[1] == 0 || monitorIds_[0] == monitorIds_[1] || targets_.front().outputId != monitorIds_[0])
            return std::nullopt;
        const auto snapshot = controller_->snapshot();
        if (!snapshot.started || snapshot.faulted) return std::nullopt;
        std::vector<OutputSpec> next = targets_;
        if (count == 1) {
            next.resize(1);
        } else if (next.size() == 1) {
            next.push_back({monitorIds_[1], next.front().width, next.front().height});
        }
        return settleOutputsLocked(next);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> NativeDisplayService::resizeOutputs(const std::vector<OutputSizeRequest>& requests) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!directChangeAllowedLocked() || requests.empty() || requests.size() > 2) return std::nullopt;
        std::vector<OutputSpec> next = targets_;
        bool named[2] = {false, false};
        for (const OutputSizeRequest& request : requests) {
            const std::size_t index = request.id == "0" ? 0 : request.id == "1" ? 1 : 2;
            if (index >= next.size() || named[index]) return std::nullopt;
            named[index] = true;
            if (!validDisplaySize(request.width, request.height) || request.width > 7680 || request.height < 200 ||
                request.height > 4320 || std::uint64_t{request.width} * request.height > 33177600)
                return std::nullopt;
            next[index].width = request.width;
            next[index].height = request.height;
        }
        const auto snapshot = controller_->snapshot();
        if (!snapshot.started || snapshot.faulted) return std::nullopt;
        return settleOutputsLocked(next);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> NativeDisplayService::resizeOutput(const std::string& id, std::uint32_t width,
                                                              std::uint32_t height) {
    return resizeOutputs({OutputSizeRequest{id, width, height}});
}

}  // namespace host
