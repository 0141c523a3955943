#include "foundation/loopback/peer_check_workers.h"

#include <chrono>
#include <utility>

#include "foundation/time/clocks.h"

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
        while (threads_.size() < threadCount_) threads_.emplace_back([this] { work(); });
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
    for (;;) {
        SocketValue socket = kNoSocket;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            socket = waiting_.front();
            waiting_.pop_front();
        }
        bool allowed = false;
        try {
            allowed = check_(socket);
        } catch (...) {
            allowed = false;
        }
        try {
            verdict_(socket, allowed);
        } catch (...) {
            // The verdict owns the socket; a listener's own failure is its own to handle.
        }
    }
}

namespace {

std::uint64_t steadyNowMs() { return static_cast<std::uint64_t>(steadyMilliseconds()); }

}  // namespace

KeptProcessId::KeptProcessId(std::function<std::uint32_t()> ask, std::uint64_t keepMs,
                             std::function<bool(std::uint32_t)> exists)
    : ask_(std::move(ask)), keepMs_(keepMs), exists_(std::move(exists)) {}

std::uint32_t KeptProcessId::askLocked(std::uint64_t now) {
    std::uint32_t asked = 0;
    try {
        asked = ask_ ? ask_() : 0;
    } catch (...) {
        asked = 0;
    }
    kept_ = asked;
    askedAtMs_ = now;
    return asked;
}

std::uint32_t KeptProcessId::get() {
    const std::uint64_t now = steadyNowMs();
    std::lock_guard lock(lock_);
    if (!askedAtMs_ || now - *askedAtMs_ >= keepMs_) return askLocked(now);
    return kept_;
}

std::uint32_t KeptProcessId::afterRefusal(std::uint32_t used) {
    std::lock_guard lock(lock_);
    if (kept_ != used) return kept_;  // asked again meanwhile
    bool exists = true;
    try {
        exists = used == 0 || !exists_ || exists_(used);
    } catch (...) {
        exists = true;
    }
    return exists ? used : askLocked(steadyNowMs());
}

bool loopbackPeerIsKept(const LoopbackSocketAccess& access, SocketValue socket, KeptProcessId& kept) {
    const std::uint32_t first = kept.get();
    if (loopbackPeerIs(access, socket, first)) return true;
    const std::uint32_t again = kept.afterRefusal(first);
    return again != first && loopbackPeerIs(access, socket, again);
}

}  // namespace host
