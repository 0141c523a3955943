// The parse of a control text that a remote client shaped and the broker relayed: the host
// channel's messages and a track relay's.
#pragma once

#include <string_view>

#include "foundation/text/json.h"

namespace host {

// parseControlJson, except that an "input" message may hold a lone surrogate escape (a client that
// sends one UTF-16 unit per key event sends the first half of an emoji alone). The half is kept as
// its generalized UTF-8 bytes, which no text check accepts, so the input's own check refuses that
// one event. Other messages are refused whole: their strings may be echoed to the broker, where
// bytes that are no UTF-8 would break the text frame. Throws the strict parser's error.
Json parseRelayedControl(std::string_view text);

}  // namespace host
