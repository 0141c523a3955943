// Reports of the worker's stream state: the stream stop report that the worker's capture loop
// makes once when it stops. (The service's own reports are ServiceBridge members.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "broker/channel/agent.h"
#include "media/capture/input_desktop.h"
#include "stream/session/stream_end.h"

namespace host {

// The 1-based position of a capture loop's stop message in the table of known messages
// ("No initial virtual display frame" is 1, "encoder_format_unsupported" 13); 0 for any other.

// The capture loop stopped with `message`. Once per stream: marks the agent's stream stopped
// and releases held input, reports (stage, message code) through the agent's stream failure
// reporter, shows "화면 전송 중단: <message>", settles the end reason (a frame failure code
// when allowed; "no_interactive_session" when the input desktop is out of reach) and sends the
// stream end message, or closes the channel with "transport_closed" when there is none.
// Runs on the capture thread; never throws.
void reportStreamStop(Agent& agent, StreamStopState& stream, const std::string& message,
                      const std::function<bool()>& inputDesktopCurrent = isInputDesktopCurrent);

}  // namespace host
