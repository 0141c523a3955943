#include "broker/requests/pending_connection_watcher.h"

#include <system_error>

#include "foundation/platform/thread_start.h"

namespace host {

PendingConnectionWatcher::PendingConnectionWatcher(std::function<void()> notify, PendingConnectionSettings settings,
                                                   ConnectionAccess access,
                                                   std::unique_ptr<PendingWatchEvents> events)
    : notify_(std::move(notify)),
      settings_(std::move(settings)),
      access_(std::move(access)),
      events_(std::move(events)),
      thread_(startThread(ThreadRole::connectionWatcher, [this] { run(); })) {}

PendingConnectionWatcher::~PendingConnectionWatcher() {
    events_->signalStop();
    if (thread_.joinable()) thread_.join();
}

std::pair<bool, bool> PendingConnectionWatcher::pass() {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::symlink_status(settings_.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return {false, true};
    if (ec || !std::filesystem::exists(status)) return {false, false};
    if (settings_.stepHook) return settings_.stepHook();
    try {
        const bool committed = connectionRequestStep(access_);
        ConnectionGuardPtr state = lockConnectionSettings(access_);
        const std::optional<ConnectionRequest> stored = access_.loadRequest();
        const bool retry = stored && stored->needsWork();
        // A commit by the settings program's process shows as a new approved host id.
        const bool seen = stored && stored->committed && !stored->approvedCredentials.hostId.empty() &&
                          stored->approvedCredentials.hostId != lastNotifiedHostId_;
        const bool notify = committed || seen;
        if (notify && stored) lastNotifiedHostId_ = stored->approvedCredentials.hostId;
        return {notify, retry};
    } catch (const std::exception&) {
        return {false, true};
    }
}

void PendingConnectionWatcher::seed() {
    if (settings_.stepHook) return;
    try {
        ConnectionGuardPtr state = lockConnectionSettings(access_);
        const std::optional<ConnectionRequest> stored = access_.loadRequest();
        if (stored && stored->committed) lastNotifiedHostId_ = stored->approvedCredentials.hostId;
    } catch (const std::exception&) {
        // Unread: the first pass notifies as before.
    }
}

void PendingConnectionWatcher::run() {
    const std::filesystem::path folder = settings_.path.parent_path();
    seed();
    for (;;) {
        if (!events_->hasChange()) events_->openChange(folder);
        bool retry = true;
        try {
            const auto [notify, again] = pass();
            retry = again;
            if (notify && notify_) notify_();
        } catch (...) {
            retry = true;
        }
        std::optional<std::uint32_t> timeout;
        if (retry) {
            timeout = settings_.pollInterval;
        } else if (!events_->hasChange()) {
            timeout = settings_.retryInterval;
        }
        switch (events_->wait(timeout)) {
            case PendingWatchEvents::Wake::stop:
                events_->closeChange();
                return;
            case PendingWatchEvents::Wake::change:
                if (!events_->nextChange()) events_->closeChange();
                break;
            case PendingWatchEvents::Wake::failed:
                events_->closeChange();
                if (events_->waitStop(settings_.retryInterval)) return;
                break;
            case PendingWatchEvents::Wake::timeout:
                break;
        }
    }
}

}  // namespace host
