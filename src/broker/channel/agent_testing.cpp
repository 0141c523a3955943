#include "broker/channel/agent_testing.h"

#include <thread>

namespace host::testing {

void FakeChannel::script(FakeConnection connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(connection);
}

void FakeChannel::pushFrame(std::uint32_t bufferType, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ && !current_->closed) {
        current_->incoming.emplace_back(bufferType, bytes);
    } else {
        pending_.emplace_back(bufferType, bytes);
    }
    changed_.notify_all();
}

void FakeChannel::pushText(const std::string& text, bool asFragments) {
    if (!asFragments) {
        pushFrame(kWebSocketUtf8Message, text);
        return;
    }
    std::size_t offset = 0;
    while (text.size() - offset > 16384) {
        pushFrame(kWebSocketUtf8Fragment, text.substr(offset, 16384));
        offset += 16384;
    }
    pushFrame(kWebSocketUtf8Message, text.substr(offset));
}

void FakeChannel::pushClose(std::uint16_t code) { pushFrame(kWebSocketClose, std::string(2, '\0') + std::to_string(code)); }

void FakeChannel::holdSends(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdSends_ = hold;
    changed_.notify_all();
}

bool FakeChannel::waitSendHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return waitingSend_ != nullptr; });
}

void FakeChannel::flood(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_ = text;
    changed_.notify_all();
}

void FakeChannel::lagNextClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    lagNextClose_ = true;
}

void FakeChannel::holdAttempts(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAttempts_ = hold;
    changed_.notify_all();
}

bool FakeChannel::waitAttemptHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return attemptHeld_; });
}

void FakeChannel::failSends(std::uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    failSends_ = error;
}

bool FakeChannel::waitSent(const std::function<bool(const std::vector<std::string>&)>& predicate,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(sent_); });
}

bool FakeChannel::waitUpgrades(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return upgrades_ >= count; });
}

std::vector<std::string> FakeChannel::sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<std::uint32_t> FakeChannel::sentFrameTypes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sentTypes_;
}

std::u16string FakeChannel::lastHeaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
}

int FakeChannel::upgrades() {
    std::lock_guard<std::mutex> lock(mutex_);
    return upgrades_;
}

int FakeChannel::attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
}

bool FakeChannel::waitReceiveCalls(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return receiveCalls_ >= count; });
}

std::vector<std::string> FakeChannel::leftInReceiveBuffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return leftInReceiveBuffers_;
}

std::vector<bool> FakeChannel::closesDrained() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closesDrained_;
}

std::vector<std::uint64_t> FakeChannel::attemptTicks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attemptTicks_;
}

HostChannelAccess FakeChannel::access() {
    HostChannelAccess a;
    auto token = [](std::uint32_t& error) {
        error = 0;
        return std::make_shared<int>(0);
    };
    a.openSession = [this, token](std::u16string_view, const ChannelTimeouts&, std::uint32_t& error) -> ChannelHandle {
        std::unique_lock<std::mutex> lock(mutex_);
        ++attempts_;
        attemptTicks_.push_back(tick ? tick() : 0);
        if (holdAttempts_) {
            attemptHeld_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holdAttempts_; });
            attemptHeld_ = false;
        }
        changed_.notify_all();
        return token(error);
    };
    a.connect = [token](const ChannelHandle&, std::u16string_view, std::uint16_t, std::uint32_t& error) -> ChannelHandle {
        return token(error);
    };
    a.openRequest = [token](const ChannelHandle&, std::u16string_view, bool, std::uint32_t& error) -> ChannelHandle {
        return token(error);
    };
    a.disableRedirects = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.requestWebSocket = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.setResolution = [](const ChannelHandle&, std::u16string_view) { return true; };
    auto currentScript = std::make_shared<FakeConnection>();
    a.sendRequest = [this, currentScript](const ChannelHandle&, std::u16string_view headers) -> std::uint32_t {
        std::lock_guard<std::mutex> lock(mutex_);
        headers_ = std::u16string(headers);
        *currentScript = FakeConnection{};
        if (!scripts_.empty()) {
            *currentScript = scripts_.front();
            scripts_.pop_front();
        }
        return currentScript->sendRequestError;
    };
    a.receiveResponse = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.queryStatus = [currentScript](const ChannelHandle&, std::uint32_t& status) -> std::uint32_t {
        status = currentScript->status;
        return 0;
    };
    a.completeUpgrade = [this](const ChannelHandle&, std::uint32_t& error) -> ChannelHandle {
        std::lock_guard<std::mutex> lock(mutex_);
        error = 0;
        auto socket = std::make_shared<Socket>();
        socket->incoming.swap(pending_);
        current_ = socket;
        ++upgrades_;
        changed_.notify_all();
        return socket;
    };
    a.send = [this](const ChannelHandle& handle, std::uint32_t type, const std::uint8_t* data,
                    std::uint32_t length) -> std::uint32_t {
        auto socket = std::static_pointer_cast<Socket>(handle);
        std::unique_lock<std::mutex> lock(mutex_);
        if (holdSends_ && !socket->closed) {
            waitingSend_ = socket;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holdSends_ || socket->closed; });
            if (waitingSend_ == socket) waitingSend_.reset();
        }
        if (socket->closed) return kErrorInvalidHandle;
        if (failSends_) {
            const std::uint32_t error = failSends_;
            failSends_ = 0;
            return error;
        }
        sentTypes_.push_back(type);
        assembling_.append(reinterpret_cast<const char*>(data), length);
        if (type == kWebSocketUtf8Message || type == kWebSocketBinaryMessage) {
            sent_.push_back(std::move(assembling_));
            assembling_.clear();
        }
        changed_.notify_all();
        return 0;
    };
    a.receive = [this](const ChannelHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                       std::uint32_t& type) -> std::uint32_t {
        auto socket = std::static_pointer_cast<Socket>(handle);
        std::unique_lock<std::mutex> lock(mutex_);
        // The agent has handled the message it read before this call: its buffers are still
        // its own (same connection), so look at what the reads left there.
        if (socket->messageEnded) {
            for (const auto& [at, length] : socket->written)
                leftInReceiveBuffers_.emplace_back(reinterpret_cast<const char*>(at), length);
            socket->written.clear();
            socket->messageEnded = false;
        }
        ++receiveCalls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return socket->closed || !socket->incoming.empty() || !flood_.empty(); });
        if (socket->closed) return kWinHttpConnectionError;
        if (socket->incoming.empty()) socket->incoming.emplace_back(kWebSocketUtf8Message, flood_);
        auto [frameType, bytes] = std::move(socket->incoming.front());
        socket->incoming.pop_front();
        type = frameType;
        if (frameType == kWebSocketClose) {
            socket->closeCode = static_cast<std::uint16_t>(std::stoul(bytes.substr(2)));
            read = 0;
            return 0;
        }
        // Larger frames come in pieces, as a real receive with a bounded buffer gives them.
        if (bytes.size() > size) {
            socket->incoming.emplace_front(frameType, bytes.substr(size));
            bytes.resize(size);
            type = frameType == kWebSocketUtf8Message ? kWebSocketUtf8Fragment
                   : frameType == kWebSocketBinaryMessage ? kWebSocketBinaryFragment
                                                          : frameType;
        }
        std::copy(bytes.begin(), bytes.end(), buffer);
        read = static_cast<std::uint32_t>(bytes.size());
        socket->written.emplace_back(buffer, bytes.size());
        socket->messageEnded = type == kWebSocketUtf8Message || type == kWebSocketBinaryMessage;
        return 0;
    };
    a.queryCloseStatus = [this](const ChannelHandle& handle, std::uint16_t& code) -> std::uint32_t {
        std::lock_guard<std::mutex> lock(mutex_);
        code = std::static_pointer_cast<Socket>(handle)->closeCode;
        return 0;
    };
    auto close = [this](const ChannelHandle& handle, bool drained) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto socket = std::static_pointer_cast<Socket>(handle);
        if (!socket->closed) closesDrained_.push_back(drained);
        socket->closed = true;
        changed_.notify_all();
        if (lagNextClose_) {
            lagNextClose_ = false;
            changed_.wait_for(lock, std::chrono::seconds(5),
                              [&] { return waitingSend_ && waitingSend_ != socket && !waitingSend_->closed; });
        }
    };
    a.drainAndClose = [close](const ChannelHandle& handle) { close(handle, true); };
    a.closeHandle = [close](const ChannelHandle& handle) { close(handle, false); };
    return a;
}

AgentBrokerLinks FakeBrokerStatus::links() {
    AgentBrokerLinks l;
    l.beginAttempt = [this](std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        channelOpen = false;
        phase = 1;
        return ++epoch;
    };
    l.markOpen = [this](std::uint64_t e, std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e != epoch) return;
        channelOpen = true;
        phase = 2;
    };
    l.recordFailure = [this](std::uint64_t e, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e != epoch || phase == 6) return;
        if (phase != 4) failures.push_back(reason);
        channelOpen = false;
        phase = 4;
    };
    l.recordAcknowledgement = [this](std::uint64_t e, bool, std::uint64_t, std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e != epoch || !channelOpen) return;
        ++acknowledgements;
        phase = 3;
    };
    l.stale = [this](std::uint64_t e, std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        return e == epoch && stale;
    };
    l.markStopped = [this] {
        std::lock_guard<std::mutex> lock(mutex);
        ++epoch;
        channelOpen = false;
        phase = 6;
    };
    l.endpoint = [](const std::u16string&, const std::u16string&) { return ChannelEndpoint{true, u"broker.test", 443}; };
    l.routeToApply = [this](std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        return routeFailed ? std::u16string() : route;
    };
    l.markRouteFailed = [this](std::uint64_t) {
        std::lock_guard<std::mutex> lock(mutex);
        routeFailed = true;
    };
    l.updateRoute = [this](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (text == announced) return false;
        announced = text;
        route = std::u16string(text.begin(), text.end());
        routeFailed = false;
        return true;
    };
    l.unixTimeMs = [] { return std::uint64_t{1700000000000}; };
    return l;
}

AgentPlatform ManualClock::platform(FakeChannel& channel, std::vector<AgentEvent>* events, std::mutex* eventsMutex) {
    AgentPlatform p;
    p.tickMs = [this] { return tick.load(); };
    p.steadyNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Sleeping moves the tick; a real pause keeps a busy loop from starving the other threads.
    p.sleepMs = [this](std::uint32_t ms) {
        tick += ms;
        std::this_thread::yield();
    };
    p.random = [] { return std::uint64_t{123456789}; };
    p.sampleResources = [] {
        ResourceSample s;
        s.cpuPercent = 12.5;
        s.cpuCount = 4;
        s.memoryUsedBytes = 1000;
        s.memoryTotalBytes = 4000;
        s.uptimeSeconds = 77;
        return std::optional<ResourceSample>(s);
    };
    p.hostAction = [events, eventsMutex](const AgentEvent& e) {
        if (!events) return;
        std::lock_guard<std::mutex> lock(*eventsMutex);
        events->push_back(e);
    };
    channel.tick = [this] { return tick.load(); };
    p.channel = channel.access();
    return p;
}

}  // namespace host::testing
