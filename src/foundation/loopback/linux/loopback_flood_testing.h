// A neighbour's connect flood for the loopback listeners' tests: another process (another user,
// "nobody", when the test runs as root) that connects to 127.0.0.1:port and closes at once, at a
// steady rate for a while, then reports what it did. Also a connect that gives up in time, for
// the requests timed against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "foundation/loopback/loopback_socket.h"

namespace host::testing {

struct FloodCount {
    std::uint64_t attempts = 0;   // connects begun
    std::uint64_t connected = 0;  // of them, connects the listener's queue took
};

class ConnectFlood {
public:
    ConnectFlood(std::uint16_t port, std::uint32_t perSecond, std::uint32_t durationMs);
    ~ConnectFlood();  // kills and reaps it if it still runs
    ConnectFlood(const ConnectFlood&) = delete;
    ConnectFlood& operator=(const ConnectFlood&) = delete;

    bool started() const { return pid_ > 0; }
    // True when it runs as another user than this process's.
    bool anotherUser() const { return anotherUser_; }
    // Whether it has ended and reported (without waiting).
    bool over();
    // Waits (at most `limitMs`) for its report; none when it could not give one.
    std::optional<FloodCount> finish(std::uint32_t limitMs);

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool anotherUser_ = false;
    std::optional<FloodCount> count_;
};

// A connection to 127.0.0.1:port within `limitMs`, blocking afterwards; kNoSocket otherwise.
SocketValue connectLoopbackWithin(std::uint16_t port, std::uint32_t limitMs);

}  // namespace host::testing
