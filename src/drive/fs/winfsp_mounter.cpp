/*
 * Keeps one helper process and its bridge for a Windows session and passes mounts, unmounts and
 * opens to that bridge. A mount reuses the pair while it is healthy and of the same session;
 * otherwise the old pair is retired before a new one is launched. lifecycleLock_ is held through
 * the slow starts and stops and is taken before stateLock_, which guards the fields briefly. A
 * shared mark tells whether a bridge is still the installed one, so that an intended stop is not
 * reported as a failure.
 */
#include "drive/fs/winfsp_mounter.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/platform/thread_start.h"

namespace host::drive::fs {

WinFspMounter::WinFspMounter(Options options) : options_(std::move(options)) {}

// The bridge's callback holds this object's address, so the bridge is retired before the members
// go.
WinFspMounter::~WinFspMounter() { shutdown(); }

bool WinFspMounter::available() {
    const std::int64_t now = options_.clock.nowMs();
    std::lock_guard lock(stateLock_);
    // Zero means never checked. The comparison is strict: after a check at 1000 the next is made
    // from 31001 on, not at 31000.
    if (checkedAt_ == 0 || now - checkedAt_ > kInstallCheckMs) {
        installed_ = options_.isInstalled && options_.isInstalled();
        // A helper's report that WinFsp is missing lasts until the next check, so a later
        // installation is noticed.
        winfspMissing_ = false;
        // A clock reading of 0 is stored as 1, as 0 would mean never checked.
        checkedAt_ = now == 0 ? 1 : now;
    }
    return installed_ && !winfspMissing_;
}

// Either pointer may be null. The helper's time to leave runs on a second thread while the bridge
// stops, because a write to a helper that no longer reads can hold the bridge until that helper is
// killed.
void WinFspMounter::retire(std::shared_ptr<FsBridge> bridge, std::shared_ptr<UserProcess> process) {
    const auto reap = [process] {
        if (!process->wait(kHelperLeaveMs)) process->terminate();
    };
    std::thread reaper;
    bool reaped = !process;
    if (process) {
        try {
            reaper = startThread(ThreadRole::fsHelperReaper, reap);
        } catch (const std::exception&) {
            // Without the thread the helper is given its leave after the bridge has stopped.
        }
    }
    if (bridge) bridge->stop();
    if (reaper.joinable()) {
        reaper.join();
        reaped = true;
    }
    if (!reaped) reap();
    // Comes last, when the helper has left or been told to terminate.
    if (bridge) bridge->shutdown();
}

// Returns a ready bridge, or null with the reason in error. An exception of the launcher passes
// through to mount(), with the old pair already retired and the fields empty.
std::shared_ptr<FsBridge> WinFspMounter::ensure(std::uint32_t windowsSession, Backend& backend, std::string& error) {
    std::lock_guard lifecycle(lifecycleLock_);
    std::shared_ptr<FsBridge> oldBridge;
    std::shared_ptr<UserProcess> oldProcess;
    {
        std::lock_guard lock(stateLock_);
        if (bridge_ && session_ == static_cast<std::int64_t>(windowsSession) && bridge_->healthy()) return bridge_;
        // Cleared before the retirement, so the end of the old helper is not taken for a crash.
        if (generation_) generation_->store(false);
        generation_.reset();
        oldBridge = std::move(bridge_);
        oldProcess = std::move(process_);
        session_ = -1;
    }
    retire(std::move(oldBridge), std::move(oldProcess));

    std::shared_ptr<UserProcess> process = options_.launcher ? options_.launcher(windowsSession) : nullptr;
    if (!process) {
        error = "drive_helper_failed";
        return nullptr;
    }
    // Starts false: a helper that dies before it is installed is told through error, not through
    // the failure handler.
    Mark mark = std::make_shared<std::atomic<bool>>(false);
    FsBridge::Pipes pipes;
    // The pipes share ownership of the process, so it outlives any read or write of the bridge.
    pipes.read = [process](std::uint8_t* buffer, std::size_t capacity) { return process->read(buffer, capacity); };
    pipes.write = [process](const std::vector<std::uint8_t>& bytes) { return process->write(bytes.data(), bytes.size()); };
    pipes.closeInput = [process] { process->closeInput(); };
    auto bridge = std::make_shared<FsBridge>(backend, std::move(pipes), [this, mark] { onHelperGone(mark); },
                                             options_.workers, options_.clock, options_.events);
    const std::string raw = bridge->waitReady(options_.readyTimeoutMs);
    // An empty text means ready. The second test catches a helper that died just after saying so.
    if (raw.empty() && bridge->healthy()) {
        std::lock_guard lock(stateLock_);
        bridge_ = bridge;
        process_ = process;
        session_ = windowsSession;
        generation_ = mark;
        mark->store(true);
        return bridge;
    }
    // "winfsp_missing" is not passed on to the caller, who gets the general error; the flag set
    // below makes available() answer false instead.
    error = raw == "winfsp_missing" || raw.empty() ? "drive_helper_failed" : raw;
    {
        std::lock_guard lock(stateLock_);
        winfspMissing_ = raw == "winfsp_missing";
    }
    // A helper that never became ready is not given the usual 8 s to leave.
    process->terminate();
    retire(std::move(bridge), std::move(process));
    return nullptr;
}

void WinFspMounter::onHelperGone(const Mark& mark) {
    if (!mark->load()) return;
    std::function<void()> handler;
    {
        std::lock_guard lock(stateLock_);
        // Checked again under the lock, since the bridge may have been retired after the first
        // look.
        if (generation_ == mark && mark->load()) handler = failureHandler_;
    }
    // Called without stateLock_, so a handler that asks available() does not deadlock.
    if (handler) handler();
}

// Gives one outcome per request, in the same order, also when no helper could be started. An empty
// list still starts or replaces the helper.
std::vector<MountOutcome> WinFspMounter::mount(std::uint32_t windowsSession, Backend& backend,
                                               const std::vector<MountRequest>& requests) {
    std::string error;
    std::shared_ptr<FsBridge> bridge;
    try {
        bridge = ensure(windowsSession, backend, error);
    } catch (const std::exception& e) {
        // Just this exact text is passed on; other exception texts become the general error.
        error = std::string(e.what()) == "no_interactive_session" ? "no_interactive_session" : "drive_helper_failed";
        bridge.reset();
    }
    std::vector<MountOutcome> outcomes;
    for (const MountRequest& request : requests) {
        if (bridge) {
            outcomes.push_back(bridge->mountShare(request, kMountTimeoutMs));
        } else {
            MountOutcome failed;
            failed.token = request.token;
            failed.error = error.empty() ? "drive_helper_failed" : error;
            outcomes.push_back(std::move(failed));
        }
    }
    return outcomes;
}

// The copied pointer keeps the bridge alive for the caller even if a shutdown takes it out
// meanwhile.
std::shared_ptr<FsBridge> WinFspMounter::currentBridge() {
    std::lock_guard lock(stateLock_);
    return bridge_;
}

void WinFspMounter::setReadOnly(const std::string& token, bool readOnly) {
    if (auto bridge = currentBridge()) bridge->setReadOnly(token, readOnly);
}

std::vector<std::string> WinFspMounter::unmount(const std::vector<std::string>& tokens) {
    // Without a helper there is no file system of it left.
    const std::shared_ptr<FsBridge> bridge = currentBridge();
    if (!bridge || tokens.empty()) return {};
    // A helper that stopped reading its input holds the bridge's writes until it is ended, which
    // the shutdown after this does: the asking runs on a thread that shares the bridge, and what
    // it has not confirmed by the deadline is left.
    struct Asked {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::vector<std::string>> left;
    };
    // Shared with the thread, which may still be asking after this call has given up and returned.
    auto asked = std::make_shared<Asked>();
    try {
        startThread(ThreadRole::fsUnmount, [bridge, tokens, asked] {
            std::vector<std::string> left = bridge->unmountShares(tokens, kUnmountTimeoutMs);
            std::lock_guard lock(asked->mutex);
            asked->left = std::move(left);
            asked->done.notify_all();
        }).detach();
    } catch (...) {
        // No thread could be started, so the bridge is asked directly and the wait below does not
        // apply.
        return bridge->unmountShares(tokens, kUnmountTimeoutMs);
    }
    std::unique_lock lock(asked->mutex);
    // Up to 10000 + 2000 = 12000 ms, so that the bridge's own deadline can answer first with the
    // tokens that are really left.
    asked->done.wait_for(lock, std::chrono::milliseconds(kUnmountTimeoutMs + kUnmountSlackMs),
                         [&] { return asked->left.has_value(); });
    // Without an answer nothing is confirmed, so all the tokens count as left.
    return asked->left ? *asked->left : tokens;
}

std::string WinFspMounter::open(std::uint32_t windowsSession, const std::string& token) {
    std::shared_ptr<FsBridge> bridge;
    {
        std::lock_guard lock(stateLock_);
        // With no helper session_ is -1, which no session number equals: in 64 bits even
        // 0xFFFFFFFF is 4294967295.
        if (session_ != static_cast<std::int64_t>(windowsSession)) return "no_interactive_session";
        bridge = bridge_;
    }
    if (!bridge) return "drive_open_unavailable";
    return bridge->openShare(token);
}

void WinFspMounter::sessionEnded() {
    if (auto bridge = currentBridge()) bridge->closeOpens();
}

// Waits for a mount that is still starting a helper. Nothing marks the mounter as closed, so a
// later mount starts a new one.
void WinFspMounter::shutdown() {
    std::lock_guard lifecycle(lifecycleLock_);
    std::shared_ptr<FsBridge> bridge;
    std::shared_ptr<UserProcess> process;
    {
        std::lock_guard lock(stateLock_);
        if (generation_) generation_->store(false);
        generation_.reset();
        bridge = std::move(bridge_);
        process = std::move(process_);
        session_ = -1;
    }
    retire(std::move(bridge), std::move(process));
}

void WinFspMounter::setFailureHandler(std::function<void()> handler) {
    std::lock_guard lock(stateLock_);
    failureHandler_ = std::move(handler);
}

}  // namespace host::drive::fs
