#include "host/bridge/session/worker_control_queue.h"

#include <chrono>
#include <cmath>
#include <utility>

namespace host {
namespace {

constexpr double kMaxRelativeStep = 16384;

bool isInputType(const std::string& type) { return type == "input" || type == "input.reset"; }

// The members that decide how a move acts, without its position: two moves merge only when
// these are the same.
std::string moveIdentity(const Json& message, const char* first, const char* second) {
    JsonObject rest = std::get<JsonObject>(message);
    rest.erase(first);
    rest.erase(second);
    const Json stripped(std::move(rest));
    return serializeJson(&stripped);
}

}  // namespace

WorkerControlQueue::WorkerControlQueue(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

void WorkerControlQueue::open(const std::string& sessionId) {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
    resetOwed_ = false;
    sessionId_ = sessionId;
    open_ = true;
    changed_.notify_all();
}

void WorkerControlQueue::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    entries_.clear();
    bytes_ = 0;
    resetOwed_ = false;
    changed_.notify_all();
}

WorkerControlQueue::Kind WorkerControlQueue::kindOf(const Json& message) {
    if (!message.isObject() || jsonString(&jsonMember(&message, "type")) != "input") return Kind::other;
    // A latency sample is answered for by the worker, so it never disappears into another move.
    if (jsonHasMember(message, "sample")) return Kind::other;
    const std::string event = jsonString(&jsonMember(&message, "event"));
    if (event == "move") return Kind::move;
    if (event == "moveRelative") return Kind::moveRelative;
    return Kind::other;
}

bool WorkerControlQueue::mergeLocked(const Json& message, Kind kind) {
    if (kind == Kind::other || entries_.empty()) return false;
    Entry& last = entries_.back();
    if (last.kind != kind) return false;
    Json merged = message;
    if (kind == Kind::move) {
        if (moveIdentity(last.message, "x", "y") != moveIdentity(message, "x", "y")) return false;
    } else {
        if (moveIdentity(last.message, "dx", "dy") != moveIdentity(message, "dx", "dy")) return false;
        const Json* parts[] = {&jsonMember(&last.message, "dx"), &jsonMember(&last.message, "dy"),
                               &jsonMember(&message, "dx"), &jsonMember(&message, "dy")};
        for (const Json* part : parts)
            if (!part->isNumber()) return false;
        // The sum must stay a step the worker takes; otherwise the moves go separately.
        const double dx = std::get<double>(*parts[0]) + std::get<double>(*parts[2]);
        const double dy = std::get<double>(*parts[1]) + std::get<double>(*parts[3]);
        if (!(std::fabs(dx) <= kMaxRelativeStep && std::fabs(dy) <= kMaxRelativeStep) || (dx == 0 && dy == 0))
            return false;
        setJsonNumber(merged, "dx", dx);
        setJsonNumber(merged, "dy", dy);
    }
    std::string text = serializeJson(&merged);
    if (text.size() > kWorkerControlMaxBytes) return false;  // the two go separately, each within it
    bytes_ = bytes_ - last.text.size() + text.size();
    last.text = std::move(text);
    last.message = std::move(merged);
    return true;
}

WorkerControlQueue::Pushed WorkerControlQueue::push(const Json& message, bool committed) {
    const Kind kind = kindOf(message);
    const bool input = isInputType(jsonString(&jsonMember(&message, "type")));
    std::string text = serializeJson(&message);
    std::unique_lock lock(mutex_);
    if (!open_) return Pushed::dropped;
    if (text.size() > kWorkerControlMaxBytes) {
        ++refusedOversized_;
        return Pushed::refused;
    }
    // Input after a drop waits for the reset that the drop owes: keys that went down before the
    // drop are released first, and nothing lands in the middle of a broken sequence.
    if (resetOwed_ && input) {
        ++droppedInput_;
        return Pushed::dropped;
    }
    if (mergeLocked(message, kind)) return Pushed::merged;
    if (!committed && (entries_.size() >= maxMessages_ || bytes_ + text.size() > maxBytes_)) {
        if (input) {
            ++droppedInput_;
            resetOwed_ = true;
        }
        return Pushed::dropped;
    }
    bytes_ += text.size();
    entries_.push_back({kind, kind == Kind::other ? Json() : message, std::move(text)});
    // Signalled once the lock is given back: a writer woken while it is held would only wait on
    // it, and on a busy core each such round costs two more switches per control.
    lock.unlock();
    changed_.notify_all();
    return Pushed::queued;
}

std::string WorkerControlQueue::resetText() const {
    return "{\"type\":\"input.reset\",\"sessionId\":" + jsonQuote(sessionId_) + "}";
}

std::optional<std::string> WorkerControlQueue::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !open_ || !entries_.empty() || resetOwed_; });
    if (!open_) return std::nullopt;
    inFlight_ = true;
    if (entries_.empty()) {
        resetOwed_ = false;
        return resetText();
    }
    std::string text = std::move(entries_.front().text);
    bytes_ -= text.size();
    entries_.pop_front();
    return text;
}

void WorkerControlQueue::written() {
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    changed_.notify_all();
}

bool WorkerControlQueue::waitDrained(std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                             [this] { return !open_ || (entries_.empty() && !inFlight_ && !resetOwed_); });
}

std::uint64_t WorkerControlQueue::droppedInput() const {
    std::lock_guard lock(mutex_);
    return droppedInput_;
}

std::uint64_t WorkerControlQueue::refusedOversized() const {
    std::lock_guard lock(mutex_);
    return refusedOversized_;
}

std::size_t WorkerControlQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace host
