// Test doubles for the agent: a scripted WebSocket table that records what the host sent, a
// broker status record with the tracker's transitions, and a manual tick clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "broker/channel/agent.h"

namespace host::testing {

// One connection attempt's behaviour.
struct FakeConnection {
    std::uint32_t sendRequestError = 0;
    std::uint32_t status = 101;
};

class FakeChannel {
public:
    HostChannelAccess access();

    // Attempts pop scripts in order; without one an attempt upgrades with 101.
    void script(FakeConnection connection);
    // What the broker sends next on the current (or next) connection.
    void pushText(const std::string& text, bool asFragments = false);
    void pushFrame(std::uint32_t bufferType, const std::string& bytes);
    void pushClose(std::uint16_t code);
    // Makes the next send fail with `error`.
    void failSends(std::uint32_t error);
    // While held, sends wait (until released or the socket closes).
    void holdSends(bool hold);
    // Waits (bounded) until a send waits under holdSends.
    bool waitSendHeld(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // While set (not empty), a receive with nothing else to read returns this text at once: a
    // broker that never stops writing.
    void flood(const std::string& text);
    // The next close returns only once a send waits on a newer socket (bounded): the closer is
    // overtaken by the reconnect it caused.
    void lagNextClose();
    // While held, a connection attempt waits at its start (until released): the channel stays
    // down for as long as the test needs.
    void holdAttempts(bool hold);
    // Waits (bounded) until an attempt waits under holdAttempts.
    bool waitAttemptHeld(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Waits (bounded) until `predicate` holds over the sent messages.
    bool waitSent(const std::function<bool(const std::vector<std::string>&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool waitUpgrades(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    std::vector<std::string> sent();
    std::vector<std::uint32_t> sentFrameTypes();
    std::u16string lastHeaders();
    int upgrades();
    int attempts();
    std::vector<std::uint64_t> attemptTicks();
    // Waits (bounded) until the agent has called receive `count` times in all.
    bool waitReceiveCalls(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // What the agent's receive buffers held once it had a whole message and read on: for each
    // read of that message, the bytes it had written, as they stood at the next receive.
    std::vector<std::string> leftInReceiveBuffers();
    // How each connection was closed, in order: true when it drained what the broker still sent.
    std::vector<bool> closesDrained();

    std::function<std::uint64_t()> tick;  // read at each attempt

private:
    struct Socket {
        bool closed = false;
        std::deque<std::pair<std::uint32_t, std::string>> incoming;
        std::uint16_t closeCode = 0;
        // Where the reads of the message under way wrote, and whether the last one ended it.
        std::vector<std::pair<const std::uint8_t*, std::size_t>> written;
        bool messageEnded = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<FakeConnection> scripts_;
    std::deque<std::pair<std::uint32_t, std::string>> pending_;
    std::shared_ptr<Socket> current_;
    std::vector<std::string> sent_;
    std::vector<std::uint32_t> sentTypes_;
    std::string assembling_;
    std::u16string headers_;
    std::uint32_t failSends_ = 0;
    bool holdSends_ = false;
    std::string flood_;
    bool lagNextClose_ = false;
    bool holdAttempts_ = false;
    bool attemptHeld_ = false;
    std::shared_ptr<Socket> waitingSend_;
    int upgrades_ = 0;
    int attempts_ = 0;
    int receiveCalls_ = 0;
    std::vector<std::string> leftInReceiveBuffers_;
    std::vector<bool> closesDrained_;
    std::vector<std::uint64_t> attemptTicks_;
};

// The broker status tracker's transitions, kept simply.
struct FakeBrokerStatus {
    std::mutex mutex;
    std::uint64_t epoch = 0;
    bool channelOpen = false;
    int phase = 0;
    std::vector<std::string> failures;
    int acknowledgements = 0;
    bool stale = false;
    std::u16string route;
    bool routeFailed = false;
    std::string announced;

    AgentBrokerLinks links();
};

// A tick that only moves when the agent sleeps (or the test moves it).
struct ManualClock {
    std::atomic<std::uint64_t> tick{1000000};
    AgentPlatform platform(FakeChannel& channel, std::vector<AgentEvent>* events = nullptr,
                           std::mutex* eventsMutex = nullptr);
};

}  // namespace host::testing
