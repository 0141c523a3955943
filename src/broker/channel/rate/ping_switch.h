// The lossless-tile switch carried in a ping's id: "lt1-" at the very start switches the
// stream's lossless tiles on, "lt0-" off, compared byte for byte (no trimming, no case folding).
#pragma once

#include <string_view>

namespace host {

// The longest ping id that is answered; a longer ping is dropped whole.
inline constexpr std::size_t kPingIdMaxBytes = 128;

constexpr bool isLosslessOnPingId(std::string_view id) { return id.substr(0, 4) == "lt1-"; }
constexpr bool isLosslessOffPingId(std::string_view id) { return id.substr(0, 4) == "lt0-"; }

}  // namespace host
