#include "host/service/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "host/service/tasks_testing.h"

namespace host {
namespace {

using testing::eventually;
using testing::ManualTaskClock;

constexpr std::int64_t kMs = 1'000'000;

TEST(DeadlineTask, RefusesBadLimitsWithoutCallingTheFunction) {
  struct Case {
    std::int64_t limit;
    std::int64_t interval;
    bool accepted;
  };
  const Case cases[] = {
      {45000, 45000, true}, {45001, 500, false}, {0, 1, false}, {400, 0, false},
      {400, 500, false},    {1, 1, true},        {-5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.interval));
    ManualTaskClock manual;
    DeadlineTask task(manual.clock());
    int calls = 0;
    EXPECT_EQ(task.start([&] { ++calls; return true; }, c.limit, c.interval), c.accepted);
    EXPECT_EQ(calls, c.accepted ? 1 : 0);
    task.stop();
  }
}

TEST(DeadlineTask, RefusesAnEmptyFunctionAndASecondStartUntilStopped) {
  ManualTaskClock manual;
  DeadlineTask task(manual.clock());
  EXPECT_FALSE(task.start(nullptr, 1000, 100));
  std::atomic<int> calls{0};
  ASSERT_TRUE(task.start([&] { ++calls; return true; }, 1000, 100));
  int second = 0;
  EXPECT_FALSE(task.start([&] { ++second; return true; }, 1000, 100));
  EXPECT_EQ(second, 0);
  task.stop();
  EXPECT_TRUE(task.start([&] { ++second; return true; }, 1000, 100));
  EXPECT_EQ(second, 1);
  task.stop();
}

TEST(DeadlineTask, CallsOncePerIntervalUntilTheDeadline) {
  ManualTaskClock manual;
  const std::int64_t t0 = manual.nowNs();
  DeadlineTask task(manual.clock());
  std::atomic<int> calls{0};
  ASSERT_TRUE(task.start([&] { ++calls; return false; }, 2000, 500));
  EXPECT_EQ(calls.load(), 1);  // synchronous first call
  for (int step = 1; step <= 3; ++step) {
    ASSERT_TRUE(manual.awaitWaiter(t0 + step * 500 * kMs)) << step;
    manual.advanceMs(500);
    ASSERT_TRUE(eventually([&] { return calls.load() == step + 1; })) << step;
  }
  // The fourth interval lands on the deadline itself: no call there, the thread ends.
  ASSERT_TRUE(manual.awaitWaiter(t0 + 2000 * kMs));
  manual.advanceMs(500);
  task.stop();
  EXPECT_EQ(calls.load(), 4);
}

TEST(DeadlineTask, StopRightAfterStartEndsWithoutAnotherCall) {
  ManualTaskClock manual;
  DeadlineTask task(manual.clock());
  std::atomic<int> calls{0};
  ASSERT_TRUE(task.start([&] { ++calls; return true; }, 45000, 500));
  task.stop();
  manual.advanceMs(1000);
  EXPECT_EQ(calls.load(), 1);
  task.stop();  // again: harmless
}

TEST(DeadlineTask, SwallowsExceptionsAndKeepsCalling) {
  ManualTaskClock manual;
  const std::int64_t t0 = manual.nowNs();
  DeadlineTask task(manual.clock());
  std::atomic<int> calls{0};
  ASSERT_TRUE(task.start([&]() -> bool { ++calls; throw std::runtime_error("lease"); }, 1000, 100));
  ASSERT_TRUE(manual.awaitWaiter(t0 + 100 * kMs));
  manual.advanceMs(100);
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  task.stop();
}

TEST(DeadlineTask, StopFromItsOwnThreadIsADeadlockError) {
  ManualTaskClock manual;
  const std::int64_t t0 = manual.nowNs();
  DeadlineTask task(manual.clock());
  std::atomic<int> calls{0};
  std::atomic<bool> sawDeadlock{false};
  ASSERT_TRUE(task.start(
      [&] {
        if (++calls == 2) {
          try {
            task.stop();
          } catch (const std::system_error& e) {
            sawDeadlock = e.code() == std::errc::resource_deadlock_would_occur;
          }
        }
        return true;
      },
      1000, 100));
  ASSERT_TRUE(manual.awaitWaiter(t0 + 100 * kMs));
  manual.advanceMs(100);
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  task.stop();
  EXPECT_TRUE(sawDeadlock.load());
}

TEST(DeadlineTask, RealClockCallsAgainAfterAnInterval) {
  DeadlineTask task;
  std::atomic<int> calls{0};
  ASSERT_TRUE(task.start([&] { ++calls; return true; }, 2000, 10));
  ASSERT_TRUE(eventually([&] { return calls.load() >= 2; }));
  task.stop();
  EXPECT_LE(calls.load(), 200);
}

TEST(TaskQueueWorker, RunsTasksInOrderOnOneThread) {
  std::vector<int> order;
  std::mutex mutex;
  {
    TaskQueueWorker worker(1);
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
      worker.post([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
        ++done;
      });
    }
    ASSERT_TRUE(eventually([&] { return done.load() == 50; }));
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskQueueWorker, EachTaskRunsExactlyOnceAcrossThreadsAndMayPostMore) {
  std::atomic<int> runs{0};
  std::atomic<int> reposts{0};
  {
    TaskQueueWorker worker(4);
    for (int i = 0; i < 200; ++i) {
      worker.post([&] {
        ++runs;
        if (++reposts <= 10) worker.post([&] { ++runs; });
      });
    }
    ASSERT_TRUE(eventually([&] { return runs.load() == 210; }));
  }
  EXPECT_EQ(runs.load(), 210);
}

TEST(TaskQueueWorker, StopLeavesQueuedTasks) {
  TaskQueueState state;
  std::atomic<int> runs{0};
  state.queue.push_back([&] { ++runs; });
  state.stop = true;
  taskQueueWorkerBody(state);  // returns at once on this thread
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(state.queue.size(), 1u);
}

}  // namespace
}  // namespace host
