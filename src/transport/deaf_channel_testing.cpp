#include "transport/deaf_channel_testing.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace host::testing {

struct DeafChannel::State {
    // What one upgraded socket has to read.
    struct Socket {
        std::deque<std::string> incoming;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Socket> current;
    std::string sent;
    bool holdSends = true;
    bool released = false;
    int waiting = 0;
    int inCalls = 0;
    int upgrades = 0;
    int closes = 0;
};

DeafChannel::DeafChannel() : state_(std::make_shared<State>()) {}

DeafChannel::~DeafChannel() {
    release();
    waitNoCalls();
}

HostChannelAccess DeafChannel::access() {
    const std::shared_ptr<State> s = state_;
    HostChannelAccess a;
    auto handle = [] { return std::make_shared<int>(0); };
    a.openSession = [handle](std::u16string_view, const ChannelTimeouts&, std::uint32_t& error) -> ChannelHandle {
        error = 0;
        return handle();
    };
    a.connect = [handle](const ChannelHandle&, std::u16string_view, std::uint16_t, std::uint32_t& error) -> ChannelHandle {
        error = 0;
        return handle();
    };
    a.openRequest = [handle](const ChannelHandle&, std::u16string_view, bool, std::uint32_t& error) -> ChannelHandle {
        error = 0;
        return handle();
    };
    a.disableRedirects = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.requestWebSocket = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.setResolution = [](const ChannelHandle&, std::u16string_view) { return false; };
    a.sendRequest = [](const ChannelHandle&, std::u16string_view) -> std::uint32_t { return 0; };
    a.receiveResponse = [](const ChannelHandle&) -> std::uint32_t { return 0; };
    a.queryStatus = [](const ChannelHandle&, std::uint32_t& status) -> std::uint32_t {
        status = 101;
        return 0;
    };
    a.completeUpgrade = [s](const ChannelHandle&, std::uint32_t& error) -> ChannelHandle {
        std::lock_guard lock(s->mutex);
        ++s->upgrades;
        s->current = std::make_shared<State::Socket>();
        s->changed.notify_all();
        error = 0;
        return s->current;
    };
    // A call that waits the way this binding's do, counted while it is inside.
    auto wait = [s](std::unique_lock<std::mutex>& lock, auto done) {
        ++s->inCalls;
        ++s->waiting;
        s->changed.notify_all();
        s->changed.wait(lock, [&] { return s->released || done(); });
        --s->waiting;
    };
    auto leave = [s] {
        --s->inCalls;
        s->changed.notify_all();
    };
    a.receive = [s, wait, leave](const ChannelHandle& handle, std::uint8_t* buffer, std::uint32_t size,
                                 std::uint32_t& read, std::uint32_t& type) -> std::uint32_t {
        auto socket = std::static_pointer_cast<State::Socket>(handle);
        std::unique_lock lock(s->mutex);
        wait(lock, [&] { return !socket->incoming.empty(); });
        if (socket->incoming.empty()) {
            leave();
            return 12030;
        }
        const std::string text = std::move(socket->incoming.front());
        socket->incoming.pop_front();
        read = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), size));
        std::copy(text.begin(), text.begin() + read, buffer);
        type = kWebSocketUtf8Message;
        leave();
        return 0;
    };
    a.send = [s, wait, leave](const ChannelHandle&, std::uint32_t, const std::uint8_t* data,
                              std::uint32_t length) -> std::uint32_t {
        std::unique_lock lock(s->mutex);
        wait(lock, [&] { return !s->holdSends; });
        const bool sent = !s->released;
        if (sent) s->sent.append(reinterpret_cast<const char*>(data), length);
        leave();
        return sent ? 0 : 12030;
    };
    a.queryCloseStatus = [](const ChannelHandle&, std::uint16_t& code) -> std::uint32_t {
        code = 1000;
        return 0;
    };
    a.queryCloseReason = [](const ChannelHandle&, std::uint16_t& code, std::string& reason) -> std::uint32_t {
        code = 1000;
        reason.clear();
        return 0;
    };
    a.closeHandle = [s](const ChannelHandle&) {
        std::lock_guard lock(s->mutex);
        ++s->closes;
        s->changed.notify_all();
    };
    return a;
}

void DeafChannel::pushText(const std::string& text) {
    std::lock_guard lock(state_->mutex);
    if (!state_->current) state_->current = std::make_shared<State::Socket>();
    state_->current->incoming.push_back(text);
    state_->changed.notify_all();
}

void DeafChannel::holdSends(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->holdSends = hold;
    state_->changed.notify_all();
}

void DeafChannel::release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

bool DeafChannel::waitWaiting(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->waiting >= count; });
}

bool DeafChannel::waitNoCalls(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->inCalls == 0; });
}

int DeafChannel::upgrades() {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

int DeafChannel::closes() {
    std::lock_guard lock(state_->mutex);
    return state_->closes;
}

std::string DeafChannel::sent() {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

}  // namespace host::testing
