/*
 * Pairs replies on the drive channel with the calls that await them. A call takes a slot and a new
 * id under the mutex, sends its message and returns a future. A text reply, a binary reply or the
 * closing of the table later fulfils the promise stored under that id and drops the record in the
 * same locked step, then signals the condition variable on which callers wait for a slot.
 */
#include "drive/drive_request_table.h"

#include <chrono>
#include <limits>

#include "foundation/text/json_members.h"

namespace host::drive {

namespace {

// The shared state outlives the local promise, so a refusal reaches the caller through a future
// just as a reply does.
std::future<Result> readyResult(const char* error) {
    std::promise<Result> promise;
    Result result;
    result.error = error;
    promise.set_value(std::move(result));
    return promise.get_future();
}

}  // namespace

WaitClock steadyWaitClock() {
    WaitClock clock;
    clock.nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // The deadline counts milliseconds from the steady clock's epoch, as nowMs does, so a value
    // worked out from one fits the other.
    clock.waitUntil = [](std::condition_variable& signal, std::unique_lock<std::mutex>& lock, std::int64_t deadlineMs) {
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
        signal.wait_until(lock, deadline);
    };
    return clock;
}

Requests::Requests(TextSender sendText, BinarySender sendBinary, std::int64_t timeoutMs, WaitClock clock)
    : sendText_(std::move(sendText)), sendBinary_(std::move(sendBinary)), timeoutMs_(timeoutMs), clock_(std::move(clock)) {}

// Promises destroyed unfulfilled would make get() throw broken_promise; this way their holders
// read an error result.
Requests::~Requests() { failAll(); }

std::future<Result> Requests::call(Request request) {
    std::unique_lock lock(mutex_);
    const std::int64_t now = clock_.nowMs();
    std::int64_t deadline = now;
    // The limit is tested before adding, so the signed sum cannot overflow. A time-out of zero or
    // less leaves the deadline at now, and a full table then refuses without waiting.
    if (timeoutMs_ > 0)
        deadline = now > std::numeric_limits<std::int64_t>::max() - timeoutMs_ ? std::numeric_limits<std::int64_t>::max()
                                                                               : now + timeoutMs_;
    // The wait releases the lock and may return early, or another caller may take the freed slot,
    // so both conditions are tested again on each turn. A slot found free is used even if the
    // deadline has passed.
    while (!closed_ && pending_.size() >= kMaxInFlight) {
        if (clock_.nowMs() >= deadline) break;
        clock_.waitUntil(slots_, lock, deadline);
    }
    if (!closed_ && pending_.size() >= kMaxInFlight) return readyResult("drive_timeout");
    // Ids never wrap: after 4294967295 calls are refused, so a late reply cannot match a newer
    // request.
    if (closed_ || lastId_ == std::numeric_limits<std::uint32_t>::max()) return readyResult("drive_unavailable");
    const std::uint32_t id = ++lastId_;
    Pending& record = pending_[id];
    record.shape = {request.op, request.length, request.cursor, request.path.empty()};
    // Taken before the send, because a refused send erases the record and its promise.
    std::future<Result> future = record.promise.get_future();
    const bool sent = request.op == Op::Write ? sendBinary_(formatWriteFrame(id, request))
                                              : sendText_(formatDriveRequest(id, request));
    if (!sent) {
        Result result;
        result.error = "drive_unavailable";
        record.promise.set_value(std::move(result));
        pending_.erase(id);
        slots_.notify_all();
    }
    return future;
}

Json parseDriveChannelText(std::string_view text, bool& loneSurrogates) {
    loneSurrogates = false;
    try {
        return parseControlJson(text);
    } catch (const std::exception&) {
        // Read again below, outside the handler: nothing is thrown while one is being handled.
    }
    Json kept = parseControlJsonKeepingLoneSurrogates(text);  // throws when it is no JSON either
    loneSurrogates = true;
    return kept;
}

bool Requests::deliverResponse(const Json& message, bool loneSurrogates) {
    const Json& idValue = jsonMember(&message, "id");
    // The id is checked before the std::get and the narrowing cast below rely on it.
    if (!isJsonIntegerInRange(idValue, 1, 4294967295.0) || jsonString(&jsonMember(&message, "type")) != "drive.response")
        return false;
    const auto id = static_cast<std::uint32_t>(std::get<Json::kNumber>(idValue));
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    Result result;
    // A reply that does not fit costs its own request, not the session's others.
    const PendingShape& shape = found->second.shape;
    if ((loneSurrogates && shape.op != Op::List) || !readDriveResponse(message, shape, result)) {
        result = Result{};
        result.error = "drive_unavailable";
    }
    // `shape` refers into this record, so the erase must come last.
    found->second.promise.set_value(std::move(result));
    pending_.erase(found);
    slots_.notify_all();
    return true;
}

bool Requests::deliverData(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 5 || bytes[0] != kReadDataKind) return false;
    // Byte 0 is the kind and bytes 1 to 4 the id, lowest byte first: 44, 1, 0, 0 gives 300. The
    // casts keep the shift by 24 out of int's sign bit.
    const std::uint32_t id = static_cast<std::uint32_t>(bytes[1]) | (static_cast<std::uint32_t>(bytes[2]) << 8) |
                             (static_cast<std::uint32_t>(bytes[3]) << 16) | (static_cast<std::uint32_t>(bytes[4]) << 24);
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    Result result;
    // The size check above keeps this subtraction from wrapping. Fewer bytes than asked, even
    // none, are accepted.
    if (found->second.shape.op != Op::Read || bytes.size() - 5 > found->second.shape.length)
        result.error = "drive_unavailable";
    else
        result.data.assign(bytes.begin() + 5, bytes.end());
    found->second.promise.set_value(std::move(result));
    pending_.erase(found);
    slots_.notify_all();
    return true;
}

void Requests::failAll() {
    std::lock_guard lock(mutex_);
    // Set under the lock before the signal, so a woken caller sees it and leaves its loop. A
    // second run finds an empty map and changes nothing.
    closed_ = true;
    for (auto& [id, record] : pending_) {
        Result result;
        result.error = "drive_unavailable";
        record.promise.set_value(std::move(result));
    }
    pending_.clear();
    slots_.notify_all();
}

std::size_t Requests::pendingCount() {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace host::drive
