#include "host/worker/worker_agent.h"

#include <stdexcept>

#include "broker/agent.h"
#include "foundation/text.h"
#include "input/remote_input.h"
#include "media/capture/selection/monitor_list.h"
#include "media/capture/video_encoder.h"
#include "stream/worker/worker_stream.h"

namespace host {

void addMonitorCaptureGeometry(Json& sessionStart, const std::vector<CaptureMonitor>& monitors) {
    const std::string monitor = jsonString(&jsonMember(&sessionStart, "monitor"));
    const CaptureMonitor* chosen = nullptr;
    if (monitor.empty() || monitor == "0") {
        for (const CaptureMonitor& m : monitors) {
            if (m.primary) chosen = &m;
        }
        if (!chosen && !monitors.empty()) chosen = &monitors.front();
    } else if (monitor.size() <= 2 && monitor.find_first_not_of("0123456789") == std::string::npos) {
        const std::size_t index = static_cast<std::size_t>(std::stoul(monitor));
        if (index < monitors.size()) chosen = &monitors[index];
    }
    if (!chosen) throw std::runtime_error("monitor_not_available");
    const capture::PixelRect& r = chosen->rect;
    setJsonNumber(sessionStart, "captureLeft", r.left);
    setJsonNumber(sessionStart, "captureTop", r.top);
    setJsonNumber(sessionStart, "captureWidth", r.width());
    setJsonNumber(sessionStart, "captureHeight", r.height());
    setJsonString(sessionStart, "displayDeviceName", toUtf8(chosen->name));
    JsonObject display;
    display.emplace("left", Json(r.left));
    display.emplace("top", Json(r.top));
    display.emplace("right", Json(r.right));
    display.emplace("bottom", Json(r.bottom));
    display.emplace("name", Json(toUtf8(chosen->name)));
    display.emplace("identity", Json(toUtf8(chosen->identity)));
    std::get<JsonObject>(sessionStart)["captureDisplays"] = Json(JsonArray{Json(std::move(display))});
}

std::shared_ptr<void> makeWorkerAgent(InteractiveWorkerState& state) {
    // User-facing status texts of the stream are discarded in the worker.
    auto agent = std::make_shared<Agent>([](const std::u16string&) {}, nullptr, state.agentPacketSink, nullptr);
    agent->streamFailureReporter = [&state](std::uint32_t stage, std::uint32_t error) {
        sendWorkerStreamFailure(state, stage, error);
    };
    Agent* self = agent.get();
    StreamAgentLink link;
    link.sendText = [self](const std::string& text) { self->sendText(text); };
    link.sendMedia = [self](std::vector<std::uint8_t> frame) {
        OutgoingMessage message;
        message.text = false;
        message.payload = std::move(frame);
        self->enqueueOutbound(std::move(message));
    };
    link.takeKeyFrameRequest = [self] { return self->takeKeyFrameRequest(); };
    link.takeRecoverRequest = [self] { return self->takeRecoverRequest(); };
    link.takeBitrateRequest = [self] { return self->takeBitrateRequest(); };
    link.decoderReport = [self] { return self->freshDecoderReport(); };
    link.observer = &self->streamObserver();
    link.streamEvent = [self](std::uint32_t code, std::uint32_t value) {
        if (self->streamFailureReporter) self->streamFailureReporter(code, value);
    };
    link.showStatus = [self](const std::u16string& text) { self->showStatus(text); };
    link.stopped = [self] { self->markStreamStopped(); };
    agent->setStreamSide(std::make_shared<WorkerStreamSide>(std::move(link)));
    agent->setRemoteInput(makeWorkerRemoteInput());
    setEncoderFailureObserver([&state](std::uint32_t code) { sendWorkerStreamFailure(state, 40, code); });
    Agent* raw = agent.get();
    state.agentControl = [raw](const std::string& message) { raw->control(message); };
    state.endStream = [raw](bool final) { raw->endStream(final); };
    state.stopAgent = [raw] {
        raw->stop();
        setEncoderFailureObserver(nullptr);
    };
    state.addCaptureGeometry = [](Json& sessionStart) { addMonitorCaptureGeometry(sessionStart, listCaptureMonitors()); };
    return agent;
}

}  // namespace host
