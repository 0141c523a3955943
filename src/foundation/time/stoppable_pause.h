// A pause that the stop of its loop ends at once. A loop that goes on after a failed step (a
// listener whose wait for connections failed) pauses here rather than trying again at once, so a
// lasting failure costs one wake a pause instead of a core; the stopper sets the loop's stop flag
// and then calls wake().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace host {

class StoppablePause {
public:
    // Waits `duration` unless `stop` is set or gets set (and wake() is called); false when it is
    // set.
    bool wait(const std::atomic<bool>& stop, std::chrono::milliseconds duration);
    // Ends the pauses under way; call it after setting the flag they wait on.
    void wake();

private:
    std::mutex lock_;
    std::condition_variable woken_;
};

}  // namespace host
