// The per-session clipboard object of the session worker. It owns one window thread with a
// hidden message-only window, OLE, the clipboard format listener and the timers; it takes the
// client's clipboard messages from the worker pipe's thread ("clip.packet" payloads), does the
// urgent part of each there and queues the rest for the window thread; it sends its own
// messages back to the service stamped with the channel generation. It reaches the clipboard
// only through ClipboardWorkerAccess, so the logic runs against any binding.
//
// Threads: the pipe thread (constructor, handleMessage, shutdown, destructor) and the window
// thread (everything that touches the clipboard, the window, the timers and the transfers).
// stateLock guards the queues, the limits, the active transfer and the sync state; offersLock
// the live pull offers. No path holds both.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/model/files/clipboard_storage.h"
#include "clipboard/model/system/clipboard_write.h"
#include "clipboard/model/files/incoming_files.h"
#include "clipboard/model/system/pull_offer.h"
#include "clipboard/model/system/snapshot.h"
#include "clipboard/model/files/source_files.h"
#include "clipboard/model/system/window_system.h"
#include "clipboard/redirect/change_watch.h"
#include "clipboard/redirect/clipboard_chunks.h"
#include "clipboard/redirect/queue_overflow.h"
#include "clipboard/redirect/recent_ids.h"
#include "foundation/text/json.h"

namespace host {

using host::clipboard::WindowHandle;

inline constexpr std::uint32_t kStorageExpiryPeriodMs = 3600000;

struct ClipboardWorkerAccess {
    std::function<host::clipboard::Snapshot(WindowHandle, bool allowText, bool allowFiles)> readClipboard;
    // Clipboard writes and pull offer publication of the receiving side.
    std::function<std::uint32_t(WindowHandle, const std::u16string&, std::optional<std::uint32_t>)> writeText;
    std::function<std::uint32_t(WindowHandle, const std::vector<std::u16string>&, std::optional<std::uint32_t>)>
        writeFiles;
    // A pushed text as the client sent it (UTF-8); empty: converted and given to writeText.
    std::function<std::uint32_t(WindowHandle, std::span<const std::uint8_t>, std::optional<std::uint32_t>)>
        writeTextUtf8;
    std::function<host::clipboard::Snapshot(WindowHandle, const host::clipboard::ReadOptions&)> readClipboardWith;
    std::function<std::uint32_t(const std::shared_ptr<host::clipboard::PullOffer>&, std::optional<std::uint32_t>)>
        publishOffer;
    std::function<bool(const std::shared_ptr<host::clipboard::PullOffer>&)> offerOnClipboard;
    std::function<std::uint32_t(const std::shared_ptr<host::clipboard::PullOffer>&)> clearOffer;
    // The clipboard's sequence number (GetClipboardSequenceNumber).
    std::function<std::uint32_t()> sequenceNumber;
    // Replacements of the writers of a completed pushed transfer; the worker leaves them empty.
    host::clipboard::StagedPublishHooks stagedPublishHooks;
    host::clipboard::ChangeWatchAccess changeWatch;
    std::function<std::uint32_t()> formatClasses;
    std::function<std::uint64_t()> tickCount;
    // The window, timer, wait and OLE calls of the window thread.
    host::clipboard::WindowSystemAccess windows;
};

// The real clipboard, files and windows of this build.
ClipboardWorkerAccess defaultClipboardWorkerAccess();

// The format codes of the transfer diagnostics.
std::uint32_t transferFormatCode(std::string_view format);

class ClipboardWorker {
public:
    struct Limits {
        std::uint64_t maxFiles = 128;
        std::uint64_t maxFileBytes = 268435456;
        std::uint64_t maxTotalBytes = 536870912;
        std::uint64_t maxTextBytes = 131072;
        std::uint64_t maxTextUnits = 32768;
        bool limitsProfile = false;
        bool richFormats = false;
        bool pullOffers = false;
        bool pasteNotifications = false;
        bool scaleProfile = false;
        std::uint64_t maxEntries = 10000;
        std::uint64_t maxDepth = 32;
        std::uint64_t maxPathChars = 160;
        std::uint64_t maxRichBytes = 8388608;

        host::clipboard::SourceLimits sourceLimits() const;
    };

    // Starts the window thread. An empty `storageRoot` is the session user's own folder
    // (clipboardLocalStorageFolder), where virtual files are staged to send and received content
    // is kept. Throws WindowsOperationError "Clipboard wake event" or the system error of thread
    // creation.
    ClipboardWorker(std::string sessionId, std::function<void(const std::string&)> sendToService,
                    std::function<bool()> desktopAvailable, std::u16string storageRoot, ClipboardWorkerAccess access);
    ~ClipboardWorker();
    ClipboardWorker(const ClipboardWorker&) = delete;
    ClipboardWorker& operator=(const ClipboardWorker&) = delete;

    // Stops the window thread and joins it. Not from the window thread.
    void shutdown();

    // Pipe thread: one "clip.packet" payload of the given generation (0: none).
    void handleMessage(const Json& payload, std::uint64_t generation);

    // Any thread.
    void send(const std::string& text);
    void sendPacket(const std::string& text, std::uint64_t generation);
    void sendError(const std::string& requestId, const std::string& reason);

    // Failure diagnostics of a stage (1..99): at most kFailureDiagnosticsSent of each stage are
    // sent in a period of kFailureDiagnosticsPeriodMs on the tick clock, the rest are counted, and
    // the next one sent carries that count as "dropped".
    static constexpr std::uint32_t kFailureDiagnosticsSent = 8;
    static constexpr std::uint64_t kFailureDiagnosticsPeriodMs = 3600000;

    // Observers (any thread).
    bool stopped() const { return stopped_.load(); }
    bool ready() const { return ready_.load(); }
    bool watchEnabled() const { return watchEnabled_.load(); }
    std::uint64_t channelGeneration() const { return channelGeneration_.load(); }
    Limits limitsSnapshot();
    // The window thread's window once it exists (0 before and after).
    WindowHandle window() const { return windowHandle_.load(); }

private:
    friend std::int64_t clipboardWorkerWindowProc(WindowHandle, std::uint32_t, std::uint64_t, std::int64_t);

    struct TransferDiag {
        bool open = false;
        bool outgoing = false;
        std::uint32_t format = 0;
        std::uint64_t items = 0;
        std::uint64_t bytes = 0;
        std::uint32_t expected = 0;
    };
    struct LastSent {
        bool set = false;
        bool text = false;
        std::vector<host::clipboard::TransferredEntry> files;
        std::vector<std::uint64_t> sizes;
        std::vector<std::string> digests;
        std::uint32_t sequence = 0;
    };
    // Window thread.
    void threadMain();
    void pumpMessages();
    // Ends the active transfer with "clipboard.error" when its sender overran the queue.
    void answerOverrun();
    void failMessage(const Json& message, const char* failureText, bool standardException);
    void dispatch(const Json& message);
    void requireTransferActive();
    void requireDirectionAllowed(bool outgoing, bool text);
    Json nextTransferMessage(std::uint32_t seconds);
    Json awaitMessage(const std::string& type, const std::string& requestId, std::uint64_t index, std::uint64_t offset);
    void waitPass();
    void endTransfer();
    void discardIncompleteTransfer();
    std::vector<std::u16string> clipboardFilePaths();
    void closeTransport(bool clearPublishedOffer);
    bool claimTransferId(const std::string& requestId, bool outgoing);

    // Change watch.
    void updateChangeWatch();
    void onClipboardChanged(std::uint32_t sequence);
    void reportChange();
    void sendIntent(std::uint32_t sequence, const std::string& kind);
    std::string kindName(std::uint32_t mask) const;
    void withdrawSourceOffers();

    // Diagnostics.
    void sendDiag(std::uint32_t stage, bool ok, std::uint32_t error, std::uint32_t cause, bool pullMode,
                  std::uint32_t win32);
    void sendWatchDiag(std::uint32_t stage, std::uint32_t error, std::uint32_t items);
    void openTransferDiag(bool outgoing, std::uint32_t format, std::uint64_t items, std::uint64_t bytes);
    void closeTransferDiag();
    void failTransferDiag(const Json& message, const std::string& failureText, const std::string& publicReason);

    // Sending local content.
    void serveRead(const Json& request);
    void sendOffer(const std::string& requestId, std::unique_ptr<host::clipboard::SourceOffer> offer,
                   const Limits& limits, std::uint32_t sequence);
    void sendBegin(const std::string& requestId, host::clipboard::SourceTransfer& transfer, const Limits& limits);
    void sendTreeEntries(const std::string& requestId, const std::vector<host::clipboard::Item>& items,
                         const host::clipboard::SourceOffer* offer);
    void sendPlainText(const std::string& requestId, const host::clipboard::Snapshot& snapshot, const Limits& limits);
    void sendFileList(const std::string& requestId, const host::clipboard::Snapshot& snapshot, const Limits& limits);
    void commitPlainSend(const std::string& requestId, LastSent record);
    void servePull(const Json& request);
    // The push sender: `chunk` reads the next bytes of an item, `digest` ends it.
    void sendItemsWindowed(const std::string& requestId, std::uint64_t count,
                           const std::function<std::uint64_t(std::uint64_t)>& itemSize,
                           const std::function<std::vector<std::uint8_t>(std::uint64_t, std::uint64_t, std::size_t)>& chunk,
                           const std::function<std::string(std::uint64_t)>& digest, const Limits& limits,
                           std::vector<std::string>* digests);
    std::string sendBufferLockstep(const std::string& requestId, std::uint64_t index,
                                   const std::vector<std::uint8_t>& bytes);
    void runTransferChecks();
    void applyWaitingAnswers(SendWindow& window, const std::string& requestId);

    // Receiving (the client's content on this machine).
    struct OfferState {
        std::uint64_t generation = 0;
        bool operationActive = false;
        bool readersWaiting = false;
        bool pullSent = false;
    };
    struct AckWindow {
        bool windowed = false;
        std::uint64_t chunks = 4;
        std::uint64_t bytes = 131072;
        std::uint64_t chunksSince = 0;
        std::uint64_t bytesSince = 0;
    };
    using OfferSlot = std::shared_ptr<std::weak_ptr<host::clipboard::PullOffer>>;
    void handlePullReply(const Json& message);
    void cancelOfferPulls();
    void expireOffer(const std::string& offerId);
    void withdrawOffer(const std::string& offerId);
    void handleOffer(const Json& message);
    void handleBegin(const Json& message);
    void handleEntries(const Json& message);
    void handleIncoming(const Json& message);
    void endPasteWaiting();
    void readOfferContent(const Json& message, const std::string& format, const Limits& limits);
    void startIncomingContent(const std::string& format, std::vector<host::clipboard::Item> items,
                              const Limits& limits);
    void publishRemoteOffer(const Limits& limits, const std::string& format, std::vector<host::clipboard::Item> items);
    host::clipboard::PullOptions treeOfferOptions(const Limits& limits);
    host::clipboard::PullHooks offerHooks(const OfferSlot& slot, const Limits& limits);
    void updatePasteWaiting(std::uint64_t generation);  // offersLock_ held
    void onOfferOperation(const OfferSlot& slot, std::uint64_t generation, bool active, std::int32_t result);
    std::shared_ptr<host::clipboard::Storage> ensureStorage();
    // Timer 5 (hourly once the storage is open): expired transfers go even while no transfer asks for room.
    void expireStorage();
    std::vector<host::clipboard::Item> readItems(const Json& array, const std::string& format, const Limits& limits,
                                                    std::size_t maxItems);
    void resetIncoming();

    void queueLocked(const Json& payload, std::uint64_t generation, bool front);
    void wakeLocked();
    std::string sessionQuoted() const;

    const std::string sessionId_;
    const std::function<void(const std::string&)> sendToService_;
    const std::function<bool()> desktopAvailable_;
    const std::u16string storageRoot_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> transferCancelled_{false};
    std::thread thread_;
    std::atomic<WindowHandle> windowHandle_{0};
    const ClipboardWorkerAccess access_;
    std::atomic<std::uint64_t> channelGeneration_{0};
    Limits limits_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> watchEnabled_{false};
    std::atomic<bool> textToLocal_{false};
    std::atomic<bool> filesToLocal_{false};
    std::atomic<bool> textToRemote_{false};
    std::atomic<bool> filesToRemote_{false};
    std::atomic<bool> settledProfile_{false};
    std::atomic<bool> intentProfile_{false};
    std::atomic<bool> pullQueueProfile_{false};
    std::deque<std::string> cancelledPulls_;
    std::uint32_t watchEpoch_ = 0;
    std::uint32_t receiveWatchEpoch_ = 0;
    std::optional<std::pair<std::uint32_t, std::string>> lastIntent_;
    host::clipboard::ChangeWatch changeWatch_;
    host::clipboard::WaitEvent wakeEvent_;
    std::mutex stateLock_;
    std::condition_variable stateChanged_;
    std::deque<Json> messageQueue_;
    std::deque<Json> transferInbox_;
    std::string activeTransferId_;
    bool activeTransferOutgoing_ = false;
    // The transfer whose sender overran the message queue and the request answered busy for a
    // full queue, each with its own rule (stateLock_).
    QueueOverflow queueOverflow_;
    bool clipboardSyncSet_ = false;
    bool clipboardSync_ = false;
    std::string syncKey_;
    std::uint64_t syncSequence_ = 0;
    bool syncKeySet_ = false;
    // The ids of this channel's recent transfers when it is not synchronised: a repeated one is
    // refused while it is among the newest kUsedTransferIds.
    static constexpr std::size_t kUsedTransferIds = 4096;
    RecentIds usedTransferIds_{kUsedTransferIds};
    bool textTransfer_ = false;
    bool transferCommitted_ = false;
    TransferDiag transferDiag_;
    std::atomic<std::int32_t> remoteFailure_{0};
    // The flood guard of the failure diagnostics, one per stage. Pull failures are reported from
    // the paste's threads too, so it has a lock of its own, taken alone.
    struct FailureBudget {
        bool started = false;
        std::uint64_t periodStart = 0;  // tick
        std::uint32_t sent = 0;         // in this period
        std::uint64_t held = 0;         // since the last one sent
    };
    std::mutex failureBudgetLock_;
    std::array<FailureBudget, 100> failureBudgets_{};
    host::clipboard::SourceOfferRegistry offerRegistry_;
    std::mutex offersLock_;
    std::vector<std::shared_ptr<host::clipboard::PullOffer>> offers_;
    std::shared_ptr<host::clipboard::PullOffer> publishedOffer_;
    std::atomic<std::uint32_t> pendingOwnWrite_{0};
    LastSent lastSent_;
    std::mutex lastSentLock_;
    std::optional<std::uint32_t> pendingChange_;

    // The active incoming transfer (window thread).
    std::optional<std::uint32_t> startSequence_;
    bool offerMode_ = false;
    std::string incomingFormat_;
    std::vector<std::uint64_t> itemSizes_;
    bool entriesPending_ = false;
    std::uint64_t announcedEntries_ = 0, announcedFiles_ = 0, announcedTops_ = 0, announcedBytes_ = 0;
    std::vector<host::clipboard::Item> treeItems_;
    std::vector<std::int64_t> treeTimes_;
    std::unique_ptr<host::clipboard::IncomingFiles> incomingFiles_;
    std::unique_ptr<host::clipboard::IncomingContent> incomingContent_;
    std::vector<host::clipboard::IncomingEntry> keptEntries_;
    std::uint64_t currentItem_ = 0;
    std::uint64_t itemReceived_ = 0;
    std::vector<std::uint8_t> textBuffer_;
    std::vector<std::string> receivedDigests_;
    AckWindow ackWindow_;
    bool echoMatch_ = false;
    std::shared_ptr<host::clipboard::Storage> storage_;

    // Pull offers and their pulls (offersLock_).
    std::map<std::string, OfferState> offerStates_;
    RecentIds withdrawnOfferIds_{16};
    std::uint64_t pullCounter_ = 0;
    std::map<std::uint64_t, std::string> pullRequestIds_;
    std::map<std::string, std::uint64_t> pullRequestSeqs_;
    std::map<std::uint64_t, std::weak_ptr<host::clipboard::PullOffer>> pullRequestOffers_;
    std::atomic<bool> pasteWaiting_{false};
    std::atomic<bool> pasteWaitingAnnounced_{false};
    std::atomic<std::uint32_t> pasteWaitCounter_{0};
    std::uint64_t pendingChangeTime_ = 0;
};

// The window procedure of the worker's hidden window (class "Zorvane.Clipboard.Worker.v1").
std::int64_t clipboardWorkerWindowProc(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                       std::int64_t lParam);

// True on the interactive "Default" desktop of a user session.
bool isInteractiveDefaultDesktop();
// That, and a message-only "STATIC" window can be made.
bool probeClipboardWindow();

}  // namespace host
