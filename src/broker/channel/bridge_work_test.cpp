#include "broker/channel/bridge_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/thread_start_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// Jobs run one after another in the order handed over, off the caller's thread; a failing job
// is counted and the next one runs; past the bound only droppable jobs are refused; without a
// thread of its own a job runs where it was handed over.
TEST(BridgeWork, JobsRunInOrderOffTheCallersThreadWithinTheirBound) {
    std::atomic<int> failures{0};
    BridgeWork work([&] { ++failures; });
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> ran;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> offCaller{true};
    ASSERT_TRUE(work.post([&] {
        offCaller = offCaller && std::this_thread::get_id() != caller;
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
        ran.push_back("held");
    }));
    EXPECT_FALSE(work.idle()) << "the held job runs";
    ASSERT_TRUE(work.post([] { throw std::runtime_error("bridge failed"); }));
    for (std::size_t i = 0; i < kBridgeWorkDroppableMax; ++i)
        ASSERT_TRUE(work.post([&, i] {
            std::lock_guard lock(mutex);
            ran.push_back("control " + std::to_string(i));
        }, true));
    EXPECT_FALSE(work.post([] {}, true)) << "a droppable job past the bound waited";
    ASSERT_TRUE(work.post([&] {
        std::lock_guard lock(mutex);
        ran.push_back("stop");
    }));
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    ASSERT_TRUE(work.waitIdle(10s));
    EXPECT_TRUE(offCaller.load());
    EXPECT_EQ(failures.load(), 1);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), kBridgeWorkDroppableMax + 2);
    EXPECT_EQ(ran.front(), "held");
    EXPECT_EQ(ran[1], "control 0");
    EXPECT_EQ(ran[kBridgeWorkDroppableMax], "control " + std::to_string(kBridgeWorkDroppableMax - 1));
    EXPECT_EQ(ran.back(), "stop");
}

TEST(BridgeWork, AfterItsFinishAndWithoutAThreadItStillRunsWhatItIsGiven) {
    BridgeWork work;
    std::atomic<int> ran{0};
    ASSERT_TRUE(work.post([&] { ++ran; }));
    work.finish();
    EXPECT_EQ(ran.load(), 1) << "the finish left a job unrun";
    ASSERT_TRUE(work.post([&] { ++ran; }));
    ASSERT_TRUE(work.waitIdle(10s));
    EXPECT_EQ(ran.load(), 2) << "no thread after a finish";
    work.finish();
    testing::RefusedThreadStarts refused(ThreadRole::bridgeWork, 1);
    std::thread::id where;
    ASSERT_TRUE(work.post([&] { where = std::this_thread::get_id(); }));
    EXPECT_EQ(where, std::this_thread::get_id()) << "a job without a thread of its own runs where it was handed over";
}

}  // namespace
}  // namespace host
