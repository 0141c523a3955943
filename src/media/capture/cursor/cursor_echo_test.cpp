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

TEST(CursorEcho, MissingFunctionsAreRefused) {
  std::atomic<std::uint32_t> word{0};
  EXPECT_THROW(CursorEcho(word, nullptr, {}, [](const cursor::Observation&, bool) {}, 2000), std::runtime_error);
}

}  // namespace
}  // namespace host
