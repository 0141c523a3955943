// A thumbnail of the console as the service answers the broker: the shot the service bridge
// took, the text result "host.thumbnail.result", the binary "ZRP1" packet that carries the JPEG
// ahead of it, and the rules by which the service reads the thumbnail helper's answer line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// 0 failed, 1 captured, 2 blank, 3 locked, 4 signin, 5 busy; any other value counts as failed.
enum ThumbnailState : std::int32_t {
  kThumbnailFailed = 0,
  kThumbnailCaptured = 1,
  kThumbnailBlank = 2,
  kThumbnailLocked = 3,
  kThumbnailSignin = 4,
  kThumbnailBusy = 5,
};

struct ThumbnailShot {
  std::int32_t state = kThumbnailFailed;
  std::string epoch;  // the privacy epoch (32 lower-case hex digits), states 1 and 2 only
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kThumbnailMaxWidth = 480;
inline constexpr std::size_t kThumbnailMaxHeight = 270;
inline constexpr std::size_t kThumbnailMaxJpegBytes = 40000;

// "captured", "blank", "locked", "signin", "busy", else "failed".
std::string_view thumbnailStateText(std::int32_t state);
// Whether the text is exactly 32 characters of 0-9a-f.
bool isThumbnailHexId(std::string_view text);

// {"type":"host.thumbnail.result","requestId":R,"state":S[,"epoch":E][,"bytes":B,"width":W,
// "height":H]}: the epoch for captured and blank shots whose epoch is 32 lower-case hex
// digits, the picture members for captured shots.
std::string thumbnailResultJson(std::string_view requestId, const ThumbnailShot& shot);
// "ZRP1", the request id's bytes, the JPEG bytes.
std::vector<std::uint8_t> thumbnailReplyPacket(std::string_view requestId, const std::vector<std::uint8_t>& jpeg);

// 4 to 40000 bytes that begin FF D8 and end FF D9.
bool isAcceptableThumbnailJpeg(const std::vector<std::uint8_t>& jpeg);

// The helper's answer line, read with the service's rules: "blank" 2, "locked" 3, "captured" 1
// only with whole "width" 1..480, "height" 1..270 and a Base64 "jpeg" of an acceptable JPEG;
// anything else (garbage, other states, bad members) failed. Never throws.
ThumbnailShot readThumbnailAnswer(std::string_view line);

}  // namespace host
