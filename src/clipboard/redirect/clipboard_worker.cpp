/*
 * Runs a session's clipboard exchange on one window thread: it takes queued messages one at a
 * time, dispatches each, and pumps window messages between them. Other threads reach it through
 * queues under stateLock_, atomic flags and wakeEvent_. A transfer begins when claimTransferId
 * accepts its id, draws later messages from transferInbox_ through nextTransferMessage, and is
 * cleared by endTransfer. A dispatch that throws goes to failMessage, which answers the sender and
 * resets the transfer. Shutdown raises the flags first, then wakes and joins the thread, which
 * tears down its window and OLE itself.
 */
#include "clipboard/redirect/clipboard_worker.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "clipboard/model/system/clipboard_open.h"
#include "clipboard/model/system/pull_publish.h"
#include "clipboard/redirect/clipboard_codec.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace cb = host::clipboard;

namespace {

constexpr char16_t kWindowClass[] = u"Zorvane.Clipboard.Worker.v1";
constexpr char16_t kWindowTitle[] = u"Zorvane Clipboard";

// The class is registered once per process; a failed registration is tried again by the next
// worker.
std::mutex& classLock() {
    static std::mutex lock;
    return lock;
}
// Read and written under classLock(), since several workers in one process may start their window
// threads together.
bool classRegistered = false;

// An empty root is the session user's own folder, for what is staged to send as for what is
// received. A folder that cannot be found now stays empty: staging then refuses it, and the
// receiving side asks again when it first stores.
std::u16string storageFolderOr(std::u16string root) {
    if (!root.empty()) return root;
    try {
        return cb::clipboardLocalStorageFolder();
    } catch (const std::exception&) {
        return {};
    }
}

bool isRequestIdCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Accepts 1 to 64 characters from the small alphabet above. Both claimTransferId and sendError
// apply it, so an id outside this form neither starts a transfer nor gets an error reply.
bool isTransferId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!isRequestIdCharacter(c)) return false;
    return true;
}

// 32 lower-case hexadecimal digits, '-', 16 more forming a non-zero 63-bit number.
std::optional<std::pair<std::string, std::uint64_t>> parseSyncRequestId(const std::string& id) {
    // 49 is 32 digits, the dash at index 32, and 16 digits at indexes 33 to 48. The length is
    // tested first, which keeps the fixed indexes below within the string.
    if (id.size() != 49 || id[32] != '-') return std::nullopt;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (std::size_t i = 0; i < 49; ++i)
        if (i != 32 && !hex(id[i])) return std::nullopt;
    std::uint64_t sequence = 0;
    for (std::size_t i = 33; i < 49; ++i) {
        const std::uint64_t digit = id[i] <= '9' ? static_cast<std::uint64_t>(id[i] - '0') : static_cast<std::uint64_t>(id[i] - 'a' + 10);
        // Tests for overflow before multiplying. With digit 15 the bound is 0x7FFFFFFFFFFFFFF, and
        // that value times 16 plus 15 is exactly the 63-bit maximum. A 16-digit number that starts
        // with 8 or more has passed the bound by its last digit and is refused.
        if (sequence > (0x7FFFFFFFFFFFFFFFULL - digit) / 16) return std::nullopt;
        sequence = sequence * 16 + digit;
    }
    // syncSequence_ starts at 0 and claimTransferId treats a number not above it as already seen,
    // so 0 could never name a new transfer.
    if (sequence == 0) return std::nullopt;
    return std::make_pair(id.substr(0, 32), sequence);
}

}  // namespace

std::uint32_t transferFormatCode(std::string_view format) {
    if (format == "text") return 1;
    if (format == "files") return 2;
    if (format == "richtext") return 3;
    if (format == "image") return 4;
    if (format == "tree") return 5;
    if (format == "offer") return 6;
    // 0 stands for any name not listed, so an unknown format yields a code instead of an error.
    // The comparison is case-sensitive.
    return 0;
}

ClipboardWorkerAccess defaultClipboardWorkerAccess() {
    ClipboardWorkerAccess a;
    a.readClipboard = [](WindowHandle window, bool allowText, bool allowFiles) {
        return cb::readSnapshot(window, allowText, allowFiles);
    };
    a.readClipboardWith = [](WindowHandle window, const cb::ReadOptions& options) {
        return cb::readSnapshot(window, options);
    };
    a.writeTextUtf8 = [](WindowHandle window, std::span<const std::uint8_t> utf8, std::optional<std::uint32_t> expected) {
        return cb::writeTextUtf8(window, utf8, expected);
    };
    a.writeText = [](WindowHandle window, const std::u16string& text, std::optional<std::uint32_t> expected) {
        return cb::writeText(window, text, expected);
    };
    a.writeFiles = [](WindowHandle window, const std::vector<std::u16string>& paths, std::optional<std::uint32_t> expected) {
        return cb::writeFiles(window, paths, expected, false);
    };
    a.publishOffer = [](const std::shared_ptr<cb::PullOffer>& offer, std::optional<std::uint32_t> expected) {
        return cb::publishPullOffer(offer, expected);
    };
    a.offerOnClipboard = [](const std::shared_ptr<cb::PullOffer>& offer) { return cb::isPullOfferOnClipboard(offer); };
    a.clearOffer = [](const std::shared_ptr<cb::PullOffer>& offer) { return cb::withdrawPullOffer(offer); };
    a.sequenceNumber = [] { return cb::sharedClipboardSystem().sequenceNumber(); };
    a.changeWatch = cb::changeWatchAccessOf(cb::sharedClipboardSystem());
    a.formatClasses = [] { return cb::formatClasses(); };
    a.windows = cb::sharedWindowSystem();
    // Copies the function out of `windows`, so it has to follow the assignment above; before it,
    // tickCount would be left empty.
    a.tickCount = a.windows.tickCount;
    return a;
}

cb::SourceLimits ClipboardWorker::Limits::sourceLimits() const {
    // The values are passed by position and share one integer type, so the compiler would not
    // notice two of them swapped. Keep this order in step with SourceLimits.
    return cb::SourceLimits{maxFiles, maxFileBytes, maxTotalBytes, maxTextBytes,
                            maxEntries, maxDepth,     maxPathChars,  maxRichBytes};
}

ClipboardWorker::ClipboardWorker(std::string sessionId, std::function<void(const std::string&)> sendToService,
                                 std::function<bool()> desktopAvailable, std::u16string storageRoot,
                                 ClipboardWorkerAccess access)
    : sessionId_(std::move(sessionId)),
      sendToService_(std::move(sendToService)),
      desktopAvailable_(std::move(desktopAvailable)),
      storageRoot_(storageFolderOr(std::move(storageRoot))),
      access_(std::move(access)) {
    changeWatch_.access = access_.changeWatch;
    changeWatch_.onSuppressed = [this](std::uint32_t code) { sendWatchDiag(10, code, 0); };
    // The watch needs a ready channel, the client's request and at least one direction from this
    // machine to the client. The conditions are read afresh on each call, so a changed flag takes
    // effect at the next check without rebuilding the watch.
    changeWatch_.mayWatch = [this] {
        return !stopped_.load() && ready_.load() && watchEnabled_.load() && (textToLocal_.load() || filesToLocal_.load()) &&
               desktopAvailable_();
    };
    changeWatch_.onChanged = [this](const std::string&, std::uint32_t sequence) { onClipboardChanged(sequence); };
    // 0 means that no write of our own is pending, so it must not match even a sequence number of
    // 0. Otherwise the numbers have to be equal, and a later change by another program is still
    // reported.
    changeWatch_.isOwnWrite = [this](std::uint32_t sequence) {
        const std::uint32_t own = pendingOwnWrite_.load();
        return own != 0 && own == sequence;
    };
    std::uint32_t error = 0;
    wakeEvent_ = access_.windows.createEvent(error);
    if (!wakeEvent_) throw WindowsOperationError("Clipboard wake event", error);
    // Starts last: threadMain uses the callbacks, the watch and the wake event at once, and
    // nothing may be set up behind its back.
    thread_ = startThread(ThreadRole::clipboardWorker, [this] { threadMain(); });
}

ClipboardWorker::~ClipboardWorker() {
    try {
        shutdown();
    } catch (...) {
    }
}

// The flags go up before the wake, so the thread finds stopped_ set when it leaves its wait, and a
// transfer in progress leaves nextTransferMessage. A second call is harmless to the join, because
// the thread is no longer joinable.
void ClipboardWorker::shutdown() {
    stopped_ = true;
    ready_ = false;
    watchEnabled_ = false;
    transferCancelled_ = true;
    std::vector<std::shared_ptr<cb::PullOffer>> offers;
    {
        std::lock_guard lock(offersLock_);
        // Copied so that offersLock_ is free while the offers are expired. The list itself is
        // emptied later by closeTransport on the window thread.
        offers = offers_;
    }
    for (const auto& offer : offers)
        if (offer) cb::expirePullOffer(*offer, "clipboard_transport_closed");
    access_.windows.setEvent(wakeEvent_);
    stateChanged_.notify_all();
    if (thread_.joinable()) {
        // A thread that joins itself would wait forever, so this case is reported as an error. The
        // flags are already set by then.
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        // The thread may be blocked in a synchronous file call that the wake event cannot
        // interrupt. The function is optional in the access table, hence the test.
        if (access_.windows.cancelSynchronousIo) access_.windows.cancelSynchronousIo(thread_);
        thread_.join();
    }
}

// ---- Messages out ----

std::string ClipboardWorker::sessionQuoted() const { return jsonQuote(sessionId_); }

void ClipboardWorker::send(const std::string& text) { sendPacket(text, channelGeneration_.load()); }

// A stopped worker throws, which unwinds a transfer that is still sending. A packet for a channel
// that is not ready or has been replaced is dropped silently, so data of generation 3 does not
// reach the client of generation 4.
void ClipboardWorker::sendPacket(const std::string& text, std::uint64_t generation) {
    if (stopped_.load()) throw std::runtime_error(kClipboardWorkerStopped);
    if (!ready_.load() || generation != channelGeneration_.load()) return;
    std::string packet = "{\"type\":\"clip.packet\",\"sessionId\":" + sessionQuoted() +
                         ",\"generation\":" + std::to_string(generation) + ",\"payload\":";
    packet.reserve(packet.size() + text.size() + 1);
    // The text goes in unquoted as the value of "payload", so it must already be one complete JSON
    // value.
    packet += text;
    packet += '}';
    sendToService_(packet);
}

// Does not throw, because it is called while another failure is being handled. If the reply cannot
// be sent, it is given up.
void ClipboardWorker::sendError(const std::string& requestId, const std::string& reason) {
    try {
        if (!isTransferId(requestId) || stopped_.load()) return;
        send(clipboardMessagePrefix("clipboard.error", requestId) + ",\"reason\":" + jsonQuote(reason) + "}");
    } catch (...) {
    }
}

ClipboardWorker::Limits ClipboardWorker::limitsSnapshot() {
    std::lock_guard lock(stateLock_);
    return limits_;
}

// ---- The window thread ----

void ClipboardWorker::pumpMessages() {
    // Takes what is waiting and does not block. Dispatching can run clipboardWorkerWindowProc, and
    // with it the change watch, in the middle of a transfer that calls waitPass.
    cb::WindowMessage message;
    while (access_.windows.peekMessage(message)) {
        if (message.message == cb::kWmQuit) {
            stopped_ = true;
            break;
        }
        access_.windows.dispatchMessage(message);
    }
}

void ClipboardWorker::threadMain() {
    const cb::WindowSystemAccess& w = access_.windows;
    bool oleReady = false;
    try {
        if (!desktopAvailable_()) {
            stopped_ = true;
            return;
        }
        // OLE belongs to the thread that initialises it, so it is also closed on this thread,
        // after the window has gone. oleReady keeps the two calls paired on the failure path too.
        oleReady = w.oleInitialize();
        {
            // The lock covers the test and the registration together, so two starting workers
            // cannot both register. A class that already exists counts as success.
            std::lock_guard lock(classLock());
            if (!classRegistered) {
                const std::uint32_t error = w.registerClass(kWindowClass, clipboardWorkerWindowProc);
                if (error != 0 && error != cb::kErrorClassAlreadyExists)
                    throw std::runtime_error(kClipboardWindowClassFailed);
                classRegistered = true;
            }
        }
        // `this` is handed to the window at creation; the window procedure finds the worker again
        // through the window's user data.
        const WindowHandle window = w.createMessageWindow(kWindowClass, kWindowTitle, this);
        if (window == 0) {
            stopped_ = true;
        } else {
            windowHandle_ = window;
            changeWatch_.ownerWindow = window;
            while (!stopped_.load()) {
                // Comes before the next message is taken, so a transfer that overran the queue is
                // answered and cleared before newer work is dispatched.
                answerOverrun();
                std::optional<Json> message;
                {
                    std::lock_guard lock(stateLock_);
                    if (stopped_.load()) break;
                    if (!messageQueue_.empty()) {
                        message = std::move(messageQueue_.front());
                        messageQueue_.pop_front();
                        // Done under the same lock as the pop, so the overflow record and the
                        // queue cannot disagree when the pipe thread looks.
                        queueOverflow_.dequeued();
                    }
                }
                if (message) {
                    // Cleared for each message, so that a failure is not reported with a detail
                    // left by an earlier one.
                    cb::lastFailureDetail = 0;
                    try {
                        dispatch(*message);
                    } catch (const std::exception& e) {
                        failMessage(*message, e.what(), true);
                    } catch (...) {
                        failMessage(*message, "", false);
                    }
                    // A zero wait returns at once, so a filled queue is worked off without
                    // sleeping while window messages still get their turn after each one.
                    w.waitForEventOrInput(wakeEvent_, 0);
                } else {
                    // With an empty queue the thread sleeps without limit. Code that queues a
                    // message or sets stopped_ from another thread must also signal wakeEvent_, or
                    // it goes unnoticed until some window input arrives.
                    w.waitForEventOrInput(wakeEvent_, cb::kInfiniteWait);
                }
                updateChangeWatch();
                pumpMessages();
            }
        }
        // The teardown order matters: the watch and timers stop while their window exists, partial
        // files are discarded before endTransfer drops the objects that hold them, and the
        // published offer is withdrawn while OLE is still open.
        changeWatch_.stop();
        changeWatch_.ownerWindow = 0;
        if (window != 0) {
            w.killTimer(window, 1);
            w.killTimer(window, 5);
            discardIncompleteTransfer();
            endTransfer();
            closeTransport(true);
            w.destroyWindow(window);
            windowHandle_ = 0;
        }
        if (oleReady) w.oleUninitialize();
    } catch (...) {
        stopped_ = true;
        if (oleReady) w.oleUninitialize();
    }
}

void ClipboardWorker::answerOverrun() {
    std::string requestId;
    {
        std::lock_guard lock(stateLock_);
        if (!queueOverflow_.overrunAnswerOwed(activeTransferId_)) return;
        // The id is copied because failMessage takes stateLock_ itself, and the mutex is not
        // recursive.
        requestId = activeTransferId_;
    }
    // Only the id is needed here. When failMessage finds the overrun answer still owed, it puts
    // its own failure text in place of the empty one.
    failMessage(Json(JsonObject{{"requestId", Json(requestId)}}), "", true);
}

// Turns a failure into one answer and a clean transfer state. The first look under the lock takes
// an owed overrun answer; the reason is then chosen and logged, and a second look decides whether
// a cancelled transfer stays silent. It swallows its own exceptions so that the thread's loop goes
// on.
void ClipboardWorker::failMessage(const Json& message, const char* failureText, bool standardException) {
    try {
        const std::string requestId = jsonString(&jsonMember(&message, "requestId"));
        bool overrun = false;
        {
            std::lock_guard lock(stateLock_);
            if (queueOverflow_.takeOverrunAnswer(requestId)) {
                overrun = true;
                // Set by the overrun itself; the sender is told all the same.
                transferCancelled_ = false;
            }
        }
        if (overrun) {
            failureText = "clipboard_window_full";
            standardException = true;
        }
        // Stands as the reason when something other than a std::exception was thrown, since there
        // is no text to translate.
        std::string reason = "clipboard_write_failed";
        std::string failure;
        if (standardException) {
            failure = failureText;
            if (isPullRequestId(requestId)) {
                reason = clipboardPullFailureReason(failure);
            } else {
                const Limits limits = limitsSnapshot();
                reason = clipboardPeerReason(failure, jsonString(&jsonMember(&message, "type")) == "clipboard.read",
                                             limits.limitsProfile, limits.scaleProfile);
            }
        }
        failTransferDiag(message, failure, reason);
        // The queue may have overflowed since the look above, cancelling this very transfer: it
        // is answered all the same, with its own failure. Only another cancellation (the
        // client's own, a new channel) goes unanswered.
        bool cancelled = false;
        {
            std::lock_guard lock(stateLock_);
            if (!overrun && queueOverflow_.takeOverrunAnswer(requestId)) transferCancelled_ = false;
            cancelled = transferCancelled_.load();
        }
        if (overrun || !cancelled) sendError(requestId, reason);
        // Discarding has to precede endTransfer, which resets transferCommitted_ and the incoming
        // objects that discarding relies on.
        discardIncompleteTransfer();
        endTransfer();
    } catch (...) {
    }
}

void ClipboardWorker::requireTransferActive() {
    if (stopped_.load() || transferCancelled_.load()) throw std::runtime_error(kInvalidClipboardTransfer);
    if (!desktopAvailable_()) throw std::runtime_error("clipboard_desktop_unavailable");
}

void ClipboardWorker::requireDirectionAllowed(bool outgoing, bool text) {
    // Outgoing means from this machine to the client, which the ToLocal flags govern. Sending text
    // therefore reads textToLocal_, and receiving files reads filesToRemote_.
    const bool allowed = outgoing ? (text ? textToLocal_.load() : filesToLocal_.load())
                                  : (text ? textToRemote_.load() : filesToRemote_.load());
    if (!allowed) throw std::runtime_error(kInvalidClipboardTransfer);
}

void ClipboardWorker::waitPass() {
    // The 100 ms limit makes the waiting loop look again at conditions that signal no event, such
    // as the desktop and its deadline.
    access_.windows.waitForEventOrInput(wakeEvent_, 100);
    updateChangeWatch();
    pumpMessages();
}

// Returns the next message of the active transfer, or throws. A lost desktop has its own failure
// text; stop, cancellation, a withdrawn permission and the timeout share the general one.
Json ClipboardWorker::nextTransferMessage(std::uint32_t seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (!stopped_.load() && !transferCancelled_.load()) {
        if (!desktopAvailable_()) throw std::runtime_error("clipboard_desktop_unavailable");
        if (!(textTransfer_ ? textToLocal_.load() : filesToLocal_.load())) break;
        {
            std::lock_guard lock(stateLock_);
            // The inbox is looked at before the clock, so a message that is already there is
            // returned even when the time has run out or `seconds` is 0.
            if (!transferInbox_.empty()) {
                Json message = std::move(transferInbox_.front());
                transferInbox_.pop_front();
                return message;
            }
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) break;
        waitPass();
    }
    throw std::runtime_error(kInvalidClipboardTransfer);
}

// Safe to repeat when no transfer is active. The fields used by the window thread alone are reset
// first; those shared with the pipe thread change together under the lock, so it cannot see an
// empty id beside an old inbox.
void ClipboardWorker::endTransfer() {
    transferDiag_ = TransferDiag{};
    remoteFailure_ = 0;
    resetIncoming();
    textTransfer_ = false;
    transferCommitted_ = false;
    std::lock_guard lock(stateLock_);
    activeTransferId_.clear();
    activeTransferOutgoing_ = false;
    transferInbox_.clear();
    transferCancelled_ = false;
}

void ClipboardWorker::discardIncompleteTransfer() {
    // Committed content has been handed over and must outlive the transfer.
    if (transferCommitted_) return;
    try {
        if (incomingFiles_) incomingFiles_->discard();
        if (incomingContent_ && incomingContent_->tree) incomingContent_->tree->discard();
    } catch (...) {
    }
}

std::vector<std::u16string> ClipboardWorker::clipboardFilePaths() {
    try {
        if (!access_.readClipboard) return {};
        return access_.readClipboard(windowHandle_.load(), false, true).files;
    } catch (...) {
        // A failed read gives the same empty list as a clipboard without files, so callers cannot
        // tell the two apart.
        return {};
    }
}

void ClipboardWorker::closeTransport(bool clearPublishedOffer) {
    {
        std::lock_guard lock(offerRegistry_.mutex);
        offerRegistry_.entries.clear();
    }
    std::vector<std::shared_ptr<cb::PullOffer>> offers;
    std::shared_ptr<cb::PullOffer> published;
    {
        std::lock_guard lock(offersLock_);
        // The lists are emptied by swapping under the lock. Withdrawing and expiring then work on
        // the local copies with the lock released.
        offers.swap(offers_);
        published.swap(publishedOffer_);
        offerStates_.clear();
        withdrawnOfferIds_.clear();
        pullRequestIds_.clear();
        pullRequestSeqs_.clear();
        pullRequestOffers_.clear();
    }
    if (clearPublishedOffer && published) {
        try {
            if (access_.clearOffer) {
                const std::uint32_t sequence = access_.clearOffer(published);
                // Withdrawing changes the clipboard too, so its sequence number is recorded as a
                // write of our own. 0 brings no number to record and leaves the old one in place.
                if (sequence != 0) changeWatch_.ownWriteSequence = sequence;
            }
        } catch (...) {
        }
    }
    pendingOwnWrite_ = 0;
    for (const auto& offer : offers)
        if (offer) cb::expirePullOffer(*offer, "clipboard_transport_closed");
}

// True makes the id the active transfer. False means the request is to be ignored because it was
// already answered busy or its number is not new; an exception means it is refused. Nothing is
// claimed in either of those cases.
bool ClipboardWorker::claimTransferId(const std::string& requestId, bool outgoing) {
    if (!isTransferId(requestId)) throw std::runtime_error(kInvalidClipboardTransfer);
    std::lock_guard lock(stateLock_);
    if (queueOverflow_.startAnsweredBusy(requestId)) return false;
    const auto parsed = parseSyncRequestId(requestId);
    // With synchronised ids, numbers must rise within one key. If the last was 7, then 5 or a
    // repeated 7 returns false, and 8 is claimed; gaps are allowed. An id equal to the active one
    // skips this test and is refused below.
    if (clipboardSync_ && requestId != activeTransferId_ && parsed && (!syncKeySet_ || parsed->first == syncKey_) &&
        parsed->second <= syncSequence_)
        return false;
    if (!activeTransferId_.empty()) throw std::runtime_error(kInvalidClipboardTransfer);
    if (clipboardSync_) {
        if (!parsed || (syncKeySet_ && parsed->first != syncKey_)) throw std::runtime_error(kInvalidClipboardTransfer);
        // The first accepted id fixes the key. Later ids with another key are refused while
        // syncKeySet_ holds.
        syncKey_ = parsed->first;
        syncSequence_ = parsed->second;
        syncKeySet_ = true;
    } else {
        if (!usedTransferIds_.insert(requestId)) throw std::runtime_error(kInvalidClipboardTransfer);
    }
    transferDiag_.open = false;
    activeTransferId_ = requestId;
    activeTransferOutgoing_ = outgoing;
    transferInbox_.clear();
    // Clears what an earlier transfer left behind, so the new one does not begin as cancelled.
    transferCancelled_ = false;
    return true;
}

// ---- The window procedure ----

std::int64_t clipboardWorkerWindowProc(WindowHandle window, std::uint32_t message, std::uint64_t wParam,
                                       std::int64_t lParam) {
    const cb::WindowSystemAccess& w = cb::sharedWindowSystem();
    if (message == cb::kWmNcCreate) w.setUserData(window, reinterpret_cast<void*>(lParam));
    auto* worker = static_cast<ClipboardWorker*>(w.userData(window));
    // No worker is attached before kWmNcCreate has been handled or after kWmNcDestroy has cleared
    // the pointer. Messages at those times get the default handling.
    if (worker == nullptr) {
        if (message == cb::kWmNcDestroy) w.setUserData(window, nullptr);
        return w.defaultProcedure(window, message, wParam, lParam);
    }
    // An exception must not leave a window procedure, so the handlers catch it. Clearing
    // watchEnabled_ also makes mayWatch false, which keeps the next update from starting the watch
    // again at once.
    auto watchFailed = [&] {
        worker->changeWatch_.stop();
        worker->watchEnabled_ = false;
    };
    switch (message) {
    case cb::kWmClipboardUpdate:
        try {
            worker->updateChangeWatch();
            worker->changeWatch_.onUpdate();
        } catch (...) {
            watchFailed();
        }
        return 0;
    case cb::kWmTimer:
        if (wParam == 1) {
            try {
                worker->updateChangeWatch();
            } catch (...) {
                watchFailed();
            }
            return 0;
        }
        if (wParam == 2) {
            try {
                worker->updateChangeWatch();
                worker->reportChange();
            } catch (...) {
                // A change that could not be reported is dropped, so the same failing report is
                // not tried again at the next timer tick.
                worker->pendingChange_.reset();
            }
            return 0;
        }
        if (wParam == 4) {
            try {
                worker->endPasteWaiting();
            } catch (...) {
            }
            return 0;
        }
        if (wParam == 5) {
            worker->expireStorage();
            return 0;
        }
        break;
    case cb::kWmPasteWaitEnded:
        // Setting a timer that is already running under the same id restarts it, so a further
        // notice within 1500 ms puts the end of the waiting off again.
        w.setTimer(window, 4, 1500);
        return 0;
    case cb::kWmNcDestroy:
        // Cleared before the default handling, so no later message can reach the worker through
        // this window.
        w.setUserData(window, nullptr);
        break;
    default:
        break;
    }
    return w.defaultProcedure(window, message, wParam, lParam);
}

}  // namespace host
