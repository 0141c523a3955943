#include "media/capture/thumbnail/thumbnail_reply.h"

#include <cstring>
#include <optional>

#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {

std::string_view thumbnailStateText(std::int32_t state) {
  switch (state) {
    case kThumbnailCaptured: return "captured";
    case kThumbnailBlank: return "blank";
    case kThumbnailLocked: return "locked";
    case kThumbnailSignin: return "signin";
    case kThumbnailBusy: return "busy";
    default: return "failed";
  }
}

bool isThumbnailHexId(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string thumbnailResultJson(std::string_view requestId, const ThumbnailShot& shot) {
  std::string text = "{\"type\":\"host.thumbnail.result\",\"requestId\":" + jsonQuote(requestId) +
                     ",\"state\":\"" + std::string(thumbnailStateText(shot.state)) + "\"";
  if ((shot.state == kThumbnailCaptured || shot.state == kThumbnailBlank) && isThumbnailHexId(shot.epoch))
    text += ",\"epoch\":\"" + shot.epoch + "\"";
  if (shot.state == kThumbnailCaptured) {
    text += ",\"bytes\":" + std::to_string(shot.jpeg.size()) + ",\"width\":" + std::to_string(shot.width) +
            ",\"height\":" + std::to_string(shot.height);
  }
  return text + "}";
}

std::vector<std::uint8_t> thumbnailReplyPacket(std::string_view requestId, const std::vector<std::uint8_t>& jpeg) {
  std::vector<std::uint8_t> packet(4 + requestId.size() + jpeg.size());
  std::memcpy(packet.data(), "ZRP1", 4);
  if (!requestId.empty()) std::memcpy(packet.data() + 4, requestId.data(), requestId.size());
  if (!jpeg.empty()) std::memcpy(packet.data() + 4 + requestId.size(), jpeg.data(), jpeg.size());
  return packet;
}

bool isAcceptableThumbnailJpeg(const std::vector<std::uint8_t>& jpeg) {
  return jpeg.size() >= 4 && jpeg.size() <= kThumbnailMaxJpegBytes && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
         jpeg[jpeg.size() - 2] == 0xFF && jpeg.back() == 0xD9;
}

ThumbnailShot readThumbnailAnswer(std::string_view line) {
  ThumbnailShot shot;
  try {
    const Json answer = parseControlJson(line);
    if (!answer.isObject()) return shot;
    const Json& state = jsonMember(&answer, "state");
    if (!state.isString()) return shot;
    const std::string& text = std::get<std::string>(state);
    if (text == "blank") {
      shot.state = kThumbnailBlank;
    } else if (text == "locked") {
      shot.state = kThumbnailLocked;
    } else if (text == "captured") {
      const Json& width = jsonMember(&answer, "width");
      const Json& height = jsonMember(&answer, "height");
      const Json& jpeg = jsonMember(&answer, "jpeg");
      if (!width.isNumber() || !isWholeNumberInRange(std::get<double>(width), 1, kThumbnailMaxWidth)) return shot;
      if (!height.isNumber() || !isWholeNumberInRange(std::get<double>(height), 1, kThumbnailMaxHeight)) return shot;
      if (!jpeg.isString()) return shot;
      std::optional<std::vector<std::uint8_t>> bytes = decodeBase64Bounded(std::get<std::string>(jpeg));
      if (!bytes || !isAcceptableThumbnailJpeg(*bytes)) return shot;
      shot.state = kThumbnailCaptured;
      shot.jpeg = std::move(*bytes);
      shot.width = static_cast<std::uint32_t>(std::get<double>(width));
      shot.height = static_cast<std::uint32_t>(std::get<double>(height));
    }
  } catch (...) {
    return ThumbnailShot{};
  }
  return shot;
}

}  // namespace host
