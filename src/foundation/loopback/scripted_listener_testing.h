// The listening side of a loopback server's fake socket table: a wait for connections that fails
// on demand, and the connections a test hands in. While failures remain each wait answers -1 at
// once, as a failing poll does; afterwards it waits as the real one does, until a connection is
// queued or its time passes. Accepts can be refused as the system refuses them without a
// descriptor or memory: the connection stays queued, so the next wait finds it at once. The
// failed waits and refused accepts are counted and timed, so that a test can tell a loop that
// pauses after them from one that spins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/loopback/loopback_socket.h"

namespace host::testing {

class ScriptedListener {
public:
    static constexpr std::size_t kFailForever = std::numeric_limits<std::size_t>::max();

    // The first `failures` waits fail (all of them with kFailForever, until heal()).
    explicit ScriptedListener(std::size_t failures = 0);

    // 1 when a connection waits, 0 when `timeoutMs` passed without one, -1 while failing.
    int wait(std::uint32_t timeoutMs);
    // The oldest queued connection, or kNoSocket (also while refusals remain, the connection left
    // queued).
    SocketValue accept();
    // The next `count` accepts of a queued connection are refused.
    void refuseAccepts(std::size_t count);

    void queue(SocketValue connection);
    // The waits from now on work.
    void heal();

    std::size_t failedWaits();
    // The steady time of each failed wait, in order.
    std::vector<std::chrono::steady_clock::time_point> failedAt();
    std::size_t refusedAccepts();
    std::vector<std::chrono::steady_clock::time_point> refusedAt();

private:
    std::mutex lock_;
    std::condition_variable queued_;
    std::size_t failures_;
    std::deque<SocketValue> connections_;
    std::vector<std::chrono::steady_clock::time_point> failedAt_;
    std::size_t refusals_ = 0;
    std::vector<std::chrono::steady_clock::time_point> refusedAt_;
};

// Whether the failed waits came no more often than one per `pause`: at most one more than the
// pauses that fit between the first and the last. A loop that tries again at once fits thousands
// into a few milliseconds; a busy machine only spreads them out.
bool failedWaitsPaused(const std::vector<std::chrono::steady_clock::time_point>& failedAt,
                       std::chrono::milliseconds pause);

}  // namespace host::testing
