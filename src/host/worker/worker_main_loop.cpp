#include "host/worker/worker_main_loop.h"

#include <stdexcept>

#include "display/profile/process_identity.h"
#include "display/profile/worker_stop_report.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "host/entry/mode_entries.h"
#include "servicecontrol/service_control.h"
#include "host/worker/worker_dispatch.h"
#include "host/worker/worker_launch.h"
#include "stream/reports/worker_stream_failure.h"
#include "host/worker/worker_agent.h"

namespace host {
namespace {

constexpr std::uint32_t kStateStopPending = 3;
constexpr std::uint32_t kStateRunning = 4;

std::string_view textOf(const std::vector<std::uint8_t>& payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// Runs one shutdown step; a failing step never keeps the later ones from running.
template <typename Step>
void shutdownStep(Step&& step) {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

WorkerConnection connectToHostService(const WorkerConnectAccess& access, const std::u16string& pipeName,
                                      std::uint32_t servicePid) {
    if (pipeName.rfind(kWorkerPipePrefix, 0) != 0 || pipeName.size() > kWorkerPipeNameMaxChars || servicePid == 0) {
        throw std::runtime_error("Invalid worker pipe");
    }
    std::uint32_t error = 0;
    if (!access.waitPipe(pipeName, kWorkerPipeWaitMs, error)) throw WindowsOperationError("Wait for host service pipe", error);
    WorkerConnection connection;
    connection.pipe = access.openPipe(pipeName, error);
    if (!connection.pipe) throw WindowsOperationError("Open host service pipe", error);
    const std::optional<std::uint32_t> server = access.serverProcessId(connection.pipe, error);
    if (!server) throw WindowsOperationError("Worker server identity", error);
    if (*server != servicePid) throw std::runtime_error("Unexpected worker server process");
    connection.serverPid = *server;

    // The service is found by its process. It is the host service when it has the host
    // service's name, or when it runs this very executable (setup may install it with
    // "--name"); any other service, whatever it registered, is not.
    const std::optional<RegisteredServiceProcess> service = access.serviceOfProcess(*server);
    const bool hostService =
        service && (equalsIgnoringAsciiCase(service->name, kDefaultHostServiceName) ||
                    (access.executablePath && serviceRunsExecutable(service->commandLine, access.executablePath())));
    if (!hostService || service->processId != *server ||
        (service->state != kStateRunning && service->state != kStateStopPending)) {
        throw std::runtime_error("Worker peer is not the registered host service");
    }
    connection.serviceStopping = service->state == kStateStopPending;
    return connection;
}

WorkerClipboardOptions workerClipboardOptions() {
    WorkerClipboardOptions options;
    options.desktopAvailable = isInteractiveDefaultDesktop;
    options.access = defaultClipboardWorkerAccess();
    return options;
}

std::unique_ptr<ClipboardWorker> makeSessionClipboardWorker(const std::string& sessionId,
                                                            std::function<void(const std::string&)> sendToService) {
    WorkerClipboardOptions options = workerClipboardOptions();
    return std::make_unique<ClipboardWorker>(sessionId, std::move(sendToService), std::move(options.desktopAvailable),
                                             std::move(options.storageRoot), std::move(options.access));
}

bool writeWorkerText(InteractiveWorkerState& state, const std::string& text) {
    return writePipeMessage(state.io, state.pipe, true, std::vector<std::uint8_t>(text.begin(), text.end()),
                            state.stopFlag, state.writeMutex, nullptr);
}

void sendWorkerStreamFailure(InteractiveWorkerState& state, std::uint32_t stage, std::uint32_t error) {
    try {
        writeWorkerText(state, workerStreamFailureJson(*state.failureSessionId, stage, error));
    } catch (...) {
        // A report that cannot be sent is lost; the stream goes on.
    }
}

void sendStreamUnavailable(InteractiveWorkerState& state) {
    writeWorkerText(state, "{\"type\":\"stream.unavailable\",\"sessionId\":" + jsonQuote(state.streamSessionId) +
                               ",\"reason\":\"virtual_display_required\"}");
}

int runInteractiveWorker(const WorkerConnectAccess& access, const std::u16string& pipeName, std::uint32_t servicePid,
                         const WorkerDispatch& dispatch, const WorkerAgentFactory& makeAgent) {
    if (access.awaitStartGate) access.awaitStartGate();
    InteractiveWorkerState state;
    state.io = access.io;
    const WorkerConnection connection = connectToHostService(access, pipeName, servicePid);
    state.pipe = connection.pipe;
    state.servicePid = connection.serverPid;
    state.serviceStopping = connection.serviceStopping;

    state.stopFlag = false;
    bool isText = false;
    std::vector<std::uint8_t> payload;
    if (!readPipeMessage(state.io, state.pipe, isText, payload, state.stopFlag, kBindReadTimeoutMs, nullptr, nullptr) ||
        !isText || payload.size() > kBindMessageMaxBytes) {
        throw std::runtime_error("Worker service binding missing");
    }
    std::string nonce;
    state.serviceHandle = acceptServiceBind(access.bind, parseControlJson(textOf(payload)), state.servicePid, nonce);
    const std::string bound = serviceBoundMessage(access.bind.handleIdentity(state.serviceHandle),
                                                  nonce, access.bind.ownProcessId());
    if (!writeWorkerText(state, bound)) throw std::runtime_error("Worker service binding reply failed");
    if (access.bind.stillRunning)
        state.serviceEnded = [&state, running = access.bind.stillRunning] {
            return !running(static_cast<std::uintptr_t>(state.serviceHandle));
        };

    state.agentPacketSink = [&state](bool text, std::vector<std::uint8_t> bytes) {
        if (!writePipeMessage(state.io, state.pipe, text, std::move(bytes), state.stopFlag, state.writeMutex, nullptr)) {
            state.stopFlag = true;
        }
    };
    state.makeClipboardWorker = [&state](const std::string& sessionId) {
        auto sendToService = [&state](const std::string& text) {
            if (!writeWorkerText(state, text)) throw std::runtime_error("Clipboard worker IPC closed");
        };
        return makeSessionClipboardWorker(sessionId, sendToService);
    };
    state.v2ReplyTimeoutMs = kDisplayV2ReplyTimeoutMs;
    if (makeAgent) state.agentOwner = makeAgent(state);

    try {
        for (;;) {
            if (state.stopFlag.load()) break;
            Json message;
            if (!state.inbox.empty()) {
                message = std::move(state.inbox.front());
                state.inbox.pop_front();
            } else {
                payload.clear();
                if (!readPipeMessage(state.io, state.pipe, isText, payload, state.stopFlag, 0, nullptr, nullptr) ||
                    !isText || payload.size() > kWorkerControlMaxBytes) {
                    break;
                }
                message = parseControlJson(textOf(payload));
                std::vector<std::uint8_t>().swap(payload);
            }
            if (dispatch(state, std::move(message)) == WorkerDispatchOutcome::shutdown) break;
        }
    } catch (...) {
        // Whatever a handler let escape ends the loop; the shutdown below still runs.
    }

    shutdownStep([&] { state.clipboardWorker.reset(); });
    shutdownStep([&] {
        if (state.endStream) state.endStream(true);
    });
    shutdownStep([&] {
        if (state.restoreScales) state.restoreScales();
    });
    bool profileRestored = !state.consoleProfile;
    shutdownStep([&] {
        if (state.recoverHandled) {
            profileRestored = state.recoverResult;
        } else if (state.profileWorker) {
            profileRestored = state.profileWorker->finish();
        }
    });
    if (state.restoreDisplayV2) {
        state.v2ReplyTimeoutMs = kDisplayV2ShutdownReplyTimeoutMs;
        shutdownStep([&] { profileRestored = state.restoreDisplayV2(kDisplayV2RestoreBudgetMs); });
    }
    shutdownStep([&] {
        const std::string& sessionId = state.streamSessionId.empty() ? state.commandSessionId : state.streamSessionId;
        if (sessionId.empty()) return;
        // Sent even when the stop flag is already set: a private flag that is never set.
        const std::atomic<bool> neverStop{false};
        const std::string report = workerSessionStoppedJson(sessionId, state.consoleProfile, profileRestored);
        writePipeMessage(state.io, state.pipe, true, std::vector<std::uint8_t>(report.begin(), report.end()), neverStop,
                         state.writeMutex, nullptr);
    });
    state.stopFlag = true;
    shutdownStep([&] {
        if (state.stopAgent) state.stopAgent();
    });
    shutdownStep([&] { state.agentOwner.reset(); });

    state.inbox.clear();
    state.sessionScale = DisplayScaleStore();
    state.outputScale = DisplayScaleOutputs();
    state.preparedCommand.reset();
    state.v2Command.reset();
    state.v2Session.reset();
    state.restoreDisplayV2 = nullptr;
    state.profileWorker.reset();
    state.clipboardWorker.reset();
    state.makeClipboardWorker = nullptr;
    state.agentControl = nullptr;
    state.endStream = nullptr;
    state.stopAgent = nullptr;
    state.agentPacketSink = nullptr;
    state.serviceEnded = nullptr;
    if (access.bind.closeHandle) access.bind.closeHandle(state.serviceHandle);
    state.serviceHandle = 0;
    state.pipe.reset();
    return 0;
}

int interactiveWorker(const std::u16string& pipeName, std::uint32_t servicePid) {
    return runInteractiveWorker(platformWorkerConnectAccess(), pipeName, servicePid, dispatchWorkerMessage,
                                makeWorkerAgent);
}

}  // namespace host
