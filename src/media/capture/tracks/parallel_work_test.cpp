#include "media/capture/tracks/parallel_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace host {
namespace {

TEST(ParallelWork, RunsJobsAndHandsBackTheirExceptions) {
  ParallelWork work;
  int value = 0;
  work.run([&] { value = 7; });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(work.run([] { throw std::runtime_error("encode_failed"); }), std::runtime_error);
  // The thread survives a failed job and the next job's result is clean.
  work.post([&] { value = 8; });
  EXPECT_EQ(work.wait(), nullptr);
  EXPECT_EQ(value, 8);
}

TEST(ParallelWork, RefusesASecondPostWhileBusy) {
  ParallelWork work;
  std::atomic<bool> release{false};
  work.post([&] {
    while (!release.load()) std::this_thread::yield();
  });
  EXPECT_THROW(work.post([] {}), std::logic_error);
  release = true;
  EXPECT_EQ(work.wait(), nullptr);
}

TEST(ParallelWork, AJobPostedBeforeStopStillRuns) {
  ParallelWorkState state;
  std::atomic<bool> ran{false};
  state.job = [&] { ran = true; };
  state.busy = true;
  state.stop = true;
  parallelWorkBody(state);
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(state.busy);
}

TEST(ParallelWork, BusyHelperRefusesWithTheSubmittersText) {
  struct Case {
    const char* name;
    void (ParallelWork::*submit)(std::function<void()>);
    const char* text;
  };
  const Case cases[] = {
      {"output", &ParallelWork::submitOutputJob, "track_output_busy"},
      {"lossless", &ParallelWork::submitLosslessJob, "Lossless helper is still busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelWork work;
    std::atomic<bool> release{false};
    (work.*c.submit)([&] {
      while (!release.load()) std::this_thread::yield();
    });
    try {
      (work.*c.submit)([] {});
      ADD_FAILURE() << "a second job was taken while busy";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    release = true;
    EXPECT_NO_THROW(work.waitRethrow());
  }
}

TEST(ParallelWork, ScopeRunsOnTheHelperThreadAndAFailedStartFailsEveryJob) {
  std::thread::id scopeThread, jobThread;
  {
    ParallelWork work([&]() -> std::shared_ptr<void> {
      scopeThread = std::this_thread::get_id();
      return std::make_shared<int>(1);
    });
    work.run([&] { jobThread = std::this_thread::get_id(); });
  }
  EXPECT_EQ(scopeThread, jobThread);
  EXPECT_NE(jobThread, std::this_thread::get_id());

  ParallelWork broken([]() -> std::shared_ptr<void> { throw std::runtime_error("CoInitializeEx failed"); });
  bool ran = false;
  for (int i = 0; i < 2; ++i) {
    broken.submitOutputJob([&] { ran = true; });
    EXPECT_THROW(broken.waitRethrow(), std::runtime_error);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace host
