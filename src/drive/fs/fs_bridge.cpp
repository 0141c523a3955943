#include "drive/fs/fs_bridge.h"

#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "drive/drive_names.h"
#include "drive/drive_open.h"
#include "foundation/text/json.h"
#include "foundation/platform/thread_start.h"

namespace host::drive::fs {

namespace {

bool changesShare(Op op) {
    return op == Op::Write || op == Op::Create || op == Op::Rename || op == Op::Delete || op == Op::Touch ||
           op == Op::SetSize;
}

}  // namespace

// ---- WorkQueue ----

WorkQueue::~WorkQueue() { stop(); }

void WorkQueue::start(std::size_t threads) {
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            roomForOneMore(threads_);
            threads_.push_back(startThread(ThreadRole::fsWorker, [this] { run(); }));
        }
    } catch (...) {
        stop();
        throw;
    }
}

bool WorkQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || tasks_.size() >= kMaxQueuedTasks) return false;
        tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
    return true;
}

void WorkQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopped_) return;
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

void WorkQueue::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (const std::thread& t : threads_)
            if (t.get_id() == std::this_thread::get_id())
                throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                        "A worker cannot stop its own queue");
        stopped_ = true;
        dropped.swap(tasks_);
        threads.swap(threads_);
    }
    changed_.notify_all();
    for (std::thread& t : threads) t.join();
}

// ---- FsBridge ----

FsBridge::FsBridge(Backend& backend, Pipes pipes, std::function<void()> onReaderExit, std::size_t workers,
                   WaitClock clock, DriveEventSink events, std::function<std::int64_t()> uploadClockMs)
    : backend_(backend),
      pipes_(std::move(pipes)),
      onReaderExit_(std::move(onReaderExit)),
      clock_(std::move(clock)),
      events_(std::move(events)),
      uploadClockMs_(uploadClockMs ? std::move(uploadClockMs) : steadyWaitClock().nowMs) {
    workers_.start(workers);
    try {
        reader_ = startThread(ThreadRole::fsReader, [this] { readLoop(); });
    } catch (...) {
        workers_.stop();
        throw;
    }
}

FsBridge::~FsBridge() { shutdown(); }

bool FsBridge::healthy() {
    std::lock_guard lock(stateLock_);
    return running_ && !stopping_;
}

bool FsBridge::sendFrame(const wire::Frame& frame) {
    const std::vector<std::uint8_t> bytes = wire::encodeFrame(frame);
    std::lock_guard write(writeLock_);
    {
        std::lock_guard state(stateLock_);
        if (stopping_) return false;
    }
    return pipes_.write && pipes_.write(bytes);
}

void FsBridge::stop() {
    {
        std::lock_guard lock(stateLock_);
        if (stopping_) return;
        stopping_ = true;
    }
    std::lock_guard write(writeLock_);
    if (pipes_.write) pipes_.write(wire::encodeFrame(wire::controlFrame("{\"type\":\"stop\"}")));
    if (pipes_.closeInput) pipes_.closeInput();
}

void FsBridge::shutdown() {
    stop();
    workers_.stop();
    std::lock_guard join(joinLock_);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void FsBridge::readLoop() {
    wire::Frame frame;
    while (wire::readFrame(pipes_.read, frame)) {
        if (frame.kind == wire::kRequest)
            call(frame);
        else if (frame.kind == wire::kControl)
            onEvent(frame.text);
        else
            break;
    }
    bool asked = false;
    {
        std::lock_guard lock(stateLock_);
        running_ = false;
        asked = stopping_;
    }
    stateChanged_.notify_all();
    if (!asked && onReaderExit_) onReaderExit_();
}

void FsBridge::call(const wire::Frame& frame) {
    Request request;
    if (!wire::parseRequest(frame, request)) return replyError(frame.id, "drive_invalid_path");
    const char* refusal = nullptr;
    {
        std::lock_guard lock(stateLock_);
        auto found = sharesById_.find(request.share);
        if (found == sharesById_.end())
            refusal = "drive_share_unknown";
        // The helper runs with the user's token; whether the client lets it write is kept here.
        else if (found->second.readOnly && changesShare(request.op))
            refusal = "drive_read_only";
    }
    // The helper sends "delete" only from a cleanup, which cannot fail: Windows already counts
    // the file as gone. A refusal is told the administrator here, where the log is written.
    const bool deleting = request.op == Op::Delete;
    if (refusal != nullptr) {
        if (deleting) noteRefusedDelete(refusal);
        return replyError(frame.id, refusal);
    }
    const std::uint32_t id = frame.id;
    const bool posted = workers_.post([this, id, deleting, request = std::move(request)]() mutable {
        const bool listing = request.op == Op::List;
        const std::string share = request.share;
        const std::string path = request.path;
        const std::string folder = listing ? share + "/" + path : std::string();
        const std::uint32_t cursor = request.cursor;
        Result result;
        try {
            result = backend_.call(std::move(request)).get();
        } catch (const std::exception&) {
            result = Result{};
            result.error = "drive_io_failed";
        }
        if (deleting && !result.error.empty()) noteRefusedDelete(result.error);
        std::vector<std::string> leftovers;
        if (listing) {
            noteListing(folder, cursor, result);
            leftovers = hideUploads(share, path, cursor, result);
        }
        reply(id, result);
        // After the last page, so that no page moves under the cursors of the next; unawaited,
        // as a delete the client fails leaves a name a later listing sweeps.
        for (std::string& leftover : leftovers) {
            Request remove;
            remove.op = Op::Delete;
            remove.share = share;
            remove.path = std::move(leftover);
            try {
                backend_.call(std::move(remove));
            } catch (const std::exception&) {
                break;
            }
        }
    });
    if (!posted) {
        if (deleting) noteRefusedDelete("drive_busy");
        replyError(id, "drive_busy");
    }
}

void FsBridge::noteRefusedDelete(const std::string& error) {
    try {
        if (events_) events_(driveEventValues(kDeleteRefusedStage, false, -1, -1, error, 0));
    } catch (...) {
        // A record that cannot be written is lost; the reply still goes out.
    }
}

void FsBridge::noteListing(const std::string& folder, std::uint32_t cursor, const Result& page) {
    ListingTally done;
    {
        std::lock_guard lock(listingLock_);
        if (cursor == 0) listings_.erase(folder);  // a listing starts again from its first page
        if (!page.error.empty()) {
            listings_.erase(folder);
            return;
        }
        if (listings_.size() >= kListingTalliesMax && listings_.count(folder) == 0) listings_.clear();
        ListingTally& tally = listings_[folder];
        tally.listed += page.entries.size() + page.skipped;
        tally.skipped += page.skipped;
        if (page.next) return;
        done = tally;
        listings_.erase(folder);
    }
    if (done.skipped == 0) return;
    try {
        if (events_)
            events_(driveEventValues(kOddNamesStage, false, static_cast<std::int64_t>(done.listed),
                                     static_cast<std::int64_t>(done.skipped), "", 0));
    } catch (...) {
        // A record that cannot be written is lost; the listing stands.
    }
}

std::vector<std::string> FsBridge::hideUploads(const std::string& share, const std::string& path, std::uint32_t cursor,
                                               Result& page) {
    if (!page.error.empty()) return {};
    std::lock_guard lock(listingLock_);
    const std::string folder = share + "/" + path;
    if (cursor == 0) sweeping_.erase(folder);  // a listing starts again from its first page
    if (sweeping_.size() >= kListingTalliesMax && sweeping_.count(folder) == 0) sweeping_.clear();
    std::vector<std::string>& due = sweeping_[folder];
    const std::int64_t now = uploadClockMs_();
    std::erase_if(page.entries, [&](const Entry& e) {
        if (!isUploadName(e.name)) return false;
        const std::string child = path.empty() ? e.name : path + "/" + e.name;
        if (!e.dir && sightings_.leftover(share + "/" + child, e.size, e.modified, now)) due.push_back(child);
        return true;
    });
    if (page.next) return {};
    std::vector<std::string> leftovers = std::move(due);
    sweeping_.erase(folder);
    for (const std::string& leftover : leftovers) sightings_.forget(share + "/" + leftover);
    return leftovers;
}

void FsBridge::replyError(std::uint32_t id, const char* code) {
    Result result;
    result.error = code;
    reply(id, result);
}

void FsBridge::reply(std::uint32_t id, const Result& result) {
    wire::Frame frame;
    frame.kind = wire::kResponse;
    frame.id = id;
    frame.text = wire::formatResponseText(result);
    if (result.error.empty()) frame.data = result.data;
    // The helper reads no response text it cannot parse; a page too large for it fails alone
    // instead of failing in the helper or ending its reader.
    if (frame.text.size() > kControlJsonMaxBytes) {
        frame.text = "{\"error\":\"drive_io_failed\"}";
        frame.data.clear();
    }
    sendFrame(frame);
}

bool FsBridge::knownToken(const std::string& token) const {
    for (const auto& [id, share] : sharesById_)
        if (share.token == token) return true;
    return false;
}

void FsBridge::onEvent(const std::string& text) {
    Json message;
    try {
        message = parseControlJson(text);
    } catch (const std::exception&) {
        return;
    }
    const std::string type = jsonString(&jsonMember(&message, "type"));
    const std::string token = jsonString(&jsonMember(&message, "token"));
    bool changed = true;
    bool answerUnmount = false;
    {
        std::lock_guard lock(stateLock_);
        const bool known = knownToken(token);
        if (type == "ready") {
            ready_ = true;
        } else if (type == "unavailable") {
            failure_ = jsonString(&jsonMember(&message, "error")).empty() ? "drive_helper_failed" : "winfsp_missing";
        } else if (type == "mounted") {
            if (known) {
                MountOutcome outcome;
                outcome.token = token;
                const std::string letter = jsonString(&jsonMember(&message, "letter"));
                if (letter.size() == 1 && letter[0] >= 'D' && letter[0] <= 'Z')
                    outcome.letter = letter;
                else
                    outcome.error = "drive_map_failed";
                outcomes_[token] = std::move(outcome);
            } else {
                answerUnmount = isShareToken(token);
            }
        } else if (type == "failed") {
            if (known) {
                MountOutcome outcome;
                outcome.token = token;
                outcome.error = jsonString(&jsonMember(&message, "error")) == "drive_letter_unavailable"
                                    ? "drive_letter_unavailable"
                                    : "drive_map_failed";
                const Json& status = jsonMember(&message, "status");
                if (status.isNumber()) {
                    const double value = std::get<Json::kNumber>(status);
                    // Truncated toward zero, low 32 bits kept; out-of-range values fold through fmod.
                    const double folded = std::fmod(std::trunc(value), 4294967296.0);
                    if (std::isfinite(folded))
                        outcome.code = static_cast<std::uint32_t>(static_cast<std::int64_t>(folded));
                }
                outcomes_[token] = std::move(outcome);
            }
        } else if (type == "opened") {
            const auto* members = std::get_if<Json::kObject>(&message);
            const Json& error = jsonMember(&message, "error");
            const Json& id = jsonMember(&message, "id");
            const bool matches = members != nullptr && members->size() == 4 && error.isString() && pendingOpenId_ != 0 &&
                                 id.isNumber() && std::get<Json::kNumber>(id) == static_cast<double>(pendingOpenId_) &&
                                 token == pendingOpenToken_ &&
                                 (std::get<Json::kString>(error).empty() || isOpenErrorCode(std::get<Json::kString>(error)));
            if (matches) {
                openError_ = std::get<Json::kString>(error);
                openDone_ = true;
            } else {
                changed = false;
            }
        } else if (type == "unmounted") {
            if (unmountWaiters_.count(token) != 0) unmounted_.insert(token);
        } else {
            changed = false;
        }
    }
    if (changed) stateChanged_.notify_all();
    if (answerUnmount) sendFrame(wire::controlFrame("{\"type\":\"unmount\",\"token\":" + jsonQuote(token) + "}"));
}

std::string FsBridge::waitReady(std::int64_t timeoutMs) {
    std::unique_lock lock(stateLock_);
    const std::int64_t deadline = clock_.nowMs() + timeoutMs;
    while (!ready_ && failure_.empty() && running_ && clock_.nowMs() < deadline)
        clock_.waitUntil(stateChanged_, lock, deadline);
    if (ready_) return {};
    return failure_.empty() ? "drive_helper_failed" : failure_;
}

MountOutcome FsBridge::mountShare(const MountRequest& request, std::int64_t timeoutMs) {
    MountOutcome outcome;
    outcome.token = request.token;
    {
        std::lock_guard lock(stateLock_);
        sharesById_[request.shareId] = Share{request.token, request.readOnly};
        outcomes_.erase(request.token);
    }
    const std::string text = "{\"type\":\"mount\",\"token\":" + jsonQuote(request.token) + ",\"id\":" +
                             jsonQuote(request.shareId) + ",\"label\":" + jsonQuote(request.name) +
                             ",\"readOnly\":" + (request.readOnly ? "true" : "false") + "}";
    if (!sendFrame(wire::controlFrame(text))) {
        forgetShare(request);
        outcome.error = "drive_map_failed";
        return outcome;
    }
    {
        std::unique_lock lock(stateLock_);
        const std::int64_t deadline = clock_.nowMs() + timeoutMs;
        while (outcomes_.count(request.token) == 0 && running_ && clock_.nowMs() < deadline)
            clock_.waitUntil(stateChanged_, lock, deadline);
        auto found = outcomes_.find(request.token);
        if (found != outcomes_.end()) {
            outcome = std::move(found->second);
            outcomes_.erase(found);
            if (!outcome.letter.empty()) return outcome;
            lock.unlock();
            forgetShare(request);
            return outcome;
        }
    }
    forgetShare(request);
    sendFrame(wire::controlFrame("{\"type\":\"unmount\",\"token\":" + jsonQuote(request.token) + "}"));
    outcome.error = "drive_map_failed";
    return outcome;
}

void FsBridge::forgetShare(const MountRequest& request) {
    std::lock_guard lock(stateLock_);
    auto found = sharesById_.find(request.shareId);
    if (found != sharesById_.end() && found->second.token == request.token) sharesById_.erase(found);
    outcomes_.erase(request.token);
}

bool FsBridge::unmountShare(const std::string& token, std::int64_t timeoutMs) {
    return unmountShares({token}, timeoutMs).empty();
}

std::vector<std::string> FsBridge::unmountShares(const std::vector<std::string>& tokens, std::int64_t timeoutMs) {
    {
        std::lock_guard lock(stateLock_);
        for (const std::string& token : tokens) {
            std::erase_if(sharesById_, [&](const auto& item) { return item.second.token == token; });
            unmounted_.erase(token);
            ++unmountWaiters_[token];
        }
    }
    // All are asked first, and all share one deadline: a helper that does not answer costs the
    // stop one time-out, not one per drive.
    std::vector<bool> sent;
    for (const std::string& token : tokens)
        sent.push_back(sendFrame(wire::controlFrame("{\"type\":\"unmount\",\"token\":" + jsonQuote(token) + "}")));
    std::unique_lock lock(stateLock_);
    const std::int64_t deadline = clock_.nowMs() + timeoutMs;
    auto allConfirmed = [&] {
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (sent[i] && unmounted_.count(tokens[i]) == 0) return false;
        return true;
    };
    while (!allConfirmed() && running_ && clock_.nowMs() < deadline) clock_.waitUntil(stateChanged_, lock, deadline);
    std::vector<std::string> left;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // A helper whose output ended has gone, or is ended as it is retired: its file systems
        // go with it.
        if (running_ && (!sent[i] || unmounted_.count(token) == 0)) left.push_back(token);
        if (--unmountWaiters_[token] <= 0) {
            unmountWaiters_.erase(token);
            unmounted_.erase(token);
        }
    }
    return left;
}

void FsBridge::setReadOnly(const std::string& token, bool readOnly) {
    {
        std::lock_guard lock(stateLock_);
        for (auto& [id, share] : sharesById_)
            if (share.token == token) share.readOnly = readOnly;
    }
    sendFrame(wire::controlFrame("{\"type\":\"readOnly\",\"token\":" + jsonQuote(token) +
                                 ",\"value\":" + (readOnly ? "true" : "false") + "}"));
}

std::string FsBridge::openShare(const std::string& token) {
    std::uint32_t id = 0;
    {
        std::lock_guard lock(stateLock_);
        if (!running_ || stopping_ || opensClosed_ || !knownToken(token)) return "drive_share_unknown";
        if (pendingOpenId_ != 0 || openCounter_ == UINT32_MAX) return "drive_busy";
        id = ++openCounter_;
        pendingOpenId_ = id;
        pendingOpenToken_ = token;
        openDone_ = false;
    }
    const bool sent = sendFrame(wire::controlFrame("{\"type\":\"open\",\"token\":" + jsonQuote(token) +
                                                   ",\"id\":" + std::to_string(id) + "}"));
    std::unique_lock lock(stateLock_);
    if (!sent) {
        opensClosed_ = true;
        return "drive_open_unknown";
    }
    for (;;) {
        if (openDone_) {
            pendingOpenId_ = 0;
            pendingOpenToken_.clear();
            return openError_;
        }
        if (opensClosed_ || !running_ || stopping_) return "drive_open_unknown";
        stateChanged_.wait(lock);
    }
}

void FsBridge::closeOpens() {
    {
        std::lock_guard lock(stateLock_);
        opensClosed_ = true;
    }
    stateChanged_.notify_all();
}

}  // namespace host::drive::fs
