#include "transport/close_ends_calls.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/crypto/dpapi.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

using Binding = std::shared_ptr<const HostChannelAccess>;
using Call = std::function<std::uint32_t(const ChannelHandle& socket)>;

// The result `finish` is given for a call that threw: not 0, so nothing of it is taken.
constexpr std::uint32_t kCallThrew = 1;

// One kind of call of one socket (its receives, or its sends), at most one at a time.
struct Lane {
    Call waiting;               // handed over, not yet taken by the lane's thread
    bool busy = false;          // a call was handed over and its caller has not taken the result
    bool inCall = false;        // the lane's thread is inside the binding
    bool done = false;
    std::uint32_t result = 0;
    // What the call threw, handed to its caller as the call itself would have thrown it.
    std::exception_ptr failure;
    bool threadRunning = false;
};

// What the lanes' threads and the callers share; the last of them frees it.
struct SocketState {
    SocketState(Binding b, ChannelHandle s) : binding(std::move(b)), socket(std::move(s)) {}
    ~SocketState() { secureZero(received); }

    const Binding binding;
    std::mutex mutex;
    std::condition_variable changed;
    ChannelHandle socket;  // the binding's; let go when the callers' handle goes
    bool closed = false;
    Lane receiving, sending;
    // A receive lands here, never in its caller's memory, which a late read would outlive.
    std::vector<std::uint8_t> received;
    std::uint32_t read = 0;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> outgoing;
    std::vector<HostChannelAccess::Fragment> fragments;

    // Marks the socket closed and wakes every caller; the binding's handle to close, once.
    ChannelHandle markClosed() {
        std::lock_guard lock(mutex);
        if (closed) return nullptr;
        closed = true;
        changed.notify_all();
        return socket;
    }

    // Up to kCallsAfterCloseWaitMs for both lanes to be out of the binding.
    void waitCallsEnded() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(kCallsAfterCloseWaitMs),
                         [this] { return !receiving.inCall && !sending.inCall; });
    }

    void release() {
        ChannelHandle gone;
        {
            std::lock_guard lock(mutex);
            gone = std::move(socket);
            changed.notify_all();
        }
    }
};

// What the callers hold in place of the binding's socket; made only here, and told apart from
// every other handle by the deleter its shared owner keeps.
struct CallerSocket {
    explicit CallerSocket(std::shared_ptr<SocketState> s) : state(std::move(s)) {}
    ~CallerSocket() { state->release(); }
    CallerSocket(const CallerSocket&) = delete;
    CallerSocket& operator=(const CallerSocket&) = delete;
    const std::shared_ptr<SocketState> state;
};

SocketState* stateOf(const ChannelHandle& handle) {
    if (!handle || std::get_deleter<std::default_delete<CallerSocket>>(handle) == nullptr) return nullptr;
    return static_cast<CallerSocket*>(handle.get())->state.get();
}

std::shared_ptr<SocketState> sharedStateOf(const ChannelHandle& handle) {
    if (!stateOf(handle)) return nullptr;
    return static_cast<CallerSocket*>(handle.get())->state;
}

// Makes `call` (lock held on entry and on return, not during the call) and leaves its result,
// or what it threw, in the lane as done.
void makeCall(SocketState& state, Lane& lane, const Call& call, std::unique_lock<std::mutex>& lock) {
    lane.inCall = true;
    ChannelHandle socket = state.socket;
    lock.unlock();
    std::uint32_t result = 0;
    std::exception_ptr failure;
    try {
        result = call(socket);
    } catch (...) {
        failure = std::current_exception();
    }
    socket.reset();
    lock.lock();
    lane.inCall = false;
    lane.result = result;
    lane.failure = std::move(failure);
    lane.done = true;
    state.changed.notify_all();
}

void laneLoop(const std::shared_ptr<SocketState> state, Lane SocketState::*member) {
    std::unique_lock lock(state->mutex);
    Lane& lane = (*state).*member;
    for (;;) {
        state->changed.wait(lock, [&] { return lane.waiting || state->closed || !state->socket; });
        // A call handed over just before the close is not made: its caller has been told.
        if (!lane.waiting || state->closed || !state->socket) break;
        const Call call = std::move(lane.waiting);
        lane.waiting = nullptr;
        makeCall(*state, lane, call, lock);
    }
    lane.threadRunning = false;
}

// Makes `call` on the lane: `prepare` (lock held) readies what the call reads, `finish` (lock
// held) hands its result over once it ended. A close first gives kWinHttpOperationCancelled.
template <typename Prepare, typename Finish>
std::uint32_t onLane(const std::shared_ptr<SocketState>& state, Lane SocketState::*member, ThreadRole role,
                     Prepare prepare, Call call, Finish finish) {
    std::unique_lock lock(state->mutex);
    Lane& lane = (*state).*member;
    if (state->closed) return kWinHttpOperationCancelled;
    if (!state->socket) return kErrorInvalidHandle;
    if (lane.busy) return kErrorInvalidOperation;
    prepare();
    lane.busy = true;
    lane.done = false;
    if (!lane.threadRunning) {
        try {
            startThread(role, laneLoop, state, member).detach();
            lane.threadRunning = true;
        } catch (...) {
            // No thread to spare: the call is made here, as the binding makes it.
            makeCall(*state, lane, call, lock);
        }
    }
    if (lane.threadRunning) {
        lane.waiting = std::move(call);
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return lane.done || state->closed; });
    }
    if (!lane.done) {
        // Left to the lane: a call it had not taken yet is dropped, one under way ends there.
        if (lane.waiting) {
            lane.waiting = nullptr;
            lane.busy = false;
        }
        return kWinHttpOperationCancelled;
    }
    lane.busy = false;
    lane.done = false;
    if (lane.failure) {
        // What the call left is let go as after any failed call, and the caller sees the throw.
        const std::exception_ptr failure = std::exchange(lane.failure, nullptr);
        finish(kCallThrew);
        std::rethrow_exception(failure);
    }
    finish(lane.result);
    return lane.result;
}

}  // namespace

HostChannelAccess closeEndsPendingCalls(HostChannelAccess access) {
    if (access.closeEndsPendingCalls) return access;
    const Binding binding = std::make_shared<const HostChannelAccess>(access);
    HostChannelAccess a = std::move(access);
    a.closeEndsPendingCalls = true;

    if (!binding->completeUpgrade || !binding->receive || !binding->send) return a;
    a.completeUpgrade = [binding](const ChannelHandle& request, std::uint32_t& error) -> ChannelHandle {
        ChannelHandle socket = binding->completeUpgrade(request, error);
        if (!socket) return nullptr;
        auto state = std::make_shared<SocketState>(binding, std::move(socket));
        return std::shared_ptr<CallerSocket>(std::make_unique<CallerSocket>(std::move(state)));
    };

    a.receive = [binding](const ChannelHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read,
                          std::uint32_t& type) -> std::uint32_t {
        const std::shared_ptr<SocketState> state = sharedStateOf(handle);
        if (!state) return binding->receive(handle, buffer, size, read, type);
        SocketState* s = state.get();
        return onLane(
            state, &SocketState::receiving, ThreadRole::socketReceive,
            [&] {
                if (s->received.size() < size) s->received.resize(size);
                s->read = 0;
                s->type = 0;
            },
            [s, size](const ChannelHandle& socket) {
                return s->binding->receive(socket, s->received.data(), size, s->read, s->type);
            },
            [&](std::uint32_t result) {
                const std::uint32_t got = s->read <= size ? s->read : size;
                if (result == 0) std::copy(s->received.data(), s->received.data() + got, buffer);
                // A control text may carry a secret: the copy here goes as soon as it was handed over.
                secureZero(s->received.data(), got);
                read = s->read;
                type = s->type;
            });
    };

    a.send = [binding](const ChannelHandle& handle, std::uint32_t bufferType, const std::uint8_t* data,
                       std::uint32_t length) -> std::uint32_t {
        const std::shared_ptr<SocketState> state = sharedStateOf(handle);
        if (!state) return binding->send(handle, bufferType, data, length);
        SocketState* s = state.get();
        return onLane(
            state, &SocketState::sending, ThreadRole::socketSend, [&] { s->outgoing.assign(data, data + length); },
            [s, bufferType, length](const ChannelHandle& socket) {
                return s->binding->send(socket, bufferType, s->outgoing.data(), length);
            },
            [s](std::uint32_t) { s->outgoing.clear(); });
    };

    if (binding->sendFragments) {
        a.sendFragments = [binding](const ChannelHandle& handle, const HostChannelAccess::Fragment* fragments,
                                    std::size_t count) -> std::uint32_t {
            const std::shared_ptr<SocketState> state = sharedStateOf(handle);
            if (!state) return binding->sendFragments(handle, fragments, count);
            SocketState* s = state.get();
            return onLane(
                state, &SocketState::sending, ThreadRole::socketSend,
                [&] {
                    std::size_t total = 0;
                    for (std::size_t i = 0; i < count; ++i) total += fragments[i].length;
                    s->outgoing.resize(total);
                    s->fragments.assign(fragments, fragments + count);
                    std::size_t at = 0;
                    for (HostChannelAccess::Fragment& f : s->fragments) {
                        if (f.length != 0) std::copy(f.data, f.data + f.length, s->outgoing.data() + at);
                        f.data = s->outgoing.data() + at;
                        at += f.length;
                    }
                },
                [s](const ChannelHandle& socket) {
                    return s->binding->sendFragments(socket, s->fragments.data(), s->fragments.size());
                },
                [s](std::uint32_t) {
                    s->outgoing.clear();
                    s->fragments.clear();
                });
        };
    }

    if (binding->queryCloseStatus) {
        a.queryCloseStatus = [binding](const ChannelHandle& handle, std::uint16_t& code) -> std::uint32_t {
            SocketState* s = stateOf(handle);
            if (!s) return binding->queryCloseStatus(handle, code);
            ChannelHandle socket;
            {
                std::lock_guard lock(s->mutex);
                socket = s->socket;
            }
            return socket ? binding->queryCloseStatus(socket, code) : kErrorInvalidHandle;
        };
    }
    if (binding->queryCloseReason) {
        a.queryCloseReason = [binding](const ChannelHandle& handle, std::uint16_t& code,
                                       std::string& reason) -> std::uint32_t {
            SocketState* s = stateOf(handle);
            if (!s) return binding->queryCloseReason(handle, code, reason);
            ChannelHandle socket;
            {
                std::lock_guard lock(s->mutex);
                socket = s->socket;
            }
            return socket ? binding->queryCloseReason(socket, code, reason) : kErrorInvalidHandle;
        };
    }

    a.closeHandle = [binding](const ChannelHandle& handle) {
        SocketState* s = stateOf(handle);
        if (!s) {
            if (binding->closeHandle) binding->closeHandle(handle);
            return;
        }
        const ChannelHandle socket = s->markClosed();
        if (!socket) return;
        if (binding->closeHandle) binding->closeHandle(socket);
        s->waitCallsEnded();
    };

    if (binding->drainAndClose) {
        a.drainAndClose = [binding](const ChannelHandle& handle) {
            const std::shared_ptr<SocketState> state = sharedStateOf(handle);
            if (!state) {
                binding->drainAndClose(handle);
                return;
            }
            const ChannelHandle socket = state->markClosed();
            if (!socket) return;
            // The drain bounds itself; a binding whose close leaves a call behind would keep the
            // drain waiting on it, so the drain runs on a thread of its own, waited for as long
            // as its bound allows.
            struct Drain {
                std::mutex mutex;
                std::condition_variable ended;
                bool done = false;
            };
            auto drain = std::make_shared<Drain>();
            try {
                startThread(ThreadRole::socketDrain, [binding, socket, drain] {
                    try {
                        binding->drainAndClose(socket);
                    } catch (...) {
                        // A drain that throws has ended as a close; nothing waits for its reason.
                    }
                    std::lock_guard lock(drain->mutex);
                    drain->done = true;
                    drain->ended.notify_all();
                }).detach();
            } catch (...) {
                binding->drainAndClose(socket);
                state->waitCallsEnded();
                return;
            }
            {
                std::unique_lock lock(drain->mutex);
                drain->ended.wait_for(lock, std::chrono::milliseconds(kChannelDrainMs + kCallsAfterCloseWaitMs),
                                      [&] { return drain->done; });
            }
            state->waitCallsEnded();
        };
    }
    return a;
}

}  // namespace host
