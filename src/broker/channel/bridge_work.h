// The service agent's calls into the service bridge that can wait: a session's start and its
// stop (the worker's stop report, the relays, the drives taken away), the stop's status, the
// display and console operations, and the controls handed over behind them. They run one after
// another, in the order the host channel's thread handed them over, on a thread of their own, so
// that none holds that thread past its heartbeat: the broker's acknowledgements, pings and other
// sessions' messages are read while a stop waits on a drive helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace host {

// At most this many droppable jobs wait at once; past it they are dropped (and counted by the
// caller). Other jobs (starts, stops and their answers) always wait their turn.
inline constexpr std::size_t kBridgeWorkDroppableMax = 256;

class BridgeWork {
public:
    // `failed` is told of each job that threw (it runs on the work's thread).
    explicit BridgeWork(std::function<void()> failed = {});
    // Runs what was handed over to its end.
    ~BridgeWork();
    BridgeWork(const BridgeWork&) = delete;
    BridgeWork& operator=(const BridgeWork&) = delete;

    // Hands `job` over; false (and the job dropped) when `droppable` and kBridgeWorkDroppableMax
    // droppable jobs wait already. Where no thread can be started the job runs here.
    bool post(std::function<void()> job, bool droppable = false);
    // Nothing waits and nothing runs.
    bool idle();
    // Waits (bounded) until idle; true when it is.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Runs what was handed over to its end and ends the thread; later posts start it again.
    void finish();

private:
    struct Job {
        std::function<void()> run;
        bool droppable = false;
    };
    void loop();
    void runGuarded(const std::function<void()>& job);

    std::function<void()> failed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    std::size_t droppable_ = 0;
    bool running_ = false;   // a job is under way
    bool finishing_ = false;
    bool alive_ = false;  // the thread runs its loop
    std::thread thread_;
};

}  // namespace host
