// "host.thumbnail.request": the service agent's thumbnail task on its one thumbnail thread.
#include "broker/channel/agent.h"
#include "stream/reports/thumbnail_reply.h"

namespace host {

void Agent::thumbnailRequest(const Json& message) {
    const std::string requestId = jsonString(&jsonMember(&message, "requestId"));
    if (!bridge_ || !isThumbnailHexId(requestId)) return;
    ThumbnailJobRunner::Start start = ThumbnailJobRunner::Start::busy;
    try {
        start = thumbnailRunner_.start(requestId, [this, requestId] {
            ThumbnailShot shot;
            try {
                shot = bridge_->thumbnail();
            } catch (...) {
                shot = ThumbnailShot{};
            }
            if (shot.state == kThumbnailCaptured) {
                OutgoingMessage packet;
                packet.text = false;
                packet.payload = thumbnailReplyPacket(requestId, shot.jpeg);
                enqueueOutbound(std::move(packet));
            }
            sendText(thumbnailResultJson(requestId, shot));
        });
    } catch (const std::exception&) {
        // No thread for the job: answered as a shot that failed.
        sendText(thumbnailResultJson(requestId, ThumbnailShot{}));
        return;
    }
    // The same request asked again (a broker that lost the answer) is answered by its own shot.
    if (start == ThumbnailJobRunner::Start::busy) {
        ThumbnailShot busy;
        busy.state = kThumbnailBusy;
        sendText(thumbnailResultJson(requestId, busy));
    }
}

}  // namespace host
