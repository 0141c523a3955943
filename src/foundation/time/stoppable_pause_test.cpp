#include "foundation/time/stoppable_pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace host {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StoppablePause, RunsItsTimeUnlessTheStopEndsIt) {
    StoppablePause pause;
    std::atomic<bool> stop{false};
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(pause.wait(stop, milliseconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(30));

    // A stop set before the pause, or during it: an hour's pause ends at once either way.
    stop = true;
    auto early = std::async(std::launch::async, [&] { return pause.wait(stop, hours(1)); });
    ASSERT_EQ(early.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_FALSE(early.get());

    stop = false;
    std::atomic<bool> entered{false};
    auto during = std::async(std::launch::async, [&] {
        entered = true;
        return pause.wait(stop, hours(1));
    });
    while (!entered) std::this_thread::yield();
    stop = true;
    pause.wake();
    ASSERT_EQ(during.wait_for(seconds(60)), std::future_status::ready);
    EXPECT_FALSE(during.get());
}

}  // namespace
}  // namespace host
