#include "media/capture/cursor/cursor_echo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/time/wait_testing.h"
#include "media/capture/cursor/cursor_channel.h"

namespace host {
namespace {

using testing::eventually;

CursorChannel channelWithState() {
  CursorChannel channel({{0, 0, 1920, 1080}}, true, [] { return 1u; },
                        [](CursorHandle) -> std::optional<cursor::Shape> {
                          cursor::Shape s;
                          s.kind = 2;
                          s.width = s.height = 32;
                          s.mask.assign(256, 0);
                          return s;
                        });
  channel.update(cursor::Observation{true, cursor::kShowing, 5, 10, 10}, {}, 1);
  return channel;
}

TEST(CursorSamplePosition, ReportsMovesAtMostEvery4167Us) {
  CursorChannel idle({{0, 0, 1920, 1080}}, true, [] { return 1u; }, [](CursorHandle) { return std::nullopt; });
  EXPECT_FALSE(idle.samplePosition(cursor::Position{5, 5}, 100)) << "no state sent yet";

  CursorChannel channel = channelWithState();
  channel.setOutputSize(1280, 720);
  const auto first = channel.samplePosition(cursor::Position{1919, 1079}, 1'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, cursor::packCursorState(true, 1, cursor::Position{1279, 719}));
  EXPECT_FALSE(channel.samplePosition(cursor::Position{960, 540}, 1'004'166));
  EXPECT_EQ(channel.samplePosition(cursor::Position{960, 540}, 1'004'167),
            cursor::packCursorState(true, 1, cursor::Position{640, 360}));
  EXPECT_FALSE(channel.samplePosition(cursor::Position{960, 540}, 2'000'000)) << "unchanged";
  channel.forgetReportedPosition();
  EXPECT_TRUE(channel.samplePosition(cursor::Position{960, 540}, 2'000'000));
  EXPECT_FALSE(channel.samplePosition(cursor::Position{1920, 5}, 3'000'000)) << "the right edge is outside";
  EXPECT_FALSE(channel.samplePosition(std::nullopt, 3'000'000));
  EXPECT_EQ(channel.positionReportCount(), 3u);
}

TEST(CursorEcho, SamplesOnlyWhileOnAndMarksANewGeneration) {
  std::atomic<std::uint32_t> word{0};
  InputWake wake;
  std::mutex mutex;
  std::vector<bool> changes;
  std::atomic<int> queries{0};
  {
    CursorEcho echo(
        word, &wake,
        [&] {
          ++queries;
          return cursor::Observation{true, cursor::kShowing, 1, 2, 3};
        },
        [&](const cursor::Observation&, bool changed) {
          std::lock_guard<std::mutex> lock(mutex);
          changes.push_back(changed);
        },
        100);
    EXPECT_EQ(echo.intervalUs(), 500u);
    EXPECT_EQ(queries.load(), 0);
    word = 7;
    wake.set();
    eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return changes.size() >= 3;
    });
    word = 0;
    wake.set();
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(changes.size(), 3u);
  EXPECT_TRUE(changes[0]);
  EXPECT_FALSE(changes[1]);
  EXPECT_FALSE(changes[2]);
}

// A fake clock that the fake timer moves to each deadline it is armed for.
TEST(CursorEcho, PacesEachSampleOnTheTimer) {
  std::atomic<std::uint32_t> word{1};
  std::atomic<std::int64_t> clock{1'000'000'000};
  std::mutex mutex;
  std::vector<std::int64_t> sampledAt;
  std::vector<std::int64_t> armed;
  std::atomic<int> fallbacks{0};
  PreciseWaitAccess pace;
  pace.steadyNanoseconds = [&] { return clock.load(); };
  pace.armTimer = [&](std::int64_t durationNs) {
    std::lock_guard<std::mutex> lock(mutex);
    armed.push_back(durationNs);
    clock += durationNs;
    return true;
  };
  pace.waitTimer = [](std::uint32_t timeoutMs) { return timeoutMs == kPreciseTimerWaitLimitMs; };
  pace.sleepUntil = [&](std::int64_t) { ++fallbacks; };
  pace.yield = [&] { ++fallbacks; };
  {
    CursorEcho echo(
        word, nullptr, [] { return cursor::Observation{true, cursor::kShowing, 1, 2, 3}; },
        [&](const cursor::Observation&, bool) {
          std::lock_guard<std::mutex> lock(mutex);
          sampledAt.push_back(clock.load());
        },
        2000, pace);
    eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return sampledAt.size() >= 4;
    });
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(fallbacks.load(), 0);
  for (std::size_t i = 0; i + 1 < sampledAt.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(armed[i], 2'000'000);
    EXPECT_EQ(sampledAt[i + 1] - sampledAt[i], 2'000'000);
  }
}

// The default pace is the machine's: samples stay at least an interval apart on the real clock.
// Also in the Windows build: there the pace is a high-resolution waitable timer.
TEST(CursorEcho, PacesOnTheMachineClockByDefault) {
  std::atomic<std::uint32_t> word{1};
  std::mutex mutex;
  std::vector<std::int64_t> queriedAt;
  {
    CursorEcho echo(
        word, nullptr,
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          queriedAt.push_back(steadyNanoseconds());
          return cursor::Observation{true, cursor::kShowing, 1, 2, 3};
        },
        [](const cursor::Observation&, bool) {}, 2000);
    eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return queriedAt.size() >= 5;
    });
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (std::size_t i = 0; i + 1 < queriedAt.size(); ++i) {
    SCOPED_TRACE(i);
    // A Windows timer counts 100-ns units and may fire a fraction of one early.
    EXPECT_GE(queriedAt[i + 1] - queriedAt[i], 2'000'000 - 100);
  }
}

TEST(CursorEcho, MissingFunctionsAreRefused) {
  std::atomic<std::uint32_t> word{0};
  EXPECT_THROW(CursorEcho(word, nullptr, {}, [](const cursor::Observation&, bool) {}, 2000), std::runtime_error);
}

}  // namespace
}  // namespace host
