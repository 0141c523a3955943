// The service's end of one drive file-system helper: a reader thread takes its frames, file
// requests run on the session's request table through a pool of workers and are answered by id,
// control exchanges (ready, mount, unmount, read-only, open) wait for the helper's events. The
// bridge also keeps each share's read-only state, so a helper cannot write where the client
// refuses it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drive/drive_events.h"
#include "drive/drive_mounters.h"
#include "drive/drive_names.h"
#include "drive/drive_request_table.h"
#include "drive/drive_requests.h"
#include "drive/fs/fs_wire.h"
#include "drive/upload_sightings.h"

namespace host::drive::fs {

inline constexpr std::size_t kBridgeWorkers = 12;
inline constexpr std::size_t kMaxQueuedTasks = 128;
// Listings in progress whose tallies of left-out names the bridge keeps; past this it forgets
// them all (a listing never finished would otherwise stay for good).
inline constexpr std::size_t kListingTalliesMax = 256;

// A fixed pool of threads over one first-in first-out queue.
class WorkQueue {
public:
    ~WorkQueue();
    // Throws std::system_error when a thread cannot start (those already started are stopped).
    void start(std::size_t threads);
    // False when stopped or 128 tasks already wait.
    bool post(std::function<void()> task);
    // Drops the queued tasks and joins every worker; idempotent. Not from a worker.
    void stop();

private:
    void run();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

class FsBridge {
public:
    struct Pipes {
        wire::ReadFn read;                                           // the helper's standard output
        std::function<bool(const std::vector<std::uint8_t>&)> write;  // its standard input
        std::function<void()> closeInput;
    };

    // Starts the workers and the reader thread; throws std::system_error when one cannot start.
    // A refused delete is recorded through `events` (the service's operational log).
    FsBridge(Backend& backend, Pipes pipes, std::function<void()> onReaderExit,
             std::size_t workers = kBridgeWorkers, WaitClock clock = steadyWaitClock(),
             DriveEventSink events = operationalDriveEvents(),
             std::function<std::int64_t()> uploadClockMs = {});
    // Runs shutdown. Never from the bridge's own reader or worker threads.
    ~FsBridge();
    FsBridge(const FsBridge&) = delete;
    FsBridge& operator=(const FsBridge&) = delete;

    bool healthy();
    bool sendFrame(const wire::Frame& frame);
    // "stop" to the helper and its input closed; idempotent.
    void stop();
    // stop, the workers stopped and joined, the reader joined; idempotent.
    void shutdown();

    // Empty once the helper said "ready"; else "winfsp_missing" or "drive_helper_failed".
    std::string waitReady(std::int64_t timeoutMs);
    MountOutcome mountShare(const MountRequest& request, std::int64_t timeoutMs);
    void forgetShare(const MountRequest& request);
    bool unmountShare(const std::string& token, std::int64_t timeoutMs);
    // Asks the helper to unmount each share and waits, with one deadline for all, for its
    // answers; the tokens it did not confirm.
    std::vector<std::string> unmountShares(const std::vector<std::string>& tokens, std::int64_t timeoutMs);
    void setReadOnly(const std::string& token, bool readOnly);
    std::string openShare(const std::string& token);
    void closeOpens();

private:
    struct Share {
        std::string token;
        bool readOnly = false;
    };

    void readLoop();
    void call(const wire::Frame& frame);
    void reply(std::uint32_t id, const Result& result);
    void replyError(std::uint32_t id, const char* code);
    void noteRefusedDelete(const std::string& error);
    // Tallies the pages of one folder's listing; at its last page, one event when the client's
    // folder held names Windows cannot take (the table left them out of the pages).
    void noteListing(const std::string& folder, std::uint32_t cursor, const Result& page);
    // Takes the upload temporaries out of a listed page, as the WebDAV path never shows them. Those
    // the listings have seen unchanged long enough to be leftovers (UploadSightings, by
    // `uploadClockMs`, this host's steady clock unless a test gives one) are collected, and at the
    // listing's last page returned, to be deleted.
    std::vector<std::string> hideUploads(const std::string& share, const std::string& path, std::uint32_t cursor,
                                         Result& page);
    void onEvent(const std::string& text);
    bool knownToken(const std::string& token) const;  // stateLock_ held

    Backend& backend_;
    Pipes pipes_;
    std::function<void()> onReaderExit_;
    const WaitClock clock_;
    const DriveEventSink events_;
    WorkQueue workers_;
    std::mutex stateLock_;
    std::mutex writeLock_;
    std::mutex joinLock_;
    std::condition_variable stateChanged_;
    std::thread reader_;
    bool running_ = true;
    bool ready_ = false;
    bool stopping_ = false;
    std::string failure_;
    std::map<std::string, Share> sharesById_;
    std::map<std::string, MountOutcome> outcomes_;
    std::set<std::string> unmounted_;
    std::map<std::string, int> unmountWaiters_;
    struct ListingTally {
        std::uint64_t listed = 0;
        std::uint64_t skipped = 0;
    };
    std::mutex listingLock_;
    std::map<std::string, ListingTally> listings_;  // share id "/" path
    std::map<std::string, std::vector<std::string>> sweeping_;  // the same: leftovers until the last page
    UploadSightings sightings_;                                 // share id "/" path of each temporary
    const std::function<std::int64_t()> uploadClockMs_;
    std::uint32_t openCounter_ = 0;
    std::uint32_t pendingOpenId_ = 0;
    std::string pendingOpenToken_;
    std::string openError_;
    bool openDone_ = false;
    bool opensClosed_ = false;
};

}  // namespace host::drive::fs
