// The service's thumbnail step: the console states it answers by itself, the 10 s spacing of
// helper runs, the reading of the helper's line, the privacy epoch and the state observer.
#include <gtest/gtest.h>

#include "foundation/text/text.h"
#include "host/bridge/reports/thumbnail_service.h"

namespace host {
namespace {

const char kEpoch[] = "00112233445566778899aabbccddeeff";

std::string capturedLine() {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x01, 0xFF, 0xD9};
  return "{\"state\":\"captured\",\"width\":480,\"height\":270,\"jpeg\":\"" + encodeBase64(jpeg) + "\"}\n";
}

struct StepFixture : ::testing::Test {
  std::uint32_t session = 3;
  bool unlocked = true;
  std::int64_t now = 1000000000000;
  std::vector<std::optional<std::string>> outputs;  // what each helper run answers, in order
  std::vector<std::uint32_t> runs;
  std::vector<std::int32_t> observed;
  int privacyAsks = 0;
  ThumbnailStep step;

  ThumbnailStepAccess access() {
    ThumbnailStepAccess a;
    a.consoleUserSession = [this] { return session; };
    a.isSessionUnlocked = [this](std::uint32_t id) { return id == session && unlocked; };
    a.runHelper = [this](std::uint32_t id, std::uint32_t timeoutMs) -> std::optional<std::string> {
      EXPECT_EQ(timeoutMs, kThumbnailHelperTimeoutMs);
      runs.push_back(id);
      if (outputs.empty()) throw std::runtime_error("no helper");
      std::optional<std::string> out = outputs.front();
      outputs.erase(outputs.begin());
      return out;
    };
    a.steadyNs = [this] { return now; };
    a.stateObserver = [this](const ThumbnailShot& shot) { observed.push_back(shot.state); };
    return a;
  }
  ThumbnailShot take() {
    return step.take(access(), [this] {
      ++privacyAsks;
      return ThumbnailPrivacySnapshot{kEpoch, true};
    });
  }
};

TEST_F(StepFixture, ConsoleStatesAnswerWithoutTheHelper) {
  session = 0xFFFFFFFFu;
  EXPECT_EQ(take().state, kThumbnailSignin);
  session = 3;
  unlocked = false;
  EXPECT_EQ(take().state, kThumbnailLocked);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(privacyAsks, 0);
}

TEST_F(StepFixture, AttemptsAreTenSecondsApart) {
  outputs = {capturedLine(), std::string("{\"state\":\"blank\"}\n")};
  const ThumbnailShot first = take();
  EXPECT_EQ(first.state, kThumbnailCaptured);
  EXPECT_EQ(first.epoch, kEpoch);
  EXPECT_EQ(first.width, 480u);
  EXPECT_EQ(first.jpeg.size(), 5u);
  now += kThumbnailSpacingNs - 1;
  EXPECT_EQ(take().state, kThumbnailBusy);
  EXPECT_EQ(runs.size(), 1u);
  now += 1;
  const ThumbnailShot blank = take();
  EXPECT_EQ(blank.state, kThumbnailBlank);
  EXPECT_EQ(blank.epoch, kEpoch);
  EXPECT_EQ(runs, (std::vector<std::uint32_t>{3, 3}));
}

TEST_F(StepFixture, HelperFailuresAreFailedShots) {
  struct Case {
    const char* name;
    std::optional<std::string> output;  // nullopt: the helper could not run or timed out
    std::int32_t state;
  };
  const Case cases[] = {
      {"timed out or did not start", std::nullopt, kThumbnailFailed},
      {"garbage", std::string("\x01\x02 not json"), kThumbnailFailed},
      {"nothing", std::string(), kThumbnailFailed},
      {"failed", std::string("{\"state\":\"failed\"}\n"), kThumbnailFailed},
      {"the helper saw the lock screen", std::string("{\"state\":\"locked\"}\n"), kThumbnailLocked},
      {"only the first line counts", std::string("{\"state\":\"blank\"}\ngarbage"), kThumbnailBlank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputs = {c.output};
    const ThumbnailShot shot = take();
    EXPECT_EQ(shot.state, c.state);
    EXPECT_EQ(shot.epoch.empty(), c.state != kThumbnailBlank);
    now += kThumbnailSpacingNs;
  }
  // A helper runner that throws is a failed shot too.
  EXPECT_EQ(take().state, kThumbnailFailed);
}

TEST_F(StepFixture, TheObserverHearsOfChangesOnly) {
  outputs = {std::string("{\"state\":\"blank\"}"), std::string("{\"state\":\"blank\"}"), capturedLine()};
  take();                              // blank
  now += kThumbnailSpacingNs;
  take();                              // blank again
  take();                              // busy
  now += kThumbnailSpacingNs;
  take();                              // captured
  EXPECT_EQ(observed, (std::vector<std::int32_t>{kThumbnailBlank, kThumbnailBusy, kThumbnailCaptured}));
}

}  // namespace
}  // namespace host
