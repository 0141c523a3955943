// The owner checks of a loopback listener's accepted connections, on a few threads of their own:
// the accept thread hands each connection over and goes back to accepting, so that a neighbour's
// connect flood never makes the listener's own client wait behind checks in the listen queue.
// A thread takes its share of every connection waiting and checks them as one batch, handing each
// check the batch's `LoopbackOwnerBatch`: where the owner comes from the system's connection
// table, which a flood grows, the batch reads it once, so a check's cost stays flat however many
// wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/loopback/loopback_socket.h"

namespace host {

class PeerCheckWorkers {
public:
    // Whether the connection may be served (never throws out of the workers: a throw refuses);
    // `owners` is the batch's, for the owner lookups the check makes.
    using Check = std::function<bool(SocketValue socket, LoopbackOwnerBatch& owners)>;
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

// A process a listener serves, held by identity: its id and the hold on the process that had the
// id when it was asked for.
struct HeldProcess {
    std::uint32_t processId = 0;  // 0: none
    std::shared_ptr<const ProcessHold> hold;
    // True while the id still names that process: held, and not ended. Never throws.
    bool runs() const;
};

// The process a listener serves (a service's, asked of the service manager), kept for `keepMs`
// so that a flood of connections does not become a flood of questions, and kept by its hold
// (`LoopbackSocketAccess::holdProcess`): once it has ended, the process that takes its id is not
// it, and the service is asked again at once. Asked at most once at a time; a throw counts as 0.
class KeptProcessId {
public:
    using Hold = std::function<std::shared_ptr<const ProcessHold>(std::uint32_t processId)>;
    KeptProcessId(std::function<std::uint32_t()> ask, std::uint64_t keepMs, Hold hold);
    // The kept process, running when it was looked at; none (id 0) until the next question when
    // the answer was 0 or no hold could be taken (an empty `hold` takes none).
    HeldProcess get();

private:
    HeldProcess askLocked(std::uint64_t now);

    const std::function<std::uint32_t()> ask_;
    const std::uint64_t keepMs_;
    const Hold hold_;
    std::mutex lock_;
    HeldProcess kept_;                        // under lock_
    std::optional<std::uint64_t> askedAtMs_;  // under lock_
};

// Whether the kept process owns the other end of the connection (`loopbackPeerIs`) and still
// runs after the lookup, so that the id the lookup was asked with named it throughout; asked once
// more when the kept process ended during the lookup (its service restarting). The lookups read
// the tables from `owners` where given.
bool loopbackPeerIsKept(const LoopbackSocketAccess& access, SocketValue socket, KeptProcessId& kept,
                        LoopbackOwnerBatch* owners = nullptr);

}  // namespace host
