// The thumbnail result text, the "ZRP1" packet and the service's reading of the helper's line.
#include <gtest/gtest.h>

#include <string>

#include "foundation/text/text.h"
#include "media/capture/thumbnail/thumbnail_reply.h"

namespace host {
namespace {

const char kId[] = "0123456789abcdef0123456789abcdef";
const char kEpoch[] = "fedcba9876543210fedcba9876543210";

ThumbnailShot shot(std::int32_t state, std::string epoch = {}, std::vector<std::uint8_t> jpeg = {}, std::uint32_t w = 0,
                   std::uint32_t h = 0) {
  ThumbnailShot s;
  s.state = state;
  s.epoch = std::move(epoch);
  s.jpeg = std::move(jpeg);
  s.width = w;
  s.height = h;
  return s;
}

TEST(ThumbnailResult, CarriesTheMembersOfItsState) {
  struct Case {
    const char* name;
    ThumbnailShot shot;
    std::string expected;
  };
  const std::string head = std::string("{\"type\":\"host.thumbnail.result\",\"requestId\":\"") + kId + "\",\"state\":";
  const Case cases[] = {
      {"captured", shot(1, kEpoch, {0xFF, 0xD8, 0xFF, 0xD9, 0}, 480, 270),
       head + "\"captured\",\"epoch\":\"" + kEpoch + "\",\"bytes\":5,\"width\":480,\"height\":270}"},
      {"blank carries the epoch only", shot(2, kEpoch, {1, 2}, 4, 4), head + "\"blank\",\"epoch\":\"" + kEpoch + "\"}"},
      {"an epoch of another form is left out", shot(2, "FEDCBA9876543210FEDCBA9876543210"), head + "\"blank\"}"},
      {"captured without an epoch", shot(1, "", {}, 1, 1), head + "\"captured\",\"bytes\":0,\"width\":1,\"height\":1}"},
      {"locked", shot(3, kEpoch), head + "\"locked\"}"},
      {"signin", shot(4), head + "\"signin\"}"},
      {"busy", shot(5), head + "\"busy\"}"},
      {"failed", shot(0, kEpoch, {1}, 2, 2), head + "\"failed\"}"},
      {"unknown state is failed", shot(9), head + "\"failed\"}"},
      {"negative state is failed", shot(-1), head + "\"failed\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thumbnailResultJson(kId, c.shot), c.expected);
  }
}

TEST(ThumbnailResult, PacketIsMagicIdThenPicture) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  const std::vector<std::uint8_t> packet = thumbnailReplyPacket(kId, jpeg);
  // 5a 52 50 31, the id's 32 ASCII bytes, the picture.
  EXPECT_EQ(lowerHex(packet), "5a525031" + lowerHex(std::string_view(kId)) + "ffd800ffd9");
  EXPECT_EQ(thumbnailReplyPacket(kId, {}).size(), 36u);
}

TEST(ThumbnailAnswer, TheServiceReadsOnlyWellFormedLines) {
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0x11, 0x22, 0xFF, 0xD9};
  const std::string good = encodeBase64(jpeg);
  std::vector<std::uint8_t> tooLarge(40001, 0);
  tooLarge[0] = 0xFF, tooLarge[1] = 0xD8, tooLarge[39999] = 0xFF, tooLarge[40000] = 0xD9;
  std::vector<std::uint8_t> largest(40000, 0);
  largest[0] = 0xFF, largest[1] = 0xD8, largest[39998] = 0xFF, largest[39999] = 0xD9;
  auto captured = [](const std::string& w, const std::string& h, const std::string& b64) {
    return "{\"state\":\"captured\",\"width\":" + w + ",\"height\":" + h + ",\"jpeg\":\"" + b64 + "\"}";
  };
  struct Case {
    const char* name;
    std::string line;
    std::int32_t state;
  };
  const Case cases[] = {
      {"captured", captured("480", "270", good), 1},
      {"largest picture", captured("1", "1", encodeBase64(largest)), 1},
      {"blank", "{\"state\":\"blank\"}", 2},
      {"locked", "{\"state\":\"locked\"}", 3},
      {"failed", "{\"state\":\"failed\"}", 0},
      {"a state the helper never sends", "{\"state\":\"busy\"}", 0},
      {"garbage", "Segmentation fault", 0},
      {"empty", "", 0},
      {"not an object", "[\"blank\"]", 0},
      {"state not a string", "{\"state\":1}", 0},
      {"width too large", captured("481", "270", good), 0},
      {"height too large", captured("480", "271", good), 0},
      {"width not whole", captured("12.5", "10", good), 0},
      {"width zero", captured("0", "10", good), 0},
      {"width a string", captured("\"480\"", "270", good), 0},
      {"not Base64", captured("10", "10", "!!!!"), 0},
      {"not a JPEG", captured("10", "10", encodeBase64(std::vector<std::uint8_t>{1, 2, 3, 4, 5})), 0},
      {"no end marker", captured("10", "10", encodeBase64(std::vector<std::uint8_t>{0xFF, 0xD8, 0, 0})), 0},
      {"over 40000 bytes", captured("10", "10", encodeBase64(tooLarge)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThumbnailShot read = readThumbnailAnswer(c.line);
    EXPECT_EQ(read.state, c.state);
    if (c.state == 1 && std::string(c.name) == "captured") {
      EXPECT_EQ(read.jpeg, jpeg);
      EXPECT_EQ(read.width, 480u);
      EXPECT_EQ(read.height, 270u);
    }
    if (c.state != 1) {
      EXPECT_TRUE(read.jpeg.empty());
    }
  }
}

}  // namespace
}  // namespace host
