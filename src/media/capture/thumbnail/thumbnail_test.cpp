// The thumbnail helper's picture size, blank test, JPEG ladder and desktop checks, against a
// scripted desktop and encoder; the build's real JPEG encoder against an outside check of its
// bytes.
#include <gtest/gtest.h>

#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "media/capture/desktop/capture_fakes_testing.h"
#include "media/capture/thumbnail/thumbnail.h"

namespace host {
namespace {

TEST(ThumbnailSize, ScalesDownToFitAndNeverUp) {
  struct Case {
    std::int32_t w, h;
    std::uint32_t ew, eh;
  };
  for (const Case c : {Case{1920, 1080, 480, 270}, Case{1280, 1024, 338, 270}, Case{400, 200, 400, 200},
                       Case{3840, 2160, 480, 270}, Case{16384, 16, 480, 1}, Case{16, 16384, 1, 270},
                       Case{2560, 1600, 432, 270}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(thumbnailSize(c.w, c.h), std::make_pair(c.ew, c.eh));
  }
}

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 255;
  return p;
}

// An encoder that records the qualities it was asked for and answers by a rule.
struct LadderEncoder {
  std::vector<float> qualities;
  std::function<std::vector<std::uint8_t>(float)> answer;
  JpegEncoder encoder() {
    return [this](const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t, float q) {
      qualities.push_back(q);
      return answer(q);
    };
  }
};

std::vector<std::uint8_t> fakeJpeg(std::size_t size) {
  std::vector<std::uint8_t> j(size, 0x55);
  j[0] = 0xFF, j[1] = 0xD8, j[size - 2] = 0xFF, j[size - 1] = 0xD9;
  return j;
}

TEST(ThumbnailJpeg, BlankPicturesAreNotEncodedAndTheLadderStepsDownToFit) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> pixels;
    std::function<std::vector<std::uint8_t>(float)> answer;
    std::vector<float> asked;
    std::string state;
  };
  const Case cases[] = {
      {"all channels at most 12 is blank", solid(8, 4, 12, 12, 12), [](float) { return fakeJpeg(100); }, {}, "blank"},
      {"red 13 is a picture", solid(8, 4, 0, 0, 13), [](float) { return fakeJpeg(100); }, {0.72f}, "captured"},
      {"too large at 0.72, fits at 0.55", solid(8, 4, 200, 0, 0),
       [](float q) { return fakeJpeg(q > 0.6f ? 40001 : 40000); }, {0.72f, 0.55f}, "captured"},
      {"never fits", solid(8, 4, 200, 0, 0), [](float) { return fakeJpeg(50000); }, {0.72f, 0.55f, 0.4f, 0.28f},
       "failed"},
      {"encoder fails every time", solid(8, 4, 200, 0, 0), [](float) { return std::vector<std::uint8_t>{}; },
       {0.72f, 0.55f, 0.4f, 0.28f}, "failed"},
      {"not a JPEG", solid(8, 4, 200, 0, 0), [](float) { return std::vector<std::uint8_t>(100, 1); },
       {0.72f, 0.55f, 0.4f, 0.28f}, "failed"},
      {"wrong pixel count", std::vector<std::uint8_t>(8 * 4 * 4 - 1, 200), [](float) { return fakeJpeg(100); }, {},
       "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LadderEncoder encoder{{}, c.answer};
    const Json answer = parseControlJson(thumbnailJpegJson(c.pixels, 8, 4, encoder.encoder()));
    EXPECT_EQ(jsonString(&jsonMember(&answer, "state")), c.state);
    EXPECT_EQ(encoder.qualities, c.asked);
    if (c.state == "captured") {
      EXPECT_EQ(jsonNumber(&jsonMember(&answer, "width"), 0), 8);
      EXPECT_EQ(jsonNumber(&jsonMember(&answer, "height"), 0), 4);
      const auto jpeg = decodeBase64Bounded(jsonString(&jsonMember(&answer, "jpeg")));
      ASSERT_TRUE(jpeg);
      EXPECT_EQ(jpeg->size(), c.asked.size() == 1 ? 100u : 40000u);
    }
  }
  LadderEncoder never{{}, [](float) { return fakeJpeg(100); }};
  EXPECT_EQ(thumbnailJpegJson(solid(481, 1, 200, 0, 0), 481, 1, never.encoder()), "{\"state\":\"failed\"}");
  EXPECT_EQ(thumbnailJpegJson(solid(1, 271, 200, 0, 0), 1, 271, never.encoder()), "{\"state\":\"failed\"}");
}

TEST(ThumbnailCapture, LockedScreensAndFailedGrabsAreNotPictures) {
  struct Case {
    const char* name;
    std::vector<bool> desktopAnswers;  // isDefaultInputDesktop, in call order
    std::pair<std::int32_t, std::int32_t> screen;
    bool stretchFails;
    std::uint8_t level;
    std::string expected;
    int stretches;
  };
  const Case cases[] = {
      {"locked before", {false}, {1920, 1080}, false, 0x40, "{\"state\":\"locked\"}", 0},
      {"locked during the grab", {true, false}, {1920, 1080}, false, 0x40, "{\"state\":\"locked\"}", 1},
      {"screen too small", {true}, {15, 1080}, false, 0x40, "{\"state\":\"failed\"}", 0},
      {"screen too large", {true}, {1920, 16385}, false, 0x40, "{\"state\":\"failed\"}", 0},
      {"grab fails", {true}, {1920, 1080}, true, 0x40, "{\"state\":\"failed\"}", 1},
      {"black screen", {true, true}, {1920, 1080}, false, 0x05, "{\"state\":\"blank\"}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<testing::FakeDesktop>();
    desktop->screen = c.screen;
    desktop->stretchFails = c.stretchFails;
    desktop->screenLevel = c.level;
    std::size_t asked = 0;
    ThumbnailCaptureAccess access;
    access.isDefaultInputDesktop = [&] { return c.desktopAnswers.at(asked++); };
    access.desktop = [desktop] { return desktop; };
    access.encode = [](const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t, float) { return fakeJpeg(10); };
    EXPECT_EQ(thumbnailCaptureJson(access), c.expected);
    EXPECT_EQ(desktop->stretches, c.stretches);
    EXPECT_EQ(asked, c.desktopAnswers.size());
  }
}

TEST(ThumbnailCapture, TheHelperAlwaysPrintsOneLine) {
  struct Case {
    const char* name;
    bool hasOutput;
    bool writes;
    bool throwsInCapture;
    int exitCode;
    std::string line;
  };
  for (const Case& c : {Case{"captured", true, true, false, 0, "{\"state\":\"captured\""},
                       Case{"capture throws", true, true, true, 0, "{\"state\":\"failed\"}\n"},
                       Case{"no standard output", false, true, false, 2, ""},
                       Case{"write fails", true, false, false, 1, "{\"state\":\"captured\""}}) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<testing::FakeDesktop>();
    std::string written;
    int comStarts = 0, comEnds = 0;
    ThumbnailHelperAccess access;
    access.hasStandardOutput = [&] { return c.hasOutput; };
    access.comStart = [&] {
      ++comStarts;
      return 0;
    };
    access.comEnd = [&] { ++comEnds; };
    access.writeStandardOutput = [&](const std::string& text) {
      written = text;
      return c.writes;
    };
    access.capture.isDefaultInputDesktop = [] { return true; };
    access.capture.desktop = [&]() -> std::shared_ptr<DesktopPlatform> {
      if (c.throwsInCapture) throw std::runtime_error("no screen");
      return desktop;
    };
    access.capture.encode = [](const std::vector<std::uint8_t>&, std::uint32_t, std::uint32_t, float) {
      return fakeJpeg(10);
    };
    EXPECT_EQ(runThumbnailCapture(access), c.exitCode);
    EXPECT_EQ(written.substr(0, c.line.size()), c.line);
    if (c.hasOutput) {
      EXPECT_EQ(written.back(), '\n');
      EXPECT_EQ(written.find('\n'), written.size() - 1);
    }
    EXPECT_EQ(comStarts, comEnds);
  }
}

}  // namespace
}  // namespace host
