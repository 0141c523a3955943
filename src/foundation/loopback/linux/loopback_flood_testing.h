// A neighbour's connect flood for the loopback listeners' tests: another process (another user,
// "nobody", when the test runs as root) that connects to 127.0.0.1:port and closes at once, at a
// steady rate for a while, then reports what it did. Also a connect that gives up in time, for
// the requests timed against it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// How long one exchange on a fresh connection took: connect, send `request` (then end the
// sending side when `halfClose`), receive until `whole` (the bytes so far, whether the listener
// ended the connection) holds. None when that did not happen within `limitMs`.
std::optional<std::uint64_t> timedExchange(std::uint16_t port, const std::string& request, bool halfClose,
                                           const std::function<bool(const std::string&, bool ended)>& whole,
                                           std::uint32_t limitMs);

// The neighbour's flood of the listeners' tests, and what the listener's own client saw.
inline constexpr std::uint32_t kFloodPerSecond = 500;
inline constexpr std::uint32_t kFloodMs = 15000;
// A request left waiting this long is locked out, and the listener's own client gives it up: a
// third of the flood, so a listener whose backlog grows with the flood fails, and one a busy
// machine merely slows does not (how fast it answers is no judgement here).
inline constexpr std::uint32_t kFloodAnswerLimitMs = 5000;
struct FloodRun {
    bool started = false;
    bool anotherUser = false;
    std::optional<FloodCount> count;
    std::uint64_t floodMs = 0;
    std::size_t askedDuring = 0;
    std::uint64_t worstDuringMs = 0;
    // How far into the flood a request went unanswered (given up after the limit); the run stops then.
    std::optional<std::uint64_t> unansweredAtMs;
    std::vector<std::optional<std::uint64_t>> after;  // five requests once it is over
};
// Floods 127.0.0.1:port while `ask` (one request of the listener's own client, its time or
// none) is made about twenty times a second, then five times after the flood.
FloodRun floodWhileAsking(std::uint16_t port, const std::function<std::optional<std::uint64_t>()>& ask);
// The flood was one, and every request was answered within the limit during it and after it.
void expectAnsweredThroughFlood(const FloodRun& run);

}  // namespace host::testing
