// The service bridge's stream-profile recovery: the decision pass of the service main loop and
// the restart recovery run on the recovery thread.
#include "host/bridge/bridge_recovery.h"

#include <algorithm>
#include <stdexcept>

#include "broker/status/service_executable.h"
#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/console_binding.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/recovery/recovery_trace.h"
#include "display/recovery/retirement_record.h"
#include "display/virtual/native_display_service.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"
#include "host/bridge/service_bridge.h"

namespace host {
namespace {

using State = NativeStreamProcessState;

void requireObserved(bool condition) {
    if (!condition) throw std::runtime_error("native_stream_journal_invalid");
}

bool isLowerHex64(const std::string& text) { return isSha256Hex(text); }

std::optional<std::string> readPrivate(const StreamRecoveryAccess& files, const char16_t* name,
                                       NativeRuntimeJournalAccess (*make)(const std::u16string&, JournalTrust)) {
    return make(files.privateFolder + u"/" + name, files.trusted).read();
}

NativeStreamRetirementIo retirementIo(const StreamRecoveryAccess& files) {
    return files.io ? files.io() : nativeStreamRetirementFileAccess(files.privateFolder, files.trusted);
}

bool namesProfile(const NativeStreamRetirementRecord& marker, const NativeStreamProfileRecord& profile) {
    return marker.stream == profile.stream && marker.profileOperation == profile.operation &&
           marker.deviceInstanceId == profile.deviceInstanceId && marker.session == profile.session;
}

// Ends a run with its outcome name.
struct RunEnd {
    const char* outcome;
};

// Calls the bridge's display state invalidation however the run ends.
struct DisplayStateInvalidationGuard {
    ServiceBridge& bridge;
    ~DisplayStateInvalidationGuard() {
        try {
            bridge.invalidateDisplayState();
        } catch (...) {
        }
    }
};

// The observations the run keeps open, so a reused process id cannot pass for a recorded process.
struct KeptObservations {
    const ProfileRecoveryAccess& access;
    NativeStreamProcessObservation service;
    NativeStreamProcessObservation worker;
    ~KeptObservations() {
        for (const auto* o : {&service, &worker}) {
            if (o->handle && access.closeHandle) access.closeHandle(*o->handle);
        }
    }
};

}  // namespace

std::string retireObserveRequestText(const NativeStreamProfileRecord& profile, const std::string& nonce,
                                     const std::string& expiredConsoleSha256) {
    std::string text = "{\"type\":\"worker.profile.retire.observe\",\"sessionId\":" + jsonQuote(profile.stream) +
                       ",\"operation\":" + jsonQuote(profile.operation) +
                       ",\"deviceInstanceId\":" + jsonQuote(profile.deviceInstanceId) +
                       ",\"journalSha256\":" + jsonQuote(sha256Hex(nativeStreamProfileJson(profile))) +
                       ",\"nonce\":" + jsonQuote(nonce);
    if (!expiredConsoleSha256.empty()) text += ",\"expiredConsoleSha256\":" + jsonQuote(expiredConsoleSha256);
    return text + "}";
}

NativeStreamRetirementObservation parseRetirementObserved(const Json& reply, const NativeStreamProfileRecord& profile,
                                                          const std::string& nonce, std::uint64_t receiptTick,
                                                          bool expiredConsole) {
    requireObserved(reply.isObject() && std::get<JsonObject>(reply).size() == 7);
    requireObserved(isLowerHex64(nonce));
    const auto text = [&](const char* key) {
        const Json& member = jsonMember(&reply, key);
        requireObserved(member.isString());
        return std::get<std::string>(member);
    };
    requireObserved(text("type") == "worker.profile.retirement.observed");
    requireObserved(text("nonce") == nonce);
    requireObserved(text("journalSha256") == sha256Hex(nativeStreamProfileJson(profile)));
    const Json& owned = jsonMember(&reply, "ownedOutputActive");
    requireObserved(owned.isBool() && !std::get<bool>(owned));
    NativeStreamRetirementObservation observation;
    observation.scope = parseRecoveryScope(jsonMember(&reply, "scope"));
    observation.console = parseConsoleBinding(jsonMember(&reply, "console"));
    observation.topology = ccdFromPathFingerprints(jsonMember(&reply, "paths"));
    requireObserved(checkRetirementObservation(profile, observation, receiptTick, expiredConsole, nullptr));
    return observation;
}

ProfileRecoveryAccess platformProfileRecoveryAccess(NativeDisplayService& service) {
    ProfileRecoveryAccess access;
    access.files = platformStreamRecoveryAccess();
    access.displayV2 = [&service] {
        std::lock_guard<std::mutex> lock(service.mutex());
        return service.displayV2Locked();
    };
    const StreamRecoveryAccess files = access.files;
    access.quiescent = [&service, files](const NativeStreamProfileRecord& profile) {
        return profileRecoveryQuiescent(service, files, profile);
    };
    access.retire = [&service, files](const NativeStreamProfileRecord& profile, const NativeStreamProcessIdentity& worker,
                                      const NativeStreamRetirementObservation& observation,
                                      const NativeProcessProbe& processState, const NativeScopeCheck& scopeCheck) {
        return retireStreamProfile(service, files, profile, worker, observation, processState, scopeCheck);
    };
    access.complete = [&service, files](const NativeStreamProfileRecord& profile, bool workerExited) {
        return completeStreamProfileRetirement(service, files, profile, workerExited);
    };
    access.tick = [&service] {
        std::lock_guard<std::mutex> lock(service.mutex());
        return service.accessLocked().tick();
    };
    access.observe = [](const NativeStreamProcessIdentity& identity) { return observeProcessState(identity); };
    access.closeHandle = [](std::uintptr_t process) { closeProcessHandle(process); };
    return access;
}

void ServiceBridge::finishAbandonedRetirementLocked() {
    if (!abandonedRetirement_ || !neighbours_.recovery.complete) return;
    AbandonedRetirement& abandoned = *abandonedRetirement_;
    if (abandoned.worker != 0) {
        if (!platform_.processEnded || !platform_.processEnded(abandoned.worker)) return;
        if (platform_.closeProcess) platform_.closeProcess(abandoned.worker);
        abandoned.worker = 0;
    }
    if (!neighbours_.recovery.complete(abandoned.profile, true)) return;
    abandonedRetirement_.reset();
    nativeRecoveryTrace().record(kRecoveryWorker, "succeeded");
    invalidateDisplayState();
}

void ServiceBridge::shutDownProfileRecovery() {
    std::thread thread;
    {
        std::lock_guard lock(recoveryMutex_);
        recoveryStopping_ = true;
        thread = std::move(recoveryThread_);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(recoveryMutex_);
    if (abandonedRetirement_ && abandonedRetirement_->worker != 0 && platform_.closeProcess) {
        platform_.closeProcess(abandonedRetirement_->worker);
    }
    abandonedRetirement_.reset();
}

void ServiceBridge::considerProfileRecovery() {
    const ProfileRecoveryAccess& access = neighbours_.recovery;
    if (access.displayV2 && access.displayV2()) return;
    std::lock_guard sessionLock(sessionMutex_);
    std::lock_guard recoveryLock(recoveryMutex_);
    if (recoveryStopping_.load() || recoveryRunning_.load()) return traceBlocker("recovery_running");
    const BridgeDisplayAccess& display = neighbours_.display;
    if (!display.hasNativeDisplayService || !display.nativeDisplayModeEnabled || !display.nativeDisplayModeEnabled() ||
        !access.retire) {
        return traceBlocker("not_selected");
    }
    // A retirement whose worker outlived its run left the display reserved; once that worker is
    // gone the completion's own checks may give it back.
    finishAbandonedRetirementLocked();
    if (display.reservationHeld && display.reservationHeld()) return traceBlocker("reservation_held");
    if (sessionActive_.load() || consoleOperationActive_.load() || displayOperationActive_.load() ||
        qemuConsoleBusy_.load()) {
        return traceBlocker("session_active");
    }
    const std::int64_t now = platform_.steadyNs() / 1000000;
    if (now < nextProfileRecoveryCheck_) return;
    nextProfileRecoveryCheck_ = now + kProfileRecoveryIntervalMs;

    const auto endRunning = [this] {
        if (recoveryRunning_.exchange(false)) capabilitiesDirty_ = true;
    };
    try {
        const StreamRecoveryAccess& files = access.files;
        std::optional<std::string> profileText = readPrivate(files, u"native-stream-profile.json", nativeStreamProfileFileAccess);
        std::optional<std::string> launchText = readPrivate(files, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
        const NativeStreamRetirementIo io = retirementIo(files);
        std::string expiredConsole;
        if (const auto markerText = io.marker.read()) {
            const NativeStreamRetirementRecord marker = parseNativeStreamRetirement(*markerText);
            if (marker.phase == "prepared") {
                const auto archivedProfile = io.readHistory(marker.operation, 0);
                const auto archivedLaunch = io.readHistory(marker.operation, 1);
                if (!archivedProfile || !archivedLaunch || sha256Hex(*archivedProfile) != marker.pins[0] ||
                    sha256Hex(*archivedLaunch) != marker.pins[1] || (profileText && *profileText != *archivedProfile) ||
                    (launchText && *launchText != *archivedLaunch)) {
                    return traceBlocker("retirement_archive_mismatch");
                }
                profileText = archivedProfile;
                launchText = archivedLaunch;
                expiredConsole = marker.expiredConsoleSha256;
            }
        }
        if (!profileText) return traceBlocker(launchText ? "profile_missing" : "none");
        if (!launchText) return traceBlocker("launch_missing");
        const NativeStreamProfileRecord profile = parseNativeStreamProfile(*profileText);
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        if (profile.phase == NativeStreamProfilePhase::restored) return traceBlocker("profile_restored");
        if (!launchMatchesProfile(launch, profile)) return traceBlocker("launch_mismatch");
        if (files.self && launch.service == files.self()) return traceBlocker("launch_current_service");
        const std::uint32_t session = platform_.activeUserSessionId ? platform_.activeUserSessionId() : 0xFFFFFFFFu;
        if (!platform_.isActiveConsoleUserSession || !platform_.isActiveConsoleUserSession(session) ||
            !platform_.isSessionUnlocked || !platform_.isSessionUnlocked(session)) {
            return traceBlocker("console_session_required");
        }
        const LaunchIdentityAccess& identity = platform_.launchIdentity;
        if (!identity.recoveryScopeForSession) throw std::runtime_error("native_recovery_scope_unavailable");
        const NativeRecoveryScope scope = identity.recoveryScopeForSession(session);
        struct Kind {
            const char* key;
            const char* path;
        } kind{"retirement", "retirement"};
        bool retirement = true;
        if (profile.scope.logon == scope.logon) {
            if (!profile.scope.matches(scope)) return traceBlocker("logon_unverified");
            if (expiredConsole.empty() && !(access.quiescent && access.quiescent(profile))) {
                return traceBlocker("sdk_not_quiescent");
            }
            retirement = false;
            kind = expiredConsole.empty() ? Kind{"expired-restore", "expired_restore"}
                                          : Kind{"expired-retirement", "expired_retirement"};
        } else {
            expiredConsole.clear();
        }
        const auto gone = [&](const NativeStreamProcessIdentity& p) {
            if (!access.observe) return false;
            const NativeStreamProcessObservation o = access.observe(p);
            if (o.handle && access.closeHandle) access.closeHandle(*o.handle);
            return o.state == State::gone;
        };
        if (!gone(launch.service)) return traceBlocker("original_service_alive");
        if (!gone(launch.worker)) return traceBlocker("original_worker_alive");

        const std::string key = sha256Hex(profile.operation + "|" + scope.logon + "|" + kind.key);
        if (key != profileRecoveryKey_) {
            profileRecoveryKey_ = key;
            profileRecoveryAttempts_ = 0;
        }
        if (profileRecoveryAttempts_ >= kProfileRecoveryAttempts) {
            nativeRecoveryTrace().setAttempts(profileRecoveryAttempts_, true);
            return traceBlocker("retry_budget_exhausted");
        }
        if (recoveryThread_.joinable()) recoveryThread_.join();
        ++profileRecoveryAttempts_;
        if (!recoveryRunning_.exchange(true)) capabilitiesDirty_ = true;
        nativeRecoveryTrace().beginAttempt(kind.path, profileRecoveryAttempts_, access.tick ? access.tick() : 0);
        nativeRecoveryTrace().setAttempts(profileRecoveryAttempts_, false);
        traceBlocker("started");
        recoveryThread_ = std::thread([this, profile, session, expiredConsole, retirement, endRunning] {
            try {
                if (retirement || !expiredConsole.empty()) {
                    performRestartProfileRecovery(profile, session, expiredConsole);
                } else {
                    // The expired-console restore is not part of this build: the attempt fails.
                    const DisplayStateInvalidationGuard invalidate{*this};
                    nativeRecoveryTrace().record(kRecoveryWorker, "failed");
                }
            } catch (...) {
            }
            endRunning();
        });
    } catch (...) {
        traceBlocker("records_invalid");
        endRunning();
    }
}

bool ServiceBridge::restartRecoveryAuthority(const NativeRecoveryScope& scope, std::int64_t deadlineMs,
                                             std::uint32_t session, const NativeStreamProcessIdentity& service,
                                             ProcessValue worker, const NativeStreamProcessIdentity& workerIdentity) {
    if (recoveryStopping_.load() || platform_.steadyNs() / 1000000 >= deadlineMs) return false;
    if (session == 0 || session == 0xFFFFFFFFu || !platform_.isActiveConsoleUserSession ||
        !platform_.isActiveConsoleUserSession(session) || !platform_.activeUserSessionId ||
        platform_.activeUserSessionId() != session || !platform_.isSessionUnlocked || !platform_.isSessionUnlocked(session)) {
        return false;
    }
    const LaunchIdentityAccess& id = platform_.launchIdentity;
    const ServiceControlAccess& scm = id.serviceControl;
    std::uint32_t error = 0;
    ScHandle manager = scm.openManager ? scm.openManager(kScManagerConnect, error) : nullptr;
    if (!manager) throw WindowsOperationError("Windows service access", error);
    ScHandle handle = scm.openService ? scm.openService(manager, kDefaultHostServiceName,
                                                        kServiceQueryStatus | kServiceQueryConfig, error)
                                      : nullptr;
    if (!handle) throw WindowsOperationError("Windows service access", error);
    const std::u16string path = verifiedServiceExecutablePath(handle, id.serviceExecutable);
    ServiceStatusProcess status;
    if (!scm.queryStatus || !scm.queryStatus(handle, status, error) || status.currentState != kServiceRunning ||
        status.processId != service.processId) {
        return false;
    }
    if (!id.runsAsLocalSystem || !id.runsAsLocalSystem() || !id.selfImageMatches || !id.selfImageMatches(path) ||
        worker == 0 || !id.processImageMatches || !id.processImageMatches(worker, path)) {
        return false;
    }
    if (!id.processIdentity || id.processIdentity(worker) != workerIdentity || !id.processRunning ||
        !id.processRunning(worker)) {
        return false;
    }
    if (!id.processScope || !id.recoveryScopeForSession) return false;
    const std::optional<NativeRecoveryScope> token = id.processScope(worker, session);
    if (!token) return false;
    const NativeRecoveryScope sessionScope = id.recoveryScopeForSession(session);
    if (!scope.matches(sessionScope)) return false;
    return sessionScope.session != 0 && sessionScope.session != 0xFFFFFFFFu && sessionScope.session == token->session &&
           isLowerHex64(sessionScope.logon) && sessionScope.logon == token->logon && sessionScope.tick >= 1 &&
           token->tick >= sessionScope.tick;
}

void ServiceBridge::performRestartProfileRecovery(const NativeStreamProfileRecord& profile, std::uint32_t session,
                                                  const std::string& expiredConsoleSha256) {
    const ProfileRecoveryAccess& access = neighbours_.recovery;
    const DisplayStateInvalidationGuard invalidate{*this};
    const std::int64_t deadlineMs = platform_.steadyNs() / 1000000 + kRestartRecoveryBudgetMs;
    const char* outcome = "failed";
    std::unique_ptr<SessionWorker> worker;
    SessionWorkerSlots slots;
    KeptObservations kept{access, {}, {}};
    try {
        const StreamRecoveryAccess& files = access.files;
        std::optional<std::string> launchText = readPrivate(files, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
        if (!launchText) {
            const NativeStreamRetirementIo io = retirementIo(files);
            if (const auto markerText = io.marker.read()) {
                const NativeStreamRetirementRecord marker = parseNativeStreamRetirement(*markerText);
                if (marker.phase == "prepared" && namesProfile(marker, profile)) {
                    launchText = io.readHistory(marker.operation, 1);
                    if (launchText && sha256Hex(*launchText) != marker.pins[1]) throw RunEnd{"launch_mismatch"};
                }
            }
        }
        if (!launchText) throw RunEnd{"launch_missing"};
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        if (!launchMatchesProfile(launch, profile)) throw RunEnd{"launch_mismatch"};
        if (!access.observe) throw RunEnd{"original_alive"};
        kept.service = access.observe(launch.service);
        kept.worker = access.observe(launch.worker);
        if (kept.service.state != State::gone || kept.worker.state != State::gone) throw RunEnd{"original_alive"};

        outcome = "worker_unavailable";
        if (!platform_.launchWorker) throw RunEnd{"worker_unavailable"};
        worker = platform_.launchWorker(session, recoveryStopping_, slots);
        if (!worker) throw RunEnd{"worker_unavailable"};

        outcome = "identity_unverified";
        const LaunchIdentityAccess& id = platform_.launchIdentity;
        const ProcessValue workerProcess = worker->process();
        const NativeStreamProcessIdentity serviceIdentity = id.selfIdentity ? id.selfIdentity() : NativeStreamProcessIdentity{};
        const NativeStreamProcessIdentity workerIdentity =
            id.processIdentity && workerProcess != 0 ? id.processIdentity(workerProcess) : NativeStreamProcessIdentity{};
        if (!id.recoveryScopeForSession) throw RunEnd{"identity_unverified"};
        const NativeRecoveryScope scope = id.recoveryScopeForSession(session);
        const NativeScopeCheck authority = [&, deadlineMs](const NativeRecoveryScope& s) {
            return restartRecoveryAuthority(s, deadlineMs, session, serviceIdentity, workerProcess, workerIdentity);
        };
        if (!authority(scope)) throw RunEnd{"identity_unverified"};

        outcome = "observe_failed";
        const std::string nonce = sha256Hex(toUtf8(randomHexToken()) + profile.operation);
        const std::string request = retireObserveRequestText(profile, nonce, expiredConsoleSha256);
        PipeDeadline deadline{deadlineMs};
        std::mutex writeMutex;
        if (!writePipeMessage(platform_.pipeIo, worker->pipe(), true, std::vector<std::uint8_t>(request.begin(), request.end()),
                              recoveryStopping_, writeMutex, &deadline)) {
            throw RunEnd{"observe_failed"};
        }
        bool isText = false;
        std::vector<std::uint8_t> frame;
        if (!readPipeMessage(platform_.pipeIo, worker->pipe(), isText, frame, recoveryStopping_, kObserveReplyTimeoutMs,
                             &deadline, nullptr) ||
            !isText || frame.size() > 65536) {
            throw RunEnd{"observe_failed"};
        }
        const std::uint64_t receipt = access.tick ? access.tick() : 0;
        const NativeStreamRetirementObservation observation =
            parseRetirementObserved(parseControlJson(std::string(frame.begin(), frame.end())), profile, nonce, receipt,
                                    !expiredConsoleSha256.empty());

        outcome = "retire_rejected";
        const NativeProcessProbe probe = [&](const NativeStreamProcessIdentity& p) {
            const auto fromHandle = [&](std::uintptr_t handle) {
                if (p.processId == 0 || p.processId == 0xFFFFFFFFu || p.creationTime == 0 || !id.processIdentity) {
                    return State::unknown;
                }
                const NativeStreamProcessIdentity now = id.processIdentity(handle);
                if (now.creationTime == 0 || now.processId != p.processId) return State::unknown;
                if (now.creationTime != p.creationTime) return State::gone;
                return id.processRunning && id.processRunning(handle) ? State::running : State::gone;
            };
            if (p == launch.service && kept.service.handle) return fromHandle(*kept.service.handle);
            if (p == launch.worker && kept.worker.handle) return fromHandle(*kept.worker.handle);
            if (p == serviceIdentity) return State::running;
            if (p == workerIdentity && workerProcess != 0) return fromHandle(workerProcess);
            return files.probe ? files.probe(p) : State::unknown;
        };
        const bool retired = access.retire && access.retire(profile, workerIdentity, observation, probe, authority);

        worker->reap();
        worker.reset();
        if (!retired) throw RunEnd{"retire_rejected"};
        if (access.complete && access.complete(profile, slots.exited)) {
            outcome = "succeeded";
            if (slots.retained != 0 && platform_.closeProcess) platform_.closeProcess(slots.retained);
        } else {
            outcome = "complete_rejected";
            std::lock_guard lock(recoveryMutex_);
            abandonedRetirement_ = AbandonedRetirement{profile, slots.retained};
        }
    } catch (const RunEnd& end) {
        outcome = end.outcome;
    } catch (...) {
    }
    if (worker) {
        try {
            worker->reap();
        } catch (...) {
        }
    }
    nativeRecoveryTrace().record(kRecoveryWorker, outcome);
}

}  // namespace host
