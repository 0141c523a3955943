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
#include "display/recovery/expired/expired_console_record.h"
#include "display/recovery/expired/expired_messages.h"
#include "display/recovery/recovery_trace.h"
#include "display/recovery/retirement/retirement_record.h"
#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/worker_profile_recovery.h"
#include "foundation/platform/thread_start.h"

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

// Both runs keep the launch's processes open and need them gone before a fresh worker starts in
// the console session; throws the step's outcome.
std::unique_ptr<SessionWorker> startAfterTheLaunch(const ProfileRecoveryAccess& access, const SessionWorkerLauncher& launcher,
                                                   const NativeStreamLaunchReceipt& launch, std::uint32_t session,
                                                   const std::atomic<bool>& stop, KeptObservations& kept,
                                                   SessionWorkerSlots& slots) {
    if (!access.observe) throw RunEnd{"original_alive"};
    kept.service = access.observe(launch.service);
    kept.worker = access.observe(launch.worker);
    if (kept.service.state != State::gone || kept.worker.state != State::gone) throw RunEnd{"original_alive"};
    if (!launcher) throw RunEnd{"worker_unavailable"};
    std::unique_ptr<SessionWorker> worker = launcher(session, stop, slots);
    if (!worker) throw RunEnd{"worker_unavailable"};
    return worker;
}

// The recovery worker's process, this service and that worker.
struct RunExecutor {
    ProcessValue process = 0;
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
};
RunExecutor executorOf(const LaunchIdentityAccess& id, SessionWorker& worker) {
    RunExecutor executor;
    executor.process = worker.process();
    if (id.selfIdentity) executor.service = id.selfIdentity();
    if (id.processIdentity && executor.process != 0) executor.worker = id.processIdentity(executor.process);
    return executor;
}

// Answers about the recorded processes from the handles the run holds, so they stay exact while
// it lasts; any other process is looked up afresh.
NativeProcessProbe recoveryProcessProbe(const LaunchIdentityAccess& id, const StreamRecoveryAccess& files,
                                        const NativeStreamLaunchReceipt& launch, const KeptObservations& kept,
                                        const NativeStreamProcessIdentity& serviceIdentity,
                                        const NativeStreamProcessIdentity& workerIdentity, ProcessValue workerProcess) {
    return [&id, &files, launch, &kept, serviceIdentity, workerIdentity, workerProcess](const NativeStreamProcessIdentity& p) {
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
}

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
    access.finishRetired = [&service, files] { finishRetiredProfile(service, files); };
    access.reserveExpired = [&service, files](const NativeStreamProfileRecord& profile,
                                              const NativeStreamProcessIdentity& worker, const NativeProcessProbe& probe,
                                              const NativeScopeCheck& scopeCheck) {
        return reserveExpiredConsoleRestore(service, files, profile, worker, probe, scopeCheck);
    };
    access.expiredAuthority = [&service, files](const NativeStreamExpiredConsoleRecord& record,
                                                const NativeProcessProbe& probe, const NativeScopeCheck& scopeCheck) {
        return expiredConsoleAuthority(service, files, record, probe, scopeCheck);
    };
    access.abandonExpired = [&service](const NativeStreamProfileRecord& profile, bool allowed) {
        return abandonExpiredReservation(service, profile, allowed);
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
    const ProfileRecoveryAccess& access = neighbours_.recovery;
    if (abandoned.expiredRestore) {
        if (!access.abandonExpired || !access.abandonExpired(abandoned.profile, true)) return;
    } else {
        if (!access.complete(abandoned.profile, true)) return;
        nativeRecoveryTrace().record(kRecoveryWorker, "succeeded");
    }
    abandonedRetirement_.reset();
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
    if (lingeringProfileRecovery_ && lingeringProfileRecovery_->worker.process != 0 && platform_.closeProcess) {
        platform_.closeProcess(lingeringProfileRecovery_->worker.process);
    }
    lingeringProfileRecovery_.reset();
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
    finishLingeringProfileRecoveryLocked();
    if (display.reservationHeld && display.reservationHeld()) return traceBlocker("reservation_held");
    if (sessionActive_.load() || consoleOperationActive_.load() || displayOperationActive_.load() ||
        !pollQemuConsoleLease(platform_.steadyNs() / 1000000)) {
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
            } else if (access.finishRetired) {
                // A retired marker is a finished retirement; what its run left undone ends here.
                access.finishRetired();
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
        recoveryThread_ = startThread(ThreadRole::profileRecovery, [this, profile, session, expiredConsole, retirement,
                                                                    endRunning] {
            try {
                if (retirement || !expiredConsole.empty()) {
                    performRestartProfileRecovery(profile, session, expiredConsole);
                } else {
                    performExpiredProfileRecovery(profile, session);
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
    // The session first: the token's scope must be taken no earlier than the session's.
    const NativeRecoveryScope sessionScope = id.recoveryScopeForSession(session);
    const std::optional<NativeRecoveryScope> token = id.processScope(worker, session);
    if (!token) return false;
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
    // The worker reports its end into the slots, also from its destructor: they outlive it.
    SessionWorkerSlots slots;
    slots.boundGraceMs = kShortLivedWorkerGraceMs;
    std::unique_ptr<SessionWorker> worker;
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
        outcome = "worker_unavailable";
        worker = startAfterTheLaunch(access, platform_.launchWorker, launch, session, recoveryStopping_, kept, slots);

        outcome = "identity_unverified";
        const LaunchIdentityAccess& id = platform_.launchIdentity;
        const RunExecutor executor = executorOf(id, *worker);
        if (!id.recoveryScopeForSession) throw RunEnd{"identity_unverified"};
        const NativeRecoveryScope scope = id.recoveryScopeForSession(session);
        const NativeScopeCheck authority = [&, deadlineMs](const NativeRecoveryScope& s) {
            return restartRecoveryAuthority(s, deadlineMs, session, executor.service, executor.process, executor.worker);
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
        const NativeProcessProbe probe =
            recoveryProcessProbe(id, files, launch, kept, executor.service, executor.worker, executor.process);
        const bool retired = access.retire && access.retire(profile, executor.worker, observation, probe, authority);

        worker->reap();
        worker.reset();
        if (!retired) throw RunEnd{"retire_rejected"};
        if (access.complete && access.complete(profile, slots.exited)) {
            outcome = "succeeded";
        } else {
            // Retired but still reserved: the next passes complete it once the worker is gone.
            outcome = "complete_rejected";
            std::lock_guard lock(recoveryMutex_);
            abandonedRetirement_ = AbandonedRetirement{profile, slots.retained, false};
            slots.retained = 0;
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
    if (slots.retained != 0 && platform_.closeProcess) platform_.closeProcess(slots.retained);
    nativeRecoveryTrace().record(kRecoveryWorker, outcome);
}

void ServiceBridge::performExpiredProfileRecovery(const NativeStreamProfileRecord& profile, std::uint32_t session) {
    const ProfileRecoveryAccess& access = neighbours_.recovery;
    const DisplayStateInvalidationGuard invalidate{*this};
    const std::int64_t deadlineMs = platform_.steadyNs() / 1000000 + kExpiredRecoveryBudgetMs;
    const char* outcome = "failed";
    std::string reportedOutcome;
    // The worker reports its end into the slots, also from its destructor: they outlive it.
    SessionWorkerSlots slots;
    slots.boundGraceMs = kShortLivedWorkerGraceMs;
    std::unique_ptr<SessionWorker> worker;
    KeptObservations kept{access, {}, {}};
    bool reserved = false;
    try {
        const StreamRecoveryAccess& files = access.files;
        const auto launchText = readPrivate(files, u"native-stream-launch.json", nativeStreamLaunchFileAccess);
        if (!launchText) throw RunEnd{"launch_missing"};
        const NativeStreamLaunchReceipt launch = parseNativeStreamLaunch(*launchText);
        if (!launchMatchesProfile(launch, profile)) throw RunEnd{"launch_mismatch"};
        outcome = "worker_unavailable";
        worker = startAfterTheLaunch(access, platform_.launchWorker, launch, session, recoveryStopping_, kept, slots);
        outcome = "failed";

        const LaunchIdentityAccess& id = platform_.launchIdentity;
        const RunExecutor executor = executorOf(id, *worker);
        const NativeScopeCheck authority = [&, deadlineMs](const NativeRecoveryScope& s) {
            return restartRecoveryAuthority(s, deadlineMs, session, executor.service, executor.process, executor.worker);
        };
        const NativeProcessProbe probe =
            recoveryProcessProbe(id, files, launch, kept, executor.service, executor.worker, executor.process);
        if (!access.reserveExpired || !access.expiredAuthority || !authority(profile.scope)) {
            throw RunEnd{"identity_unverified"};
        }
        if (!access.reserveExpired(profile, executor.worker, probe, authority)) throw RunEnd{"reserve_rejected"};
        reserved = true;
        outcome = "restore_rejected";

        // A restore that reached its prepared record resumes under the same operation.
        std::string operation = sha256Hex(toUtf8(randomHexToken()) + profile.operation);
        const auto expiredFile = [&] {
            return readPrivate(files, u"native-stream-expired-console.json", nativeStreamExpiredConsoleFileAccess);
        };
        if (const auto existing = expiredFile()) {
            const NativeStreamExpiredConsoleRecord record = parseNativeStreamExpiredConsole(*existing);
            if (record.profileSha256 != sha256Hex(nativeStreamProfileJson(profile)) ||
                record.launchSha256 != sha256Hex(*launchText)) {
                throw RunEnd{"restore_rejected"};
            }
            operation = record.operation;
        }
        PipeDeadline deadline{deadlineMs};
        std::mutex writeMutex;
        const auto send = [&](const std::string& text) {
            return writePipeMessage(platform_.pipeIo, worker->pipe(), true, std::vector<std::uint8_t>(text.begin(), text.end()),
                                    recoveryStopping_, writeMutex, &deadline);
        };
        const auto receive = [&](std::size_t cap) -> std::optional<std::string> {
            bool isText = false;
            std::vector<std::uint8_t> frame;
            if (!readPipeMessage(platform_.pipeIo, worker->pipe(), isText, frame, recoveryStopping_, kExpiredFrameTimeoutMs,
                                 &deadline, nullptr) ||
                !isText || frame.size() > cap) {
                return std::nullopt;
            }
            return std::string(frame.begin(), frame.end());
        };
        if (!send(expiredRestoreRequestText(profile, operation))) throw RunEnd{"restore_rejected"};

        std::string marker;
        for (int answered = 0; answered < kExpiredAuthorityAnswers;) {
            if (!authority(profile.scope)) break;
            const auto text = receive(32768);
            if (!text) break;
            const Json frame = parseControlJson(*text);
            if (jsonString(&jsonMember(&frame, "type")) == "worker.profile.expired.authority") {
                const NativeStreamExpiredAuthorityMessage request = parseExpiredAuthorityRequest(*text);
                if (request.record.operation != operation) break;
                const auto proof = access.expiredAuthority(request.record, probe, authority);
                if (!proof) {
                    outcome = "restore_authority_lost";
                    break;
                }
                NativeStreamExpiredProofMessage answer{request.nonce,
                                                      sha256Hex(nativeStreamExpiredConsoleJson(request.record)), *proof};
                if (!send(expiredProofMessageJson(answer))) break;
                ++answered;
                continue;
            }
            const ExpiredRestoreVerdict verdict = judgeExpiredRestoreFrame(frame, profile.stream, operation);
            if (verdict.outcome) {
                reportedOutcome = *verdict.outcome;
                outcome = reportedOutcome.c_str();
            }
            if (!verdict.markerSha256.empty()) {
                const auto live = expiredFile();
                if (live && sha256Hex(*live) == verdict.markerSha256 &&
                    parseNativeStreamExpiredConsole(*live).phase == "completed") {
                    marker = verdict.markerSha256;
                }
            }
            break;
        }
        if (marker.empty() || !authority(profile.scope)) throw RunEnd{outcome};

        outcome = "observe_failed";
        const std::string nonce = sha256Hex(toUtf8(randomHexToken()) + operation);
        if (!send(retireObserveRequestText(profile, nonce, marker))) throw RunEnd{"observe_failed"};
        const auto reply = receive(65536);
        if (!reply) throw RunEnd{"observe_failed"};
        const std::uint64_t receipt = access.tick ? access.tick() : 0;
        const NativeStreamRetirementObservation observation =
            parseRetirementObserved(parseControlJson(*reply), profile, nonce, receipt, true);

        outcome = "retire_rejected";
        const bool retired = access.retire && access.retire(profile, executor.worker, observation, probe, authority);
        worker->reap();
        worker.reset();
        if (retired) {
            outcome = "complete_rejected";
            if (access.complete && access.complete(profile, slots.exited)) {
                reserved = false;
                outcome = "succeeded";
            }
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
    // The reservation and the authority go only once the worker has ended; a worker that outlived
    // the run leaves them to the next passes, which give them up once it is seen gone.
    if (reserved && !(access.abandonExpired && access.abandonExpired(profile, slots.exited))) {
        std::lock_guard lock(recoveryMutex_);
        abandonedRetirement_ = AbandonedRetirement{profile, slots.retained, true};
        slots.retained = 0;
    }
    if (slots.retained != 0 && platform_.closeProcess) platform_.closeProcess(slots.retained);
    nativeRecoveryTrace().record(kRecoveryWorker, outcome);
}

}  // namespace host
