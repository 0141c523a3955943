// The owner checks of a loopback listener's accepted connections, on a few threads of their own:
// the accept thread hands each connection over and goes back to accepting, so that a neighbour's
// connect flood never makes the listener's own client wait behind checks in the listen queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/loopback/loopback_socket.h"

namespace host {

class PeerCheckWorkers {
public:
    // Whether the connection may be served (never throws out of the workers: a throw refuses).
    using Check = std::function<bool(SocketValue socket)>;
    // The check's outcome, on the checking thread; owns the socket from then on.
    using Verdict = std::function<void(SocketValue socket, bool allowed)>;
    // Closes a connection that is never checked (over the queue's bound, or left at stop).
    using Discard = std::function<void(SocketValue socket)>;

    PeerCheckWorkers(std::size_t threads, std::size_t queued, Check check, Verdict verdict, Discard discard);
    ~PeerCheckWorkers();
    PeerCheckWorkers(const PeerCheckWorkers&) = delete;
    PeerCheckWorkers& operator=(const PeerCheckWorkers&) = delete;

    // Starts the threads; false (and none runs) when they could not be made.
    bool start();
    // Queues an accepted connection for a check; over the bound it is discarded at once.
    void submit(SocketValue socket);
    // Lets a verdict being given finish, ends the threads and discards every queued connection.
    // No verdict comes after it returns.
    void stop();

private:
    void work();

    const std::size_t threadCount_;
    const std::size_t queued_;
    const Check check_;
    const Verdict verdict_;
    const Discard discard_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;            // under lock_
    std::deque<SocketValue> waiting_;  // under lock_
    std::vector<std::thread> threads_;
};

// The process id a listener serves (a service's, asked of the service manager), kept for
// `keepMs` so that a flood of connections does not become a flood of questions. A connection
// refused with a kept process that has since ended (the service restarted) asks again at once.
// Asked at most once at a time; a throw counts as 0.
class KeptProcessId {
public:
    KeptProcessId(std::function<std::uint32_t()> ask, std::uint64_t keepMs,
                  std::function<bool(std::uint32_t processId)> exists = {});
    std::uint32_t get();
    // After a connection was refused with `used`: the id to check it against once more, `used`
    // itself when that process still runs (or cannot be told), or when it was 0.
    std::uint32_t afterRefusal(std::uint32_t used);

private:
    std::uint32_t askLocked(std::uint64_t now);

    const std::function<std::uint32_t()> ask_;
    const std::uint64_t keepMs_;
    const std::function<bool(std::uint32_t)> exists_;
    std::mutex lock_;
    std::uint32_t kept_ = 0;                  // under lock_
    std::optional<std::uint64_t> askedAtMs_;  // under lock_
};

// Whether the kept process owns the other end of the connection (`loopbackPeerIs`), asked once
// more when it was refused by a kept process that has ended since.
bool loopbackPeerIsKept(const LoopbackSocketAccess& access, SocketValue socket, KeptProcessId& kept);

}  // namespace host
