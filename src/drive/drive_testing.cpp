#include "drive/drive_testing.h"

#include <algorithm>
#include <chrono>

namespace host::drive::testing {

namespace {
constexpr auto kBound = std::chrono::seconds(10);
}

WaitClock ManualClock::clock() {
    WaitClock c;
    c.nowMs = [this] { return now_.load(); };
    c.waitUntil = [this](std::condition_variable& signal, std::unique_lock<std::mutex>& held, std::int64_t deadline) {
        {
            std::lock_guard guard(lock_);
            waiting_.insert({held.mutex(), &signal});
            ++waiters_;
        }
        changed_.notify_all();
        // The owner's mutex is held from its deadline check until this wait begins, and advance
        // takes it before notifying, so no move of the clock is missed.
        if (now_.load() < deadline) signal.wait(held);
        std::lock_guard guard(lock_);
        waiting_.erase({held.mutex(), &signal});
        --waiters_;
    };
    return c;
}

void ManualClock::advance(std::int64_t ms) {
    now_ += ms;
    std::set<std::pair<std::mutex*, std::condition_variable*>> targets;
    {
        std::lock_guard guard(lock_);
        targets = waiting_;
    }
    for (const auto& [mutex, signal] : targets) {
        { std::lock_guard owner(*mutex); }
        signal->notify_all();
    }
}

bool ManualClock::waitForWaiters(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kBound, [&] { return waiters_ >= count; });
}

void FakeLink::open(const Credentials&, const std::string&, const std::string& url, TextHandler onText,
                    BinaryHandler onBinary, ClosedHandler onClosed) {
    close();
    if (shared_->refuseUrl || url.empty()) throw std::runtime_error("Invalid drive relay URL");
    {
        std::lock_guard guard(shared_->lock);
        shared_->open = true;
        shared_->inbound.clear();
        ++shared_->opens;
    }
    reader_ = std::thread(
        [this, onText = std::move(onText), onBinary = std::move(onBinary), onClosed = std::move(onClosed)] {
            run(onText, onBinary, onClosed);
        });
}

void FakeLink::run(TextHandler onText, BinaryHandler onBinary, ClosedHandler onClosed) {
    while (true) {
        std::pair<bool, std::string> next;
        {
            std::unique_lock guard(shared_->lock);
            shared_->changed.wait(guard, [&] { return !shared_->open || !shared_->inbound.empty(); });
            if (!shared_->open) break;
            next = std::move(shared_->inbound.front());
            shared_->inbound.pop_front();
        }
        try {
            if (next.first)
                onBinary(std::vector<std::uint8_t>(next.second.begin(), next.second.end()));
            else
                onText(next.second);
        } catch (...) {
            break;
        }
    }
    closeConnection();
    {
        std::lock_guard guard(shared_->lock);
        ++shared_->closedHandlers;
    }
    onClosed();
}

bool FakeLink::sendText(std::string text) {
    std::lock_guard guard(shared_->lock);
    if (!shared_->open) return false;
    shared_->texts.push_back(std::move(text));
    shared_->changed.notify_all();
    return true;
}

bool FakeLink::sendBinary(std::vector<std::uint8_t> bytes) {
    std::lock_guard guard(shared_->lock);
    if (!shared_->open) return false;
    shared_->binaries.push_back(std::move(bytes));
    shared_->changed.notify_all();
    return true;
}

void FakeLink::closeConnection() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->open = false;
        shared_->inbound.clear();
    }
    shared_->changed.notify_all();
}

void FakeLink::close() {
    closeConnection();
    if (reader_.joinable()) reader_.join();
}

void deliverText(FakeLink::Shared& link, const std::string& text) {
    {
        std::lock_guard guard(link.lock);
        link.inbound.emplace_back(false, text);
    }
    link.changed.notify_all();
}

void deliverBinary(FakeLink::Shared& link, const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard guard(link.lock);
        link.inbound.emplace_back(true, std::string(bytes.begin(), bytes.end()));
    }
    link.changed.notify_all();
}

std::vector<std::string> sentTexts(FakeLink::Shared& link) {
    std::lock_guard guard(link.lock);
    return link.texts;
}

bool waitForSent(FakeLink::Shared& link, const std::string& needle) {
    std::unique_lock guard(link.lock);
    return link.changed.wait_for(guard, kBound, [&] {
        for (const std::string& text : link.texts)
            if (text.find(needle) != std::string::npos) return true;
        return false;
    });
}

void Gate::close() {
    std::lock_guard guard(lock);
    closed = true;
    entered = false;
}

void Gate::pass() {
    std::unique_lock guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return !closed; });
}

void Gate::open() {
    {
        std::lock_guard guard(lock);
        closed = false;
    }
    changed.notify_all();
}

bool Gate::waitEntered() {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, kBound, [&] { return entered; });
}

std::vector<std::string> MountLog::callsCopy() {
    std::lock_guard guard(lock);
    return calls;
}

std::string RecordingMounter::prepare() {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("prepare");
    return prepareAnswer;
}

bool RecordingMounter::sweep(std::uint32_t session) {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("sweep");
    log_->swept.push_back(session);
    return sweepClean;
}

std::vector<MountOutcome> RecordingMounter::map(std::uint32_t, std::uint16_t, const std::vector<MountShare>& shares) {
    {
        std::lock_guard guard(log_->lock);
        log_->calls.push_back("map:" + std::to_string(shares.size()));
    }
    if (mapGate) mapGate->pass();
    std::vector<MountOutcome> outcomes;
    for (const MountShare& share : shares) outcomes.push_back({share.token, std::string(1, nextLetter_++), "", 0});
    return outcomes;
}

std::string RecordingMounter::open(std::uint32_t, std::uint16_t, const std::string&) {
    {
        std::lock_guard guard(log_->lock);
        log_->calls.push_back("open");
    }
    if (openGate) openGate->pass();
    return openAnswer;
}

std::vector<std::string> RecordingMounter::unmap(std::uint32_t, const std::vector<std::string>& tokens) {
    if (unmapGate) unmapGate->pass();
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("unmap:" + std::to_string(tokens.size()));
    log_->unmapped.push_back(tokens);
    return std::vector<std::string>(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(std::min(unmapLeaves, tokens.size())));
}

bool RecordingFsMounter::available() {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("available");
    return availableAnswer;
}

std::vector<MountOutcome> RecordingFsMounter::mount(std::uint32_t, Backend&, const std::vector<MountRequest>& requests) {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("mount:" + std::to_string(requests.size()));
    std::vector<MountOutcome> outcomes;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (failIndexes.count(i) != 0)
            outcomes.push_back({requests[i].token, "", "drive_letter_unavailable", 31});
        else
            outcomes.push_back({requests[i].token, std::string(1, nextLetter_++), "", 0});
    }
    return outcomes;
}

void RecordingFsMounter::setReadOnly(const std::string&, bool readOnly) {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back(std::string("readOnly:") + (readOnly ? "1" : "0"));
}

std::vector<std::string> RecordingFsMounter::unmount(const std::vector<std::string>& tokens) {
    if (unmountGate) unmountGate->pass();
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("unmount:" + std::to_string(tokens.size()));
    return std::vector<std::string>(tokens.begin(),
                                    tokens.begin() + static_cast<std::ptrdiff_t>(std::min(unmountLeaves, tokens.size())));
}

std::string RecordingFsMounter::open(std::uint32_t, const std::string&) {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("fsOpen");
    return "";
}

void RecordingFsMounter::sessionEnded() {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("sessionEnded");
}

void RecordingFsMounter::shutdown() {
    std::lock_guard guard(log_->lock);
    log_->calls.push_back("shutdown");
}

DriveEventSink EventLog::sink() {
    return [this](const std::vector<OperationalEventValue>& values) {
        std::lock_guard guard(lock);
        events.push_back(values);
    };
}

std::string eventLine(const std::vector<OperationalEventValue>& values) {
    std::map<std::string, std::uint64_t> byKey;
    for (const OperationalEventValue& v : values) byKey[v.key] = v.value;
    auto field = [&](const char* key) {
        const auto found = byKey.find(key);
        return found == byKey.end() ? std::string("-") : std::to_string(found->second);
    };
    std::string line = field("stage") + ":" + field("ok") + ":" + field("expected") + ":" + field("missing") + ":" +
                       field("error");
    if (byKey.count("cause") != 0) line += ":" + field("cause");
    return line;
}

std::vector<std::string> EventLog::lines() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& values : events) out.push_back(eventLine(values));
    return out;
}

}  // namespace host::drive::testing
