#include "host/worker/worker_agent.h"

#include "host/worker/display/worker_native_access.h"

#include "host/worker/display/worker_profile.h"
#include "host/worker/display/worker_recovery.h"

#include "broker/channel/agent.h"
#include "display/virtual/display_status.h"
#include "host/worker/display/worker_display_requests.h"
#include "input/remote_input.h"
#include "media/capture/input_desktop.h"
#include "media/selection/monitor_list.h"
#include "media/encode/video_encoder.h"
#include "host/worker/display/worker_display_v2.h"
#include "stream/worker/worker_stream.h"

namespace host {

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
    link.captureAreaMoved = [self](const InputRect& area) { self->setCaptureArea(area); };
    link.showStatus = [self](const std::u16string& text) { self->showStatus(text); };
    link.stopped = [self] { self->markStreamStopped(); };
    link.audioStats = &agent->audioCaptureStats();
    link.inputTiming = &agent->inputFrameTiming();
    link.inputWake = &agent->inputWake();
    link.pointerSample = [self] { return self->pointerSample(); };
    link.streamEpoch = [self] { return self->streamEpoch(); };
    link.cursorEchoWord = &agent->cursorEchoWord();
    link.cursorWake = &agent->cursorWake();
    link.cursorCompose = [self] {
        std::lock_guard<std::mutex> lock(self->cursorWatch().mutex);
        return self->cursorWatch().compose;
    };
    // A tracks start reads the native display as this worker's service publishes it.
    WorkerStreamAccess streamAccess = platformWorkerStreamAccess();
    streamAccess.displayState = [servicePid = state.servicePid] { return displayStatusFor(servicePid); };
    auto side = std::make_shared<WorkerStreamSide>(std::move(link), std::move(streamAccess));
    agent->setStreamSide(side);
    agent->setRemoteInput(makeWorkerRemoteInput());
    setEncoderFailureObserver([&state](std::uint32_t code) { sendWorkerStreamFailure(state, 40, code); });
    Agent* raw = agent.get();
    state.agentControl = [raw](Json message) { raw->controlMessage(message); };
    state.endStream = [raw](bool final) { raw->endStream(final); };
    state.stopAgent = [raw] {
        raw->stop();
        setEncoderFailureObserver(nullptr);
    };
    // In native mode the state is the one this worker's service publishes.
    state.displayStatus = [servicePid = state.servicePid] { return displayStatusFor(servicePid); };
    state.makeProfileWorker = [&state](const std::string& deviceInstanceId, std::uint32_t generation) {
        return makeNativeStreamProfileWorker(state, deviceInstanceId, generation);
    };
    state.desktopAvailable = [] { return isDefaultInputDesktop(); };
    const std::uint32_t servicePid = state.servicePid;
    state.displayAccess = [servicePid] { return nativeWorkerDisplayAccess(servicePid); };
    state.bootstrapAccess = [servicePid] { return nativeWorkerBootstrapAccess(servicePid); };
    state.inputDesktopCurrent = [] { return isInputDesktopCurrent(); };
    state.catalogAccess = [] { return nativeWorkerCatalogAccess([] { return isInputDesktopCurrent(); }); };
    state.captureMonitors = [] { return listCaptureMonitors(); };
    state.startWarmUp = [side](bool audio) { side->startWarmUp(audio); };
    installWorkerDisplayHooks(state);
    installPlatformDisplayV2(state);
    installWorkerRecovery(state);
    return agent;
}

}  // namespace host
