#include "stream/session/stream_bridge_access.h"

#include "foundation/text/json_members.h"

namespace host {

void recordStreamInfoEpoch(const Json& message, StreamMessageState& state) {
    if (jsonString(&jsonMember(&message, "type")) != "stream.info") return;
    const Json& session = jsonMember(&message, "sessionId");
    if (!session.isString() || std::get<std::string>(session) != state.sessionId) return;
    if (!jsonMemberIsIntegerIn(message, "epoch", 1, 65535)) return;
    state.lastResizeEpoch = static_cast<std::uint32_t>(std::get<double>(jsonMember(&message, "epoch")));
    if (state.resizePending && state.pendingResize.matches(message)) {
        state.resizePending = false;
        state.workerDeadline.end();
    }
}

}  // namespace host
