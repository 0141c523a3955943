// The service's pending-connection watcher: a thread that keeps stepping the stored connection
// request while it needs work, and tells the service to reload its registration once an
// approval was stored (by this watcher or by the settings program's process). It wakes on
// every rename in the private folder (each save of the request ends with one) and polls while
// the request needs work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "broker/requests/connection_request.h"

namespace host {

// The stop event and the folder's change notification of the watcher's thread.
class PendingWatchEvents {
public:
    enum class Wake { stop, change, timeout, failed };
    virtual ~PendingWatchEvents() = default;
    // Sets the stop event; any thread.
    virtual void signalStop() = 0;
    // FindFirstChangeNotificationW on `folder` for file name changes; false leaves no handle.
    virtual bool openChange(const std::filesystem::path& folder) = 0;
    virtual bool hasChange() const = 0;
    virtual void closeChange() = 0;
    // Waits on the stop event and, when open, the change handle; no time-out waits for ever.
    virtual Wake wait(std::optional<std::uint32_t> timeoutMs) = 0;
    // FindNextChangeNotification; false when the handle is no longer usable.
    virtual bool nextChange() = 0;
    // Waits on the stop event alone; true when it is set.
    virtual bool waitStop(std::uint32_t timeoutMs) = 0;
};

// Throws WindowsOperationError "Pending connection stop event".
std::unique_ptr<PendingWatchEvents> platformPendingWatchEvents();

struct PendingConnectionSettings {
    std::filesystem::path path;  // the request file
    // (notify, retry) instead of the step; empty in the service.
    std::function<std::pair<bool, bool>()> stepHook;
    std::uint32_t pollInterval = 1000;   // while the request needs work
    std::uint32_t retryInterval = 1000;  // without a change handle
};

class PendingConnectionWatcher {
public:
    // Starts the thread. `access` is the connection request binding the step uses.
    PendingConnectionWatcher(std::function<void()> notify, PendingConnectionSettings settings,
                             ConnectionAccess access = nativeConnectionAccess(),
                             std::unique_ptr<PendingWatchEvents> events = platformPendingWatchEvents());
    // Signals the stop event and joins the thread.
    ~PendingConnectionWatcher();
    PendingConnectionWatcher(const PendingConnectionWatcher&) = delete;
    PendingConnectionWatcher& operator=(const PendingConnectionWatcher&) = delete;

    const PendingConnectionSettings& settings() const { return settings_; }

private:
    void run();
    // A commit stored before the service started is the registration the service loads at
    // start: remembered as notified, so that the first pass does not reload (and tear down a
    // session that began meanwhile).
    void seed();
    // One pass: (notify, retry).
    std::pair<bool, bool> pass();

    std::function<void()> notify_;
    PendingConnectionSettings settings_;
    ConnectionAccess access_;
    std::unique_ptr<PendingWatchEvents> events_;
    std::string lastNotifiedHostId_;
    std::thread thread_;
};

}  // namespace host
