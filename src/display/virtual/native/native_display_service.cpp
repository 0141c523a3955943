#include "display/virtual/native/native_display_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "display/journals/journal_values.h"
#include "display/virtual/native/native_display_state.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/files/data_dir.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"

namespace host {

namespace {

using zorvane::vdisplay::Controller;
using zorvane::vdisplay::OutputSpec;

constexpr std::uint32_t kRetryDelayLimitMs = 30000;
constexpr std::int64_t kDepartureBudgetMs = 1500;

std::atomic<std::uint64_t> gDisplayChanges{0};

const char* boolText(bool value) { return value ? "true" : "false"; }

bool configUsable(const Json& config) {
    const Json& enabled = jsonMember(&config, "enabled");
    const Json& provider = jsonMember(&config, "provider");
    const Json& id = jsonMember(&config, "deviceInstanceId");
    return config.isObject() && enabled.isBool() && std::get<bool>(enabled) && provider.isString() &&
           std::get<std::string>(provider) == kNativeDisplayProvider && id.isString() &&
           isRootDisplayInstanceId(std::get<std::string>(id));
}

}  // namespace

bool replaceStateFile(const std::u16string& path, const std::string& text, bool flush) {
    return replaceStateFile(path, text, flush, platformJournalFileSystem());
}

bool replaceStateFile(const std::u16string& path, const std::string& text, bool flush, const JournalFileSystem& files) {
    try {
        if (!isTrustedSystemPath(hostDataDirectory())) return false;
        std::uint32_t attributes = 0;
        const std::uint32_t status = files.attributes(path, attributes);
        if (status == 0 && !isTrustedSystemPath(std::filesystem::path(path))) return false;
        if (status != 0 && status != kJournalErrorFileNotFound) return false;
        const std::u16string temp = path + files.tempSuffix();
        const std::intptr_t handle = files.createNew(temp);
        if (handle == -1) return false;
        bool ok = files.writeAll(handle, text) && (!flush || files.flush(handle));
        files.close(handle);
        for (int attempt = 0; ok && attempt < 41; ++attempt) {
            if (files.move(temp, path, true)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        files.remove(temp);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::uint64_t displayChangeCount() { return gDisplayChanges.load(); }

std::string stripStateTick(const std::string& text) {
    const std::size_t at = text.find(",\"tick\":");
    if (at == std::string::npos) return text;
    const std::size_t next = text.find(',', at + 1);
    return text.substr(0, at) + (next == std::string::npos ? std::string() : text.substr(next));
}

NativeDisplayService::NativeDisplayService() : NativeDisplayService(platformNativeDisplayServiceAccess()) {}

NativeDisplayService::NativeDisplayService(NativeDisplayServiceAccess access)
    : access_(std::move(access)), runtimeJournal_(access_.runtimeFile) {
    if (access_.baselineFile) baselineJournal_.emplace(*access_.baselineFile);
}

NativeDisplayService::~NativeDisplayService() {
    try {
        stop();
    } catch (...) {
    }
}

bool NativeDisplayService::reservationHeld() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reservationHeldLocked();
}

bool NativeDisplayService::displayHeld() {
    std::lock_guard<std::mutex> guard(mutex_);
    return reservationHeldLocked() || profileHeldLocked();
}

bool NativeDisplayService::profileHeldOrPending() {
    std::lock_guard<std::mutex> guard(mutex_);
    return profileHeldLocked() || (pendingResize_ && pendingResize_->profile) || expiredConsole_.pending;
}

bool NativeDisplayService::runtimeStableFor(const std::string& deviceInstanceId) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (deviceInstanceId.empty() || deviceInstanceId != deviceInstanceId_ || !reservationKey_.empty() ||
            profileHoldReasonLocked() != "none" || pendingResize_ || pendingCount_ || recoveryPending_ ||
            recoveryRequired_ || !controller_ || !runtimeStableLocked() || !controller_->driverLeaseCurrent())
            return false;
        const Json state = parseControlJson(stateJsonLocked(controllerStartedLocked(), false));
        const Json config = access_.readConfig();
        return jsonMember(&config, "deviceInstanceId") == Json(deviceInstanceId) &&
               nativeDisplaySnapshotMatchesConfig(config, state) &&
               jsonMember(&state, "servicePid") == Json(static_cast<double>(access_.processId)) &&
               jsonMember(&state, "leaseActive") == Json(true) && jsonMember(&state, "configurationPending") != Json(true) &&
               jsonMember(&state, "recoveryRequired") != Json(true);
    } catch (...) {
        return false;
    }
}

bool NativeDisplayService::controllerStartedLocked() { return controller_ && controller_->snapshot().started; }

bool NativeDisplayService::runtimeStableLocked() const { return runtimeRecord_ && runtimeRecord_->phase == "stable"; }

std::string NativeDisplayService::stateJsonLocked(bool leaseActive, bool recoveryRequired) {
    zorvane::vdisplay::ControllerSnapshot snapshot;
    if (controller_) snapshot = controller_->snapshot();
    const bool lease = leaseActive && controller_ && snapshot.started;
    const bool profileHeld = profileHoldReasonLocked() != "none";
    const bool recovery = recoveryRequired || snapshot.faulted || recoveryPending_ || recoveryRequired_ ||
                          (reservationKey_.empty() && profileHeld);
    const bool countControl = lease && !recovery && reservationKey_.empty() && !profileHeld && !pendingCount_ && !pendingResize_ &&
                              runtimeStableLocked() &&
                              monitorIds_[0] != 0 && monitorIds_[1] != 0 && monitorIds_[0] != monitorIds_[1];
    const bool recoveringPhase = runtimeRecord_ && (runtimeRecord_->phase == "starting" ||
                                                    runtimeRecord_->phase == "changing" ||
                                                    runtimeRecord_->phase == "recovery");
    // A recovery may use the baseline the unfinished change recorded, and its foreign monitors
    // when the scope names them all.
    const bool baselineAvailable = bound_ && recoveringPhase && runtimeRecord_->baselineSha256 == baselineSha256_ &&
                                   baseline_ && !baselineSha256_.empty();
    const bool scopeAvailable = baselineAvailable && baseline_->scope && baseline_->scope->foreignComplete();
    std::string targets = "[";
    if (lease) {
        for (const auto& output : snapshot.outputs) {
            int index = -1;
            for (int i = 0; i < 2; ++i)
                if (monitorIds_[i] == output.outputId) index = i;
            const auto spec = std::find_if(targets_.begin(), targets_.end(),
                                           [&](const OutputSpec& s) { return s.outputId == output.outputId; });
            if (index < 0 || spec == targets_.end()) throw std::runtime_error("native_display_snapshot_invalid");
            if (targets.size() > 1) targets += ",";
            targets += "{\"id\":\"" + std::to_string(index) + "\",\"width\":" + std::to_string(spec->width) +
                       ",\"height\":" + std::to_string(spec->height) + ",\"adapterLow\":" +
                       std::to_string(output.adapterLow) + ",\"adapterHigh\":" + std::to_string(output.adapterHigh) +
                       ",\"target\":" + std::to_string(output.targetId) + "}";
        }
    }
    targets += "]";
    const auto& render = renderPreference_;
    std::string text = "{\"schema\":1,\"provider\":\"";
    text += kNativeDisplayProvider;
    text += "\",\"deviceInstanceId\":" + jsonQuote(deviceInstanceId_) +
            ",\"servicePid\":" + std::to_string(access_.processId) + ",\"generation\":" + std::to_string(generation_) +
            ",\"tick\":" + std::to_string(access_.tick()) + ",\"installed\":" + boolText(transport_ != nullptr) +
            ",\"started\":" + boolText(transport_ != nullptr) + ",\"leaseActive\":" + boolText(lease) +
            ",\"countControlAvailable\":" + boolText(countControl) +
            ",\"activationVerified\":" + boolText(runtimeStableLocked() && !recovery) +
            ",\"recoveryBaselineAvailable\":" + boolText(baselineAvailable) +
            ",\"recoveryScopeAvailable\":" + boolText(scopeAvailable) + ",\"configurationPending\":" + boolText(configurationPendingLocked()) +
            ",\"recoveryRequired\":" + boolText(recovery) + ",\"targets\":" + targets +
            ",\"renderPreference\":{\"status\":" + jsonQuote(render.status) + ",\"reason\":" + jsonQuote(render.reason) +
            ",\"requestedAdapterLuid\":" + (render.adapterPresent ? jsonQuote(formatLuid(render.adapterLuid)) : "null") +
            ",\"nativeError\":" + std::to_string(render.nativeError) +
            ",\"actualRenderAdapterLuid\":null,\"warp\":null,\"actualVerified\":null}}";
    return text;
}

bool NativeDisplayService::publishStateLocked(bool leaseActive, bool recoveryRequired) {
    try {
        const std::uint64_t now = access_.tick();
        const std::string text = stateJsonLocked(leaseActive, recoveryRequired);
        const std::string stripped = stripStateTick(text);
        const bool same = published_ && stripped == lastPublishedText_;
        if (same && lastPublishTick_ <= now && now < lastPublishTick_ + 1900) return true;
        published_ = false;
        if (!access_.writeState || !access_.writeState(text, !same)) return false;
        lastPublishedText_ = stripped;
        lastPublishTick_ = now;
        published_ = true;
        if (!same) gDisplayChanges.fetch_add(1);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool NativeDisplayService::bindConfiguredDeviceLocked(const Json& config) {
    const Json& idMember = jsonMember(&config, "deviceInstanceId");
    const std::string id = idMember.isString() ? std::get<std::string>(idMember) : std::string();
    if (bound_) return id == deviceInstanceId_;
    if (access_.ensureDirectories) access_.ensureDirectories();
    const Json& monitorsMember = jsonMember(&config, "monitors");
    const double monitors = monitorsMember.isNumber() ? std::get<double>(monitorsMember) : 1;
    if (monitors != 1 && monitors != 2) throw std::runtime_error("native_display_count_invalid");
    runtimeRecord_ = runtimeJournal_.bindDevice(id);
    deviceInstanceId_ = id;
    outputs_.clear();
    if (runtimeRecord_) {
        generation_ = runtimeRecord_->generation;
        for (const auto& output : runtimeRecord_->outputs) outputs_.push_back({output.id, output.width, output.height});
        baselineSha256_ = runtimeRecord_->baselineSha256;
        const std::string& phase = runtimeRecord_->phase;
        recoveryRequired_ = phase == "starting" || phase == "changing" || phase == "recovery";
        if (!baselineSha256_.empty()) {
            bool matches = false;
            try {
                matches = baselineBindingMatchesLocked();
            } catch (...) {
                if (!displayV2_) throw;
            }
            if (!matches) {
                if (!displayV2_) throw std::runtime_error("native_baseline_binding_invalid");
                baselineSha256_.clear();
                baseline_.reset();
            }
        }
    } else {
        outputs_.push_back({"0", 1920, 1080});
        if (monitors == 2) outputs_.push_back({"1", 1920, 1080});
    }
    bound_ = true;
    return true;
}

bool NativeDisplayService::baselineBindingMatchesLocked() {
    baseline_.reset();
    if (!baselineJournal_) throw std::runtime_error("native_baseline_missing");
    baselineJournal_->bindDevice(deviceInstanceId_);
    if (!baselineJournal_->storedText() || !baselineJournal_->stored()) throw std::runtime_error("native_baseline_missing");
    baseline_ = *baselineJournal_->stored();
    const std::vector<NativeDisplayTarget>& targets = baseline_->topology.targets;
    const bool sameOutputs =
        targets.size() == outputs_.size() &&
        std::equal(targets.begin(), targets.end(), outputs_.begin(), [](const NativeDisplayTarget& t, const RuntimeOutput& o) {
            return t.id == o.id && t.width == o.width && t.height == o.height;
        });
    return sha256Hex(*baselineJournal_->storedText()) == baselineSha256_ && generation_ >= baseline_->generation &&
           sameOutputs;
}

bool NativeDisplayService::recordRuntimePhaseLocked(const std::string& phase) {
    return recordRuntimePhaseLocked(phase, outputs_, generation_);
}

bool NativeDisplayService::recordRuntimePhaseLocked(const std::string& phase, const std::vector<RuntimeOutput>& outputs,
                                                    std::uint32_t generation) {
    if (!bound_) return false;
    try {
        NativeDisplayRuntimeRecord record;
        record.deviceInstanceId = deviceInstanceId_;
        record.phase = phase;
        record.generation = generation;
        for (const auto& output : outputs) record.outputs.push_back({output.id, output.width, output.height});
        if (phase != "stable" && phase != "stopped") record.baselineSha256 = baselineSha256_;
        if (!runtimeJournal_.write(record)) return false;
        runtimeRecord_ = record;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void NativeDisplayService::dropDriverLocked() {
    zorvane::vdisplay::resetController(controller_);
    client_.reset();
    transport_.reset();
}

void NativeDisplayService::failLocked(const std::string& reason) {
    failureReason_ = reason;
    recoveryRequired_ = true;
    if (bound_) recordRuntimePhaseLocked("recovery");
    publishStateLocked(false, true);
}

void NativeDisplayService::startControllerLocked(const Json& config) {
    if (!bindConfiguredDeviceLocked(config)) {
        if (failureReason_.empty()) failureReason_ = "runtime_recovery_required";
        publishStateLocked(false, true);
        return;
    }
    bool retry = false;
    if (recoveryRequired_ || recoveryPending_) {
        if (failureReason_.empty()) failureReason_ = "runtime_recovery_required";
        const std::uint64_t now = access_.tick();
        if (now < nextRetryTick_) {
            publishStateLocked(false, true);
            return;
        }
        nextRetryTick_ = now + retryDelayMs_;
        retryDelayMs_ = std::min(retryDelayMs_ * 2, kRetryDelayLimitMs);
        retry = true;
    }
    // Once one call to the driver has timed out, nothing of this opening waits on it again: a
    // release the hung driver would not answer is left to the lease's own expiry, and the
    // runtime record keeps what was in force for the next start.
    auto transport = virtual_display::driver::unansweredLatchTransport(
        access_.openTransport ? access_.openTransport(deviceInstanceId_) : nullptr);
    if (!transport) {
        failureReason_ = "transport_open_failed";
        publishStateLocked(false, true);
        return;
    }
    NativeDisplayOwnerRecord owner = access_.loadOwner();
    monitorIds_ = {owner.ownerInstance(0), owner.ownerInstance(1)};
    const std::uint64_t ownerLease = owner.ownerLease();
    virtual_display::driver::OwnerCapability capability{};
    std::copy(owner.bytes.begin() + 32, owner.bytes.end(), capability.begin());
    owner.clear();
    client_.reset();
    transport_ = std::move(transport);
    client_ = virtual_display::driver::makeControlClient(transport_.get());
    if (retry) {
        const auto lease = client_->queryLease(ownerLease);
        if (ownerLease < zorvane::vdisplay::kLowestOwnerLease || !lease.ok() || lease.leaseId != ownerLease ||
            lease.leaseState != 0 || lease.outputCount != 0 || lease.departingCount != 0) {
            capability.fill(0);
            client_.reset();
            transport_.reset();
            publishStateLocked(false, true);
            return;
        }
    }
    if (!renderPreferenceRecorded_) {
        renderPreferenceRecorded_ = true;
        renderPreference_ = virtual_display::driver::requestRenderAdapterPreference(*client_, access_.renderAdapter);
    }
    auto controller = std::make_unique<Controller>(client_.get(), ownerLease, capability, kDepartureBudgetMs);
    std::vector<OutputSpec> specs;
    for (std::size_t i = 0; i < outputs_.size() && i < 2; ++i)
        specs.push_back({monitorIds_[i], outputs_[i].width, outputs_[i].height});
    if (generation_ == 0xFFFFFFFFu) {
        capability.fill(0);
        throw std::runtime_error("native_display_generation_exhausted");
    }
    ++generation_;
    if (!recordRuntimePhaseLocked("starting")) {
        --generation_;
        capability.fill(0);
        recoveryRequired_ = true;
        publishStateLocked(false, true);
        zorvane::vdisplay::resetController(controller);
        return;
    }
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(controller->lock());
        started = controller->start(ownerLease, capability, specs);
        if (started) controller->setStartedLocked(specs);
    }
    capability.fill(0);
    if (!started) {
        zorvane::vdisplay::resetController(controller);
        dropDriverLocked();
        failLocked("controller_start_failed");
        return;
    }
    targets_ = specs;
    zorvane::vdisplay::resetController(controller_, std::move(controller));
    recoveryPending_ = recoveryUrgent_ = recoveryRequired_ = false;
}

void NativeDisplayService::maintenanceTick() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        const Json config = access_.readConfig();
        if (!configUsable(config)) return;
        const std::string holder = reservationKey_.empty() ? profileHoldReasonLocked() : "reservation";
        if (holder != "none") {
            if (controller_) {
                if (controller_->heartbeat()) {
                    if (failureReason_.empty())
                        failureReason_ = recoveryRequired_ || recoveryPending_ ? "runtime_recovery_required"
                                         : reservationKey_.empty()           ? "native_stream_profile_recovery_required"
                                                                             : "";
                } else {
                    failureReason_ = "heartbeat_failed";
                    recoveryRequired_ = true;
                    recordRuntimePhaseLocked("recovery");
                }
                publishStateLocked(controller_->snapshot().started, recoveryRequired_);
            } else {
                failureReason_ = "native_stream_profile_recovery_required";
                publishStateLocked(false, true);
            }
            return;
        }
        // A change the worker never finished within its deadline is put back.
        const std::int64_t now = steadyNow();
        if (pendingResize_ && now >= pendingResize_->deadline) rollbackPendingResizeLocked();
        if (pendingCount_ && now >= pendingCount_->deadline) rollbackPendingCountLocked();
        if (!controller_) {
            startControllerLocked(config);
            if (!controller_) return;
        }
        if (controller_->heartbeat()) {
            // A recovery whose own record was refused left the runtime record "stable": the
            // outputs in force are the ones it names, and the recovery resumes from them as a
            // restart from that record would.
            if (displayV2_ || runtimeStableLocked()) {
                adoptCurrentOutputsLocked();
            } else {
                recordOwedRecoveryLocked();
                restoreRecordedOutputsLocked();
            }
            resumeAfterRecoveryLocked(config);
            if (recoveryPending_ || recoveryRequired_) {
                if (failureReason_.empty()) failureReason_ = "runtime_recovery_required";
            } else {
                failureReason_.clear();
            }
            publishStateLocked(true, false);
            if (access_.markVirtualDisplayMilestone) access_.markVirtualDisplayMilestone();
        } else {
            failureReason_ = "heartbeat_failed";
            recoveryRequired_ = true;
            recordRuntimePhaseLocked("recovery");
            // The driver lost the lease: there is nothing left to roll the prepared resize back on.
            pendingResize_.reset();
            controller_->stop();
            publishStateLocked(false, true);
            dropDriverLocked();
        }
    } catch (const std::exception&) {
        failLocked("internal_failure");
    } catch (...) {
    }
}

void NativeDisplayService::adoptCurrentOutputsLocked() {
    if (!recoveryRequired_ || pendingCount_ || pendingResize_ || !controller_ || !controller_->driverLeaseCurrent())
        return;
    const zorvane::vdisplay::ControllerSnapshot snapshot = controller_->snapshot();
    if (!snapshot.started || snapshot.faulted) return;
    outputs_ = runtimeOutputsLocked();
    baselineSha256_.clear();
    baseline_.reset();
    recoveryPending_ = recoveryUrgent_ = true;
    recoveryRequired_ = false;
    nextRetryTick_ = 0;
    if (!recordRuntimePhaseLocked("recovery")) recoveryRequired_ = true;
}

void NativeDisplayService::recordOwedRecoveryLocked() {
    if (!recoveryRequired_ || pendingCount_ || pendingResize_ || !runtimeRecord_) return;
    if (runtimeRecord_->phase != "starting" && runtimeRecord_->phase != "changing") return;
    recordRuntimePhaseLocked("recovery");
}

bool NativeDisplayService::recordedOutputsLocked() const {
    if (!bound_ || !runtimeRecord_ || runtimeRecord_->phase != "recovery" ||
        runtimeRecord_->baselineSha256 != baselineSha256_ || outputs_.empty() || outputs_.size() > 2)
        return false;
    if (baselineSha256_.empty()) {
        // No change was left open: the outputs the record names are the ones a restart brings up.
        const std::vector<NativeRuntimeOutput>& recorded = runtimeRecord_->outputs;
        return std::equal(recorded.begin(), recorded.end(), outputs_.begin(), outputs_.end(),
                          [](const NativeRuntimeOutput& r, const RuntimeOutput& o) {
                              return r.id == o.id && r.width == o.width && r.height == o.height;
                          });
    }
    if (!baseline_) return false;
    const std::vector<NativeDisplayTarget>& targets = baseline_->topology.targets;
    return std::equal(targets.begin(), targets.end(), outputs_.begin(), outputs_.end(),
                      [](const NativeDisplayTarget& t, const RuntimeOutput& o) {
                          return t.id == o.id && t.width == o.width && t.height == o.height;
                      });
}

void NativeDisplayService::scheduleRecoveryLocked() {
    nextRetryTick_ = std::max(nextRetryTick_, access_.tick() + retryDelayMs_);
}

void NativeDisplayService::restoreRecordedOutputsLocked() {
    if (!recoveryRequired_ || pendingCount_ || pendingResize_ || !controller_ || !recordedOutputsLocked()) return;
    const std::uint64_t now = access_.tick();
    if (now < nextRetryTick_) return;
    const zorvane::vdisplay::ControllerSnapshot snapshot = controller_->snapshot();
    if (!snapshot.started || snapshot.faulted || !controller_->driverLeaseCurrent()) return;
    std::vector<OutputSpec> specs;
    for (std::size_t i = 0; i < outputs_.size(); ++i)
        specs.push_back({monitorIds_[i], outputs_[i].width, outputs_[i].height});
    bool changed = false;
    if (!applyOutputsLocked(specs, changed)) {
        // Tried again on the retry schedule; a controller that lost track of the driver fails its
        // next renewal and is started afresh from the same record.
        nextRetryTick_ = now + retryDelayMs_;
        retryDelayMs_ = std::min(retryDelayMs_ * 2, kRetryDelayLimitMs);
        recordRuntimePhaseLocked("recovery");
        return;
    }
    // The recorded outputs are in force: the recovery resumes as after a restart,
    // with a new generation for the activation to show and mark stable.
    recoveryPending_ = recoveryUrgent_ = true;
    recoveryRequired_ = false;
    if (!recordRuntimePhaseLocked("recovery")) recoveryRequired_ = true;
}

void NativeDisplayService::resumeAfterRecoveryLocked(const Json& config) {
    if (!reservationKey_.empty() || profileHoldReasonLocked() != "none") return;
    if (!recoveryPending_ || !recoveryUrgent_ || recoveryRequired_ || pendingCount_ || pendingResize_ || !controller_)
        return;
    const Json& id = jsonMember(&config, "deviceInstanceId");
    if (!id.isString() || std::get<std::string>(id) != deviceInstanceId_) return;
    const auto sameOutputs = [](const std::vector<RuntimeOutput>& a, const std::vector<RuntimeOutput>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RuntimeOutput& x, const RuntimeOutput& y) {
            return x.id == y.id && x.width == y.width && x.height == y.height;
        });
    };
    if (!runtimeRecord_ || runtimeRecord_->phase != "recovery" || runtimeRecord_->generation != generation_) return;
    std::vector<RuntimeOutput> recorded;
    for (const auto& output : runtimeRecord_->outputs) recorded.push_back({output.id, output.width, output.height});
    if (!sameOutputs(recorded, outputs_) || !sameOutputs(runtimeOutputsLocked(), outputs_) ||
        generation_ == 0xFFFFFFFFu) {
        return;
    }
    const std::uint64_t now = access_.tick();
    if (now < nextRetryTick_) return;
    nextRetryTick_ = now + retryDelayMs_;
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kRetryDelayLimitMs);
    const zorvane::vdisplay::ControllerSnapshot snapshot = controller_->snapshot();
    if (!snapshot.started || snapshot.faulted || !controller_->driverLeaseCurrent()) return;
    // The next generation is a fresh state for the activation probe, which activates it again.
    if (recordRuntimePhaseLocked("starting", outputs_, generation_ + 1)) {
        ++generation_;
        recoveryPending_ = recoveryUrgent_ = false;
    } else {
        recoveryRequired_ = true;
    }
}

bool NativeDisplayService::reservationHeartbeat() noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (reservationKey_.empty() || !controllerStartedLocked() || recoveryPending_ || recoveryRequired_) return false;
        const Json state = parseControlJson(stateJsonLocked(true, false));
        if (!nativeDisplaySnapshotMatchesConfig(access_.readConfig(), state)) return false;
        if (controller_->heartbeat()) return publishStateLocked(true, false);
        failureReason_ = "heartbeat_failed";
        recoveryRequired_ = true;
        recordRuntimePhaseLocked("recovery");
        publishStateLocked(false, true);
        return false;
    } catch (...) {
        return false;
    }
}

void NativeDisplayService::stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    rollbackPendingResizeLocked();
    rollbackPendingCountLocked();
    if (!controller_) return;
    if (!recordRuntimePhaseLocked("changing")) recoveryRequired_ = true;
    const bool released = controller_->stop();
    bool clean = released && !recoveryPending_ && !recoveryRequired_ && recordRuntimePhaseLocked("stopped");
    if (!clean) {
        recoveryRequired_ = true;
        recordRuntimePhaseLocked("recovery");
    }
    publishStateLocked(false, recoveryRequired_);
    dropDriverLocked();
    targets_.clear();
}

std::string NativeDisplayService::stateJson() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stateJsonLocked(controllerStartedLocked(), false);
}

bool NativeDisplayService::markStable(std::uint32_t generation) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!reservationKey_.empty() || profileHoldReasonLocked() != "none" || !controller_ ||
            generation != generation_ || recoveryPending_ || recoveryRequired_ || pendingCount_ || pendingResize_ ||
            !controllerStartedLocked())
            return false;
        if (recordRuntimePhaseLocked("stable") && publishStateLocked(true, false)) {
            baselineSha256_.clear();
            baseline_.reset();
            nextRetryTick_ = 0;
            retryDelayMs_ = 1000;
            return true;
        }
        recoveryRequired_ = true;
        recordRuntimePhaseLocked("recovery");
        publishStateLocked(true, true);
    } catch (...) {
    }
    return false;
}

void NativeDisplayService::requestRecovery(std::uint32_t generation, bool urgent) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
        if (!controller_ || generation == 0 || generation != generation_) return;
        if (!recoveryPending_) {
            nextRetryTick_ = access_.tick() + retryDelayMs_;
            recoveryUrgent_ = urgent;
        } else {
            recoveryUrgent_ = recoveryUrgent_ || urgent;
        }
        recoveryPending_ = true;
        if (!recordRuntimePhaseLocked("recovery")) recoveryRequired_ = true;
        publishStateLocked(controllerStartedLocked(), true);
    } catch (...) {
    }
}

std::uint32_t NativeDisplayService::generation() {
    std::lock_guard<std::mutex> guard(mutex_);
    return generation_;
}

std::string NativeDisplayService::failureReason() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failureReason_;
}

Json NativeDisplayService::diagnosticsSnapshot() {
    std::lock_guard<std::mutex> guard(mutex_);
    Json snapshot = parseControlJson(stateJsonLocked(controllerStartedLocked(), false));
    setJsonString(snapshot, "phase", runtimeRecord_ ? runtimeRecord_->phase : std::string("empty"));
    setJsonString(snapshot, "failureReason", failureReason_);
    if (activation_) {
        auto& members = std::get<Json::kObject>(snapshot);
        members.insert_or_assign("activation", *activation_);
        members.insert_or_assign("activationCurrent", Json(activationGeneration_ == generation_));
    }
    return snapshot;
}

void NativeDisplayService::recordActivationCcd(std::uint32_t generation,
                                               const NativeActivationDiagnostic& diagnostic) noexcept {
    std::lock_guard<std::mutex> guard(mutex_);
    if (generation == 0 || generation != generation_) return;
    try {
        // Stored in its written form, so the snapshot carries what the report reads back.
        const Json written = parseControlJson(nativeTopologyFailureJson(diagnostic));
        parseNativeActivationDiagnostic(written);
        activation_ = written;
        activationGeneration_ = generation;
    } catch (...) {
    }
}

NativeDisplayServiceAccess platformNativeDisplayServiceAccess() {
    NativeDisplayServiceAccess access;
    access.tick = [] { return machineTickMilliseconds(); };
    access.processId = nativeServiceProcessId();
    access.readConfig = [] { return readNativeDisplayConfig(); };
    access.openTransport = [](const std::string& id) { return virtual_display::driver::openNativeControlTransport(toWide(id)); };
    // The service opens the private folder here, before any worker of its own runs: what a
    // replacement stopped before its move left beside a journal, or beside the state file, goes.
    access.ensureDirectories = [] {
        ensureHostDataDirectories();
        removePrivateJournalLeftovers((hostDataDirectory() / "private").u16string());
        removeJournalLeftovers(
            hostDataDirectory().u16string(), [](std::u16string_view name) { return name == kNativeDisplayStateFileName; },
            platformJournalFileSystem());
    };
    access.loadOwner = [] { return loadNativeDisplayIdentity().owner; };
    access.runtimeFile = nativeRuntimeFileAccess((hostDataDirectory() / "private" / "native-display-runtime.json").u16string(),
                                                 trustedSystemPathPredicate());
    access.writeState = [](const std::string& text, bool flush) {
        return replaceStateFile((hostDataDirectory() / kNativeDisplayStateFileName).u16string(), text, flush);
    };
    access.baselineFile = nativeBaselineFileAccess(
        (hostDataDirectory() / "private" / "native-display-baseline.json").u16string(), trustedSystemPathPredicate());
    access.steadyMs = [] { return steadyMilliseconds(); };
    access.markVirtualDisplayMilestone = [] {
        startupTimeline().mark(StartupTimeline::virtualDisplayMs, machineTickMilliseconds());
    };
    access.profileHold = platformStreamProfileHoldAccess();
    access.viewportReceiptFile = nativeStreamViewportReceiptFileAccess(
        (hostDataDirectory() / "private" / "native-stream-viewport-commit.json").u16string(),
        trustedSystemPathPredicate());
    return access;
}

}  // namespace host
