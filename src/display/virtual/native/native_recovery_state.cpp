// The native display service's side of stream-profile recovery: what recovery reads of the
// service, and the state a retired profile leaves it in.
#include "display/virtual/native/native_display_service.h"

namespace host {

NativeDisplayService::RecoveryView NativeDisplayService::recoveryViewLocked() const {
    RecoveryView view;
    view.controllerActive = controller_ != nullptr;
    view.changePending = pendingResize_.has_value() || pendingCount_.has_value();
    view.reservation = reservationKey_;
    view.authority = expiredConsole_;
    view.bound = bound_;
    view.deviceInstanceId = deviceInstanceId_;
    view.generation = generation_;
    view.recoveryPending = recoveryPending_;
    view.recoveryRequired = recoveryRequired_;
    view.runtime = runtimeRecord_;
    return view;
}

std::optional<NativeDisplayRuntimeRecord> NativeDisplayService::rebindRuntimeJournalLocked(
    const std::string& deviceInstanceId) {
    runtimeJournal_ = NativeRuntimeJournal(access_.runtimeFile);
    return runtimeJournal_.bindDevice(deviceInstanceId);
}

bool NativeDisplayService::adoptRetiredRuntimeLocked(const std::string& deviceInstanceId,
                                                     const NativeDisplayRuntimeRecord& runtime, const std::string& stream) {
    deviceInstanceId_ = deviceInstanceId;
    bound_ = true;
    runtimeRecord_ = runtime;
    generation_ = runtime.generation;
    outputs_.clear();
    for (const auto& output : runtime.outputs) outputs_.push_back({output.id, output.width, output.height});
    baselineSha256_.clear();
    baseline_.reset();
    recoveryPending_ = false;
    recoveryUrgent_ = false;
    recoveryRequired_ = false;
    activation_.reset();
    activationGeneration_ = 0;
    failureReason_.clear();
    reservationKey_ = stream;
    return publishStateLocked(false, false);
}

void NativeDisplayService::resetToUnboundLocked() {
    runtimeJournal_ = NativeRuntimeJournal(access_.runtimeFile);
    if (access_.baselineFile) baselineJournal_.emplace(*access_.baselineFile);
    bound_ = false;
    runtimeRecord_.reset();
    outputs_.clear();
    generation_ = 0;
    deviceInstanceId_.clear();
    baselineSha256_.clear();
    baseline_.reset();
    recoveryPending_ = recoveryUrgent_ = recoveryRequired_ = false;
    activation_.reset();
    activationGeneration_ = 0;
    failureReason_.clear();
    reservationKey_.clear();
    expiredConsole_ = ExpiredConsoleAuthority{};
    nextRetryTick_ = 0;
    retryDelayMs_ = 1000;
    targets_.clear();
    monitorIds_ = {};
    pendingCount_.reset();
    pendingResize_.reset();
    dropDriverLocked();
}

}  // namespace host
