// The service's part of display v2 outside a session's launch: the worker's requests for owned
// monitor changes, and the restore of a recorded display v2 topology after a session that
// ended abnormally, through a short-lived worker in the console session.
#include <filesystem>

#include "display/v2/v2_legacy_profile.h"
#include "display/v2/v2_restore_schedule.h"
#include "display/v2/v2_state.h"
#include "display/journals/journal_file_access.h"
#include "foundation/files/data_dir.h"
#include "host/bridge/service_bridge.h"

namespace host {
namespace {

// The exchange limit becomes one absolute deadline that every write and read of an attempt shares;
// the read limit is handed to each read on its own. An exchange that begins at 5000000 ms on the
// steady clock has its deadline at 5030000 ms, however many messages pass.
constexpr std::int64_t kRestoreExchangeMs = 30000;
constexpr std::int64_t kRestoreReadMs = 20000;
constexpr std::size_t kMaxReplyBytes = 65536;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

// The handler is an optional neighbour: without one the answer is nullopt, which callers must keep
// apart from an answer that is an empty string.
std::optional<std::string> ServiceBridge::displayV2Packet(const Json& message, bool allowed) {
    if (!neighbours_.display.displayV2Packet) return std::nullopt;
    return neighbours_.display.displayV2Packet(message, allowed);
}

// Makes one attempt and blocks until it is over. Each way out of the try block reaches the log
// entry below: a launch that throws leaves `reply` empty, and displayV2RestoreEvent turns that
// into the event whose `ok` is returned.
bool ServiceBridge::runDisplayV2RestoreAttempt(std::uint32_t sessionId, bool discardStale) {
    std::optional<Json> reply;
    try {
        // Writes get a flag that stays false, so only the deadline bounds them; the launch and the
        // reads get displayV2RestoreStopping_ and can be ended by a shutdown.
        const std::atomic<bool> neverStop{false};
        // Declared before the worker, so it is destroyed after it.
        SessionWorkerSlots slots;
        std::unique_ptr<SessionWorker> worker = platform_.launchWorker(sessionId, displayV2RestoreStopping_, slots);
        const PipeHandle pipe = worker->pipe();
        // Counted from here, after the launch has returned, so a slow worker start takes nothing
        // from the exchange's time.
        PipeDeadline deadline{platform_.steadyNs() / 1000000 + kRestoreExchangeMs};
        std::mutex writeMutex;
        DisplayV2RestoreChannel channel;
        channel.send = [&](const std::string& text) {
            return writePipeMessage(platform_.pipeIo, pipe, true, bytesOf(text), neverStop, writeMutex, &deadline);
        };
        channel.receive = [&]() -> std::optional<Json> {
            bool isText = false;
            std::vector<std::uint8_t> frame;
            // A failed read, a binary message and an oversized one all look the same to the
            // exchange: no message. A frame of 65536 bytes still passes, one of 65537 does not.
            if (!readPipeMessage(platform_.pipeIo, pipe, isText, frame, displayV2RestoreStopping_, kRestoreReadMs,
                                 &deadline, nullptr) ||
                !isText || frame.size() > kMaxReplyBytes)
                return std::nullopt;
            return parseControlJson(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
        };
        channel.packet = [this](const Json& message) -> std::pair<bool, std::string> {
            // The bool carries what value_or would lose: no answer gives {false, ""}, an empty
            // answer gives {true, ""}.
            const std::optional<std::string> answer = displayV2Packet(message, true);
            return {answer.has_value(), answer.value_or("")};
        };
        channel.stopping = [this] { return displayV2RestoreStopping_.load(); };
        reply = exchangeDisplayV2Restore(channel, discardStale);
        // `reply` is already set here, so if reaping throws, the attempt is still logged with what
        // the exchange returned.
        worker->reap();
    } catch (...) {
        // A worker that could not start or broke off counts as a failed attempt.
    }
    const DisplayV2RestoreEvent e = displayV2RestoreEvent(reply);
    logAction({{"action", 214},
               {"ok", e.ok ? 1 : 0},
               {"stage", e.stage},
               {"error", e.error},
               {"changed", e.changed ? 1 : 0},
               {"expected", e.expected},
               {"missing", e.missing},
               {"missingOwned", e.missingOwned},
               {"fallback", e.fallback},
               {"consoleExpected", e.consoleExpected ? 1 : 0},
               {"consoleActive", e.consoleActive ? 1 : 0},
               {"stale", e.stale},
               {"remapped", e.remapped ? 1 : 0}});
    return e.ok;
}

// Runs on every scheduling pass. The first pass that gets beyond the console check builds the
// scheduler; later ones only hand it the current time in milliseconds.
void ServiceBridge::scheduleDisplayV2Restore() {
    // A QEMU console lease that ran out is settled here too, with display v2 on or off.
    pollQemuConsoleLease(platform_.steadyNs() / 1000000);
    if (!neighbours_.console.hasQemuConsole) return;
    // The session mutex is taken before the display state mutex, and both are held until the
    // scheduler has been called.
    std::lock_guard session(sessionMutex_);
    std::lock_guard display(displayStateMutex_);
    if (!displayV2Restore_) {
        DisplayV2RestoreHooks hooks;
        hooks.enabled = [this] { return hasQemuConsole(); };
        hooks.blocked = [this] {
            // A session that is still active but already marked ended does not block. The lease
            // poll comes last and is skipped once an earlier term holds, so a lease that keeps
            // consoleOperationActive_ set has to be settled by the poll at the top of the pass.
            return displayV2RestoreStopping_.load() || (sessionActive_.load() && !sessionEnded_.load()) ||
                   displayV2Active_.load() || consoleOperationActive_.load() || displayOperationActive_.load() ||
                   !pollQemuConsoleLease(platform_.steadyNs() / 1000000);
        };
        hooks.archiveLegacy = [this] {
            const std::filesystem::path folder = hostDataDirectory() / "private";
            const DisplayV2Store store =
                displayV2FileStore(displayV2StatePath().u16string(), trustedSystemPathPredicate());
            const V1ArchiveResult result = archiveDisplayV1State(
                folder, store, migrateStreamProfileToDisplayV2,
                [](const std::filesystem::path& path) { return isTrustedSystemPath(path); }, archiveStamp());
            // A pass that finds no v1 state logs nothing; archiving and converting are reported
            // separately.
            if (result.found)
                logAction({{"action", 216}, {"ok", result.archived ? 1 : 0}, {"changed", result.converted ? 1 : 0}});
        };
        hooks.stateExists = [] {
            std::error_code error;
            // The error_code overload does not throw: a path that cannot be examined counts as no
            // recorded state.
            return std::filesystem::exists(displayV2StatePath(), error);
        };
        // Yields a session only if it is the active console user's and unlocked; otherwise there
        // is none to launch a worker in.
        hooks.consoleSession = [this]() -> std::optional<std::uint32_t> {
            const std::uint32_t s = platform_.activeUserSessionId();
            if (!platform_.isActiveConsoleUserSession(s) || !platform_.isSessionUnlocked(s)) return std::nullopt;
            return s;
        };
        hooks.attempt = [this](std::uint32_t s, bool discardStale) { return runDisplayV2RestoreAttempt(s, discardStale); };
        // Takes no result, so a failed attempt refreshes the display state just as a successful
        // one does. The wake comes last, when the dirty flag is already set for whoever it wakes.
        hooks.attemptFinished = [this] {
            capabilitiesDirty_ = true;
            raiseDisplayChange();
            invalidateDisplayState();
            if (platform_.signalServiceWake) platform_.signalServiceWake();
        };
        // The hooks capture `this`, so the bridge has to outlive whatever the scheduler still
        // runs; shutDownDisplayV2Restore joins it for that.
        displayV2Restore_ = std::make_unique<DisplayV2RestoreScheduler>(std::move(hooks), maintenanceRunning_,
                                                                        displayMaintenanceChanged_);
    }
    displayV2Restore_->schedule(platform_.steadyNs() / 1000000);
}

void ServiceBridge::shutDownDisplayV2Restore() {
    stopping_ = true;
    // Must be set before the join: it blocks new attempts and is what the launch and reads of a
    // running one watch. Otherwise the join could wait out the exchange's time limits.
    displayV2RestoreStopping_ = true;
    // Null if no pass ever got as far as building the scheduler.
    if (displayV2Restore_) displayV2Restore_->join();
}

}  // namespace host
