// The native display service's direct output changes for display manager "v2": the worker's
// display v2 requests set the number of owned monitors or their sizes outright. A change is
// either in force and recorded stable, or the runtime is marked for recovery; nothing stays open.
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_service.h"

namespace host {
namespace {

using zorvane::vdisplay::OutputSpec;

bool directSizeAllowed(std::uint32_t width, std::uint32_t height) {
    return validDisplaySize(width, height) && width >= 320 && width <= 7680 && height >= 200 && height <= 4320 &&
           std::uint64_t{width} * height <= 33177600;
}

}  // namespace

std::optional<std::string> NativeDisplayService::settleDirectOutputsLocked(const std::vector<OutputSpec>& next) {
    if (next != targets_) {
        bool changed = false;
        if (!applyOutputsLocked(next, changed)) {
            const auto after = controller_->snapshot();
            if (!after.started || after.faulted) {
                failureReason_ = "runtime_recovery_required";
                recoveryRequired_ = true;
                recordRuntimePhaseLocked("recovery", runtimeOutputsLocked(), generation_);
                publishStateLocked(false, true);
            } else {
                // The driver kept what it had: those outputs are the ones in force.
                outputs_ = runtimeOutputsLocked();
                recordRuntimePhaseLocked("stable", outputs_, generation_);
                publishStateLocked(true, false);
            }
            return std::nullopt;
        }
    }
    outputs_ = runtimeOutputsLocked();
    baselineSha256_.clear();
    baseline_.reset();
    if (!recordRuntimePhaseLocked("stable", outputs_, generation_) || !publishStateLocked(true, false))
        return std::nullopt;
    return stateJsonLocked(true, false);
}

bool NativeDisplayService::directChangeAllowedLocked() const {
    return displayV2_ && !pendingResize_ && !pendingCount_ && controller_ && bound_ && !targets_.empty();
}

std::optional<std::string> NativeDisplayService::setOutputCount(std::uint32_t count) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!directChangeAllowedLocked() || (count != 1 && count != 2) || monitorIds_[0] == 0 || monitorIds_[1] == 0 ||
            monitorIds_[0] == monitorIds_[1] || targets_.front().outputId != monitorIds_[0])
            return std::nullopt;
        const auto snapshot = controller_->snapshot();
        if (!snapshot.started || snapshot.faulted) return std::nullopt;
        std::vector<OutputSpec> next = targets_;
        if (count == 1) {
            next.resize(1);
        } else if (next.size() == 1) {
            next.push_back({monitorIds_[1], next.front().width, next.front().height});
        }
        return settleDirectOutputsLocked(next);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> NativeDisplayService::resizeOutputs(std::span<const DirectOutputSize> requests) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!directChangeAllowedLocked() || requests.empty() || requests.size() > 2) return std::nullopt;
        std::vector<OutputSpec> next = targets_;
        bool named[2] = {false, false};
        for (const DirectOutputSize& r : requests) {
            const std::size_t index = r.id == "0" ? 0 : r.id == "1" ? 1 : 2;
            if (index >= next.size() || named[index] || !directSizeAllowed(r.width, r.height)) return std::nullopt;
            named[index] = true;
            next[index].width = r.width;
            next[index].height = r.height;
        }
        const auto snapshot = controller_->snapshot();
        if (!snapshot.started || snapshot.faulted) return std::nullopt;
        return settleDirectOutputsLocked(next);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> NativeDisplayService::resizeOutput(const std::string& id, std::uint32_t width,
                                                              std::uint32_t height) {
    const DirectOutputSize request{id, width, height};
    return resizeOutputs(std::span(&request, 1));
}

}  // namespace host
