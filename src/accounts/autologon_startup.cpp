#include "accounts/autologon_startup.h"

#include "foundation/files/data_dir.h"

namespace host::autologon {

bool processIdentityMatches(const StartupRecoveryAccess& access, const StartupRecoveryAccess::Handle& process,
                            std::uint32_t processId, std::uint64_t creationTime, const std::filesystem::path& path) {
    try {
        if (!process || processId == 0 || creationTime == 0) return false;
        if (access.processId(process) != processId || access.creationTime(process) != creationTime) return false;
        const std::optional<std::u16string> image = access.imagePath(process);
        if (!image || image->empty() || image->size() > 32767) return false;
        return pathsEqualIgnoringCase(*image, path.u16string());
    } catch (...) {
        return false;
    }
}

void StartupRecoveryRun::poll(const StartupRecoveryAccess& access) {
    if (!pending || !process) return;
    const std::optional<std::uint32_t> code = access.exitCode(process);
    const bool identity =
        identityVerified && processIdentityMatches(access, process, processId, creationTime, toolPath);
    if (code) {
        pending = false;
        exitCode = *code;
        outcome = !identity ? "identity_unverified" : (*code != 0 ? "repair_required" : "completed");
    } else if (access.tickMs() >= deadline) {
        timedOut = true;
        outcome = "outcome_unknown";
    }
    if (!pending) {
        process.reset();
        toolFile.reset();
    }
}

void launchStartupRecovery(const StartupRecoveryAccess& access, StartupRecoveryRun& run,
                           WindowsAutologonStartupOwner::State& state) {
    if (run.launched) return;
    run.launched = true;
    run.pending = true;
    const std::uint64_t now = access.tickMs();
    run.deadline = now > UINT64_MAX - kStartupRecoveryDeadlineMs ? UINT64_MAX : now + kStartupRecoveryDeadlineMs;
    try {
        if (state.cancelled || access.signalState(state.stopEvent) != 0) throw 0;
        run.toolPath = access.toolPath();
        run.toolFile = access.openToolFile(run.toolPath);
        if (!run.toolFile) throw 0;
        if (state.cancelled || access.signalState(state.stopEvent) != 0) throw 0;
        // Appended piece by piece: GCC 12 at -O3 misreads a literal inserted in front as overlapping.
        std::u16string commandLine(1, u'"');
        commandLine += run.toolPath.u16string();
        commandLine += u"\" --windows-autologon-startup-recovery";
        run.process = access.createProcess(run.toolPath, commandLine);
        if (!run.process) throw 0;
    } catch (...) {
        if (!run.process) {
            run.pending = false;
            run.outcome = "launch_failed";
            run.toolFile.reset();
            return;
        }
    }
    run.processId = access.processId(run.process);
    run.creationTime = access.creationTime(run.process);
    run.identityVerified =
        processIdentityMatches(access, run.process, run.processId, run.creationTime, run.toolPath);
    run.poll(access);
}

void runStartupRecoveryTask(const StartupRecoveryAccess& access,
                            const std::shared_ptr<WindowsAutologonStartupOwner::State>& state) {
    try {
        const std::uint64_t now = access.tickMs();
        const int signal = access.signalState(state->stopEvent);
        if (!state->cancelled && signal == 0 && now >= state->queuedAt &&
            now - state->queuedAt < kStartupRecoveryDeadlineMs) {
            launchStartupRecovery(access, state->run, *state);
        }
    } catch (...) {
    }
    state->finished.exchange(true);
}

WindowsAutologonStartupOwner::WindowsAutologonStartupOwner(std::function<std::filesystem::path()> toolPath)
    : access_(platformStartupRecoveryAccess()) {
    access_.toolPath = std::move(toolPath);
}

WindowsAutologonStartupOwner::WindowsAutologonStartupOwner(StartupRecoveryAccess access)
    : access_(std::move(access)) {}

void WindowsAutologonStartupOwner::start(ServiceEvent& stopEvent) {
    if (started_ || stopping_) return;
    started_ = true;
    auto state = std::make_shared<State>();
    state_ = state;
    try {
        state->queuedAt = access_.tickMs();
        state->stopEvent = access_.duplicateEvent(stopEvent);
        if (!state->stopEvent) return;
        // The task holds its own reference and a copy of the calls: the owner may end first.
        const bool queued = access_.queueWork([access = access_, state] { runStartupRecoveryTask(access, state); });
        if (!queued) state->finished = true;
    } catch (...) {
        state->finished = true;
    }
}

void WindowsAutologonStartupOwner::poll() {
    if (!state_ || !state_->finished || state_->cancelled) return;
    try {
        state_->run.poll(access_);
    } catch (...) {
    }
}

void WindowsAutologonStartupOwner::setStopFlags() {
    stopping_ = true;
    if (state_) state_->cancelled = true;
}

std::shared_ptr<WindowsAutologonStartupOwner::State> WindowsAutologonStartupOwner::finishedState() const {
    return state_ && state_->finished ? state_ : nullptr;
}

}  // namespace host::autologon
