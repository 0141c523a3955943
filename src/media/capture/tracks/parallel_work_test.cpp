#include "media/capture/tracks/parallel_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
TEST(ParallelWork, BandsRunEachBandOnceWithTheCallerTakingTheFirst) {
  for (unsigned count : {0u, 1u, 2u, 6u}) {
    SCOPED_TRACE(count);
    ParallelBands bands(count);
    const unsigned expected = count == 0 ? 1 : count;
    ASSERT_EQ(bands.bands(), expected);
    // Plain writes into separate slots: read after run without a lock, they show that run's end
    // follows every band's (the thread sanitizer checks it too).
    std::vector<int> runs(expected, 0);
    std::vector<std::thread::id> threads(expected);
    for (int round = 0; round < 3; ++round) {
      bands.run([&](unsigned band) {
        ASSERT_LT(band, expected);
        runs[band] += 1;
        threads[band] = std::this_thread::get_id();
      });
    }
    for (unsigned band = 0; band < expected; ++band) {
      EXPECT_EQ(runs[band], 3) << band;
      if (band == 0) {
        EXPECT_EQ(threads[band], std::this_thread::get_id());
      } else {
        EXPECT_NE(threads[band], std::this_thread::get_id()) << band;
      }
    }
  }
}

TEST(ParallelWork, BandsHandBackTheLowestBandsExceptionAfterAllHaveEnded) {
  struct Case {
    const char* name;
    std::vector<const char*> throws;  // per band: the text it throws, or null
    const char* expected;
    int lateHelpers;  // helpers that throw nothing and end after all the others threw
  };
  const Case cases[] = {
      {"caller", {"zero", nullptr, "two"}, "zero", 1},
      {"helpers", {nullptr, "one", "two"}, "one", 0},
      {"last", {nullptr, nullptr, "two"}, "two", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelBands bands(3);
    std::atomic<int> thrown{0};
    int ended = 0;  // written by the band that outlasts the others, read after run
    try {
      bands.run([&](unsigned band) {
        if (const char* text = c.throws[band]) {
          thrown += 1;
          throw std::runtime_error(text);
        }
        if (band == 0) return;
        // A helper that ends only after every other band has thrown: run must still wait for it.
        const int throwers = static_cast<int>(std::count_if(c.throws.begin(), c.throws.end(),
                                                            [](const char* t) { return t != nullptr; }));
        while (thrown.load() < throwers) std::this_thread::yield();
        ended += 1;
      });
      ADD_FAILURE() << "nothing was rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.expected);
    }
    EXPECT_EQ(ended, c.lateHelpers);
  }
}

}  // namespace host
