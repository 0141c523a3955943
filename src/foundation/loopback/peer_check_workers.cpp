#include "foundation/loopback/peer_check_workers.h"

#include <chrono>
#include <utility>

#include "foundation/time/clocks.h"
#include "foundation/platform/thread_start.h"

namespace host {

PeerCheckWorkers::PeerCheckWorkers(std::size_t threads, std::size_t queued, Check check, Verdict verdict,
                                   Discard discard)
    : threadCount_(threads == 0 ? 1 : threads),
      queued_(queued),
      check_(std::move(check)),
      verdict_(std::move(verdict)),
      discard_(std::move(discard)) {}

PeerCheckWorkers::~PeerCheckWorkers() { stop(); }

bool PeerCheckWorkers::start() {
    {
        std::lock_guard lock(lock_);
        stopping_ = false;
    }
    try {
        while (threads_.size() < threadCount_) {
            roomForOneMore(threads_);
            threads_.push_back(startThread(ThreadRole::peerCheck, [this] { work(); }));
        }
    } catch (...) {
        stop();
        return false;
    }
    return true;
}

void PeerCheckWorkers::submit(SocketValue socket) {
    bool queued = false;
    {
        std::lock_guard lock(lock_);
        if (!stopping_ && !threads_.empty() && waiting_.size() < queued_) {
            waiting_.push_back(socket);
            queued = true;
        }
    }
    if (queued) {
        wake_.notify_one();
    } else {
        discard_(socket);
    }
}

void PeerCheckWorkers::stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::deque<SocketValue> left;
    {
        std::lock_guard lock(lock_);
        left.swap(waiting_);
    }
    for (SocketValue socket : left) discard_(socket);
}

void PeerCheckWorkers::work() {
    std::vector<SocketValue> batch;
    for (;;) {
        bool more = false;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            // This thread's share of what waits, so the other threads check beside it.
            const std::size_t share = (waiting_.size() + threadCount_ - 1) / threadCount_;
            batch.assign(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(share));
            waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(share));
            more = !waiting_.empty();
        }
        if (more) wake_.notify_one();
        // Every connection of the batch was accepted before it was queued: one reading of the
        // connection tables holds all their rows.
        LoopbackOwnerBatch owners;
        std::size_t checked = 0;
        for (; checked < batch.size(); ++checked) {
            {
                std::lock_guard lock(lock_);
                if (stopping_) break;
            }
            const SocketValue socket = batch[checked];
            bool allowed = false;
            try {
                allowed = check_(socket, owners);
            } catch (...) {
                allowed = false;
            }
            try {
                verdict_(socket, allowed);
            } catch (...) {
                // The verdict owns the socket; a listener's own failure is its own to handle.
            }
        }
        // Stopped within the batch: the rest are never checked.
        for (; checked < batch.size(); ++checked) discard_(batch[checked]);
    }
}

namespace {

std::uint64_t steadyNowMs() { return static_cast<std::uint64_t>(steadyMilliseconds()); }

}  // namespace

bool HeldProcess::runs() const {
    if (processId == 0 || !hold) return false;
    try {
        return !hold->ended();
    } catch (...) {
        return false;
    }
}

KeptProcessId::KeptProcessId(std::function<std::uint32_t()> ask, std::uint64_t keepMs, Hold hold)
    : ask_(std::move(ask)), keepMs_(keepMs), hold_(std::move(hold)) {}

HeldProcess KeptProcessId::askLocked(std::uint64_t now) {
    HeldProcess asked;
    try {
        asked.processId = ask_ ? ask_() : 0;
        if (asked.processId != 0 && hold_) asked.hold = hold_(asked.processId);
    } catch (...) {
        asked = {};
    }
    // An id without a hold is none: the number alone may name another process by the next look.
    if (!asked.runs()) asked = {};
    kept_ = asked;
    askedAtMs_ = now;
    return asked;
}

HeldProcess KeptProcessId::get() {
    const std::uint64_t now = steadyNowMs();
    std::lock_guard lock(lock_);
    if (!askedAtMs_ || now - *askedAtMs_ >= keepMs_) return askLocked(now);
    if (kept_.processId != 0 && !kept_.runs()) return askLocked(now);  // ended: its id is another's now
    return kept_;
}

bool loopbackPeerIsKept(const LoopbackSocketAccess& access, SocketValue socket, KeptProcessId& kept,
                        LoopbackOwnerBatch* owners) {
    const HeldProcess first = kept.get();
    if (first.processId == 0) return false;
    const bool held = loopbackPeerIs(access, socket, first.processId, owners);
    // Still running after the lookup: the id named the kept process while it was looked up.
    if (first.runs()) return held;
    const HeldProcess again = kept.get();
    return again.processId != 0 && loopbackPeerIs(access, socket, again.processId, owners) && again.runs();
}

}  // namespace host
