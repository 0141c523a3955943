#include "host/bridge/session/session_thread.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "drive/drive_redirection.h"
#include "foundation/platform/quietly.h"
#include "foundation/platform/windows_error.h"
#include "foundation/diagnostics/start_stages.h"
#include "host/bridge/session/launch_exchange.h"
#include "host/bridge/session/worker_messages.h"
#include "stream/session/session_start_rules.h"
#include "stream/holds/streaming_holds.h"

namespace host {
namespace {

constexpr std::size_t kMaxWorkerTextBytes = 65536;
constexpr std::uint32_t kWaitObject0 = 0;
constexpr std::uint32_t kWaitTimeout = 258;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;

std::int64_t clampedDimension(const Json& value) {
    if (!value.isNumber()) return 0;
    const double d = std::get<double>(value);
    if (!(d > 0)) return 0;
    return static_cast<std::int64_t>(std::min(d, 16384.0));
}

std::int64_t wholeMs(std::int64_t laterNs, std::int64_t earlierNs) {
    if (laterNs < earlierNs) return -1;
    return std::min<std::int64_t>((laterNs - earlierNs) / 1000000, 600000);
}

}  // namespace

void settleWorkerExit(SessionOutcome& outcome, SessionWorker* worker, bool sessionEnded, bool stopping) {
    if (outcome.finished) return;
    outcome.finished = true;
    outcome.stopRequested = sessionEnded || stopping;
    setOutcomeCause(outcome, outcome.stopRequested ? kCauseStop : kCauseEnded);
    if (worker == nullptr) {
        outcome.processState = kWorkerNotProbed;
        return;
    }
    try {
        std::uint32_t waitError = 0;
        const std::uint32_t waited = worker->waitProcess(waitError);
        if (waited == kWaitTimeout) {
            outcome.processState = kWorkerRunning;
        } else if (waited == kWaitObject0) {
            std::uint32_t code = 0;
            std::uint32_t error = 0;
            if (worker->exitCode(code, error)) {
                outcome.processState = kWorkerExited;
                outcome.exitCode = code;
                outcome.hasExitCode = true;
            } else {
                outcome.processState = kWorkerExitCodeUnknown;
                outcome.windowsError = error;
                outcome.hasWindowsError = true;
            }
        } else {
            outcome.processState = kWorkerWaitFailed;
            if (waited == kWaitFailed) {
                outcome.windowsError = waitError;
                outcome.hasWindowsError = true;
            }
        }
    } catch (...) {
        outcome.processState = kWorkerProbeFailed;
        outcome.hasExitCode = false;
        outcome.hasWindowsError = false;
    }
}

std::vector<HostActionValue> sessionOutcomeValues(const SessionOutcome& outcome) {
    std::vector<HostActionValue> values;
    for (const OperationalEventValue& v : outcome.values())
        values.push_back({v.key, static_cast<std::int64_t>(v.value)});
    return values;
}

void runSessionThread(std::unique_ptr<SessionLaunch> launch) {
    // The service forwards the session's media above normal priority while the session lasts;
    // the boost is shared with any other session thread of the process.
    std::optional<ProcessPriorityBoost> priority;
    try {
        priority.emplace();
    } catch (const std::exception&) {
        // The session runs at the priority it has.
    }
    ServiceBridge& b = *launch->bridge;
    const BridgePlatform& platform = b.platform_;
    const BridgeNeighbours& neighbours = b.neighbours_;
    const bool tracks = launch->tracks;
    const std::string sessionIdJson = jsonQuote(b.session_.id);

    SessionOutcome outcome;
    SessionStartTimeline timeline;
    SessionWorkerSlots slots;
    std::unique_ptr<SessionWorker> worker;
    bool sessionStartSent = false;
    std::uint32_t stage = 1;
    auto now = [&] { return platform.steadyNs(); };
    auto stopRedirections = [&] {
        if (neighbours.clipboard) quietly([&] { neighbours.clipboard->stop(); });
        if (neighbours.print) quietly([&] { neighbours.print->stop(); });
        // The drive's wait for its mapping thread is left to the next stop or start, which run
        // without the bridge's session mutex; the bridge may be joining this thread under it.
        if (neighbours.drive) quietly([&] { neighbours.drive->beginStop(); });
        if (neighbours.usb) quietly([&] { neighbours.usb->stop(); });
    };
    auto stopRelay = [&] {
        if (tracks && neighbours.trackRelay) quietly([&] { neighbours.trackRelay->stop(); });
    };

    timeline.set(0, launch->requestedAtNs);
    timeline.set(1, now());
    {
        std::vector<HostActionValue> values = {{"action", 200}, {"ok", 1}, {"stage", 1}};
        if (tracks) {
            // The track geometry is the stream side's; without it the record carries zeros.
            values.push_back({"width", 0});
            values.push_back({"height", 0});
            values.push_back({"monitors", 0});
        } else {
            const Json& viewport = jsonMember(&launch->sessionStart, "initialViewport");
            const Json& source = launch->hasInitialViewport ? viewport : launch->sessionStart;
            values.push_back({"width", clampedDimension(jsonMember(&source, "width"))});
            values.push_back({"height", clampedDimension(jsonMember(&source, "height"))});
        }
        b.logAction(std::move(values));
    }

    // Runs last on every way out.
    auto endReport = [&] {
        quietly([&] { b.activeSession_.release(launch->generation); });
        quietly([&] { b.recordSessionEnd(slots.exited, sessionStartSent, slots.launched.load(), slots.retained); });
        b.logAction(sessionOutcomeValues(outcome));
        if (slots.exitCodeKnown && slots.exitedBeforeJobClose &&
            (!outcome.stopRequested || slots.exitCode >= 0xC0000000u)) {
            b.logAction({{"action", 275},
                         {"stage", 2},
                         {"cause", 1},
                         {"win32", slots.exitCode},
                         {"runSeconds", static_cast<std::int64_t>(std::min<std::uint64_t>(slots.runTimeMs / 1000, 0xFFFFFFFFull))},
                         {"ok", 0}});
        }
    };
    auto finishDisplay = [&] {
        b.displayV2Active_ = false;
        if (neighbours.display.hasNativeDisplayService && neighbours.display.cancelResizeOperation)
            quietly([&] { neighbours.display.cancelResizeOperation(b.session_.id); });
    };

    if (b.sessionEnded_.load()) {
        setOutcomeCause(outcome, kCauseStop);
        outcome.stopRequested = true;
        b.sessionActive_ = false;
        stopRelay();
        endReport();
        return;
    }

    if (tracks) {
        bool connected = false;
        if (neighbours.trackRelay)
            quietly([&] { connected = neighbours.trackRelay->waitConnected(platform.timings.relayConnectMs); });
        if (!connected) {
            setOutcomeCause(outcome, kCauseEnded);
            outcome.stopRequested = b.sessionEnded_.load() || b.stopping_.load();
            // Ended before the relay stops: its end is then no failure of its own to report.
            const bool wasEnded = b.sessionEnded_.exchange(true);
            stopRelay();
            b.sessionActive_ = false;
            if (!wasEnded) b.reportUnavailable("worker_failed", true);
            endReport();
            return;
        }
    }

    bool workerAnnouncedEnd = false;
    LaunchMarks marks;
    std::uint32_t failureError = 0;
    try {
        if (!platform.launchWorker) throw std::runtime_error("Worker launch unavailable");
        worker = platform.launchWorker(b.windowsSessionId_.load(), b.sessionEnded_, slots);
        if (!worker) throw std::runtime_error("Worker launch unavailable");
        const PipeHandle pipe = worker->pipe();
        b.startControlWriter();
        b.publishPipe(pipe);
        stage = 2;
        timeline.set(2, now());

        LaunchExchange exchange(*launch, *worker, stage, timeline, sessionStartSent, marks);
        exchange.run();
        const std::int64_t point3Ns = exchange.sessionStartNs();
        std::optional<std::int64_t> point4Ns;

        if (!b.sessionEnded_.load() && neighbours.clipboard) {
            const std::string url = jsonString(&jsonMember(&launch->sessionStart, "clipboardUrl"));
            if (!url.empty()) {
                const std::string id = b.session_.id;
                quietly([&] {
                    neighbours.clipboard->start(id, url, [&b, id](const std::string& packet) {
                        b.clipboardFromClient(id, packet);
                    });
                });
            }
        }
        if (!b.sessionEnded_.load() && neighbours.print) {
            try {
                neighbours.print->start(launch->sessionStart, b.session_.id, b.windowsSessionId_.load());
            } catch (...) {
                b.logAction({{"action", 242}, {"stage", 25}, {"ok", 0}});
            }
        }
        if (!b.sessionEnded_.load() && neighbours.drive) {
            if (const std::optional<drive::DriveOffer> offer = drive::readDriveOffer(launch->sessionStart)) {
                quietly([&] {
                    Credentials credentials = neighbours.driveCredentials ? neighbours.driveCredentials() : Credentials{};
                    try {
                        neighbours.drive->start(credentials, b.session_.id, offer->url, b.windowsSessionId_.load(),
                                                offer->fs);
                    } catch (...) {
                        wipeCredentials(credentials);
                        throw;
                    }
                    wipeCredentials(credentials);
                });
            } else {
                // Drives an earlier stop could not take away are swept at every session, not only
                // at the next one with drives: they stay in the user's map, unreadable, until then.
                quietly([&] { neighbours.drive->sweepLeftoversSoon(); });
            }
        }
        if (!b.sessionEnded_.load() && neighbours.usb) {
            try {
                neighbours.usb->start(launch->sessionStart, b.session_.id, b.windowsSessionId_.load());
            } catch (...) {
                b.logAction({{"action", 250}, {"stage", 20}, {"ok", 0}});
            }
        }

        // Forwarding.
        std::int64_t lastVideo = now();
        std::optional<std::int64_t> firstVideo;
        bool latencyPending = false;
        PipeWakeSource wake;
        const bool hasWake = platform.sessionWakeHandle != nullptr;
        if (hasWake) {
            wake.handle = platform.sessionWakeHandle();
            wake.callback = [&] {
                if (platform.takeSessionWake) platform.takeSessionWake();
                return b.flushPendingWorkerControls({tracks, stage >= 10, workerAnnouncedEnd});
            };
        }
        const bool cursorTracks = tracks && sessionStartUsesCursorTracks(launch->sessionStart);
        const bool opusAudio = tracks && requestsOpusAudio(launch->sessionStart);
        bool lastReadOk = true;
        bool viewportSettled = false;
        for (;;) {
            if (b.sessionEnded_.load()) break;
            bool isText = false;
            std::vector<std::uint8_t> frame;
            lastReadOk = readPipeMessage(platform.pipeIo, pipe, isText, frame, b.sessionEnded_,
                                         platform.timings.readTimeoutMs, b.workerDeadline_.transferDeadline(),
                                         hasWake ? &wake : nullptr);
            const std::int64_t nowNs = now();
            // A read cut short by the pending deadline ends the session for that deadline.
            const WorkerDeadlineKind passed = b.workerDeadline_.passedAt(nowNs / 1000000);
            if (passed != WorkerDeadlineKind::none && !b.sessionEnded_.load()) {
                outcome.deadline = static_cast<std::uint32_t>(passed);
                setOutcomeCause(outcome, kCauseDeadlinePassed);
                break;
            }
            if (!lastReadOk) break;
            bool consumed = false;
            bool stopRequest = false;
            if (isText) {
                if (frame.size() > kMaxWorkerTextBytes) {
                    setOutcomeCause(outcome, kCauseTextFrameTooLarge);
                    break;
                }
                const Json message =
                    parseControlJson(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
                WorkerMessageContext context{message,    b,      launch->generation, false,  stage, launch->qemuConsole,
                                             tracks,     lastVideo, frame,           timeline, nowNs,
                                             worker->process()};
                const bool hadPoint4 = timeline.isSet(4);
                const int result = handleWorkerMessage(context);
                if (!hadPoint4 && timeline.isSet(4)) point4Ns = nowNs;
                if (result == kWorkerStopAccepted) {
                    workerAnnouncedEnd = true;
                    setOutcomeCause(outcome, kCauseWorkerStopped);
                    break;
                }
                if (result == kWorkerMessageRejected) {
                    setOutcomeCause(outcome, kCauseWorkerMessageRejected);
                    break;
                }
                consumed = result == kMessageConsumed;
                stopRequest = context.stopRequest;
            } else if (tracks) {
                std::optional<int> kind;
                if (neighbours.stream.trackPacketKind)
                    kind = neighbours.stream.trackPacketKind(frame.data(), frame.size(), opusAudio);
                if (kind) {
                    if (*kind == 1) lastVideo = nowNs;
                } else if (!(cursorTracks && isCursorTrackPacket(frame.data(), frame.size()))) {
                    setOutcomeCause(outcome, kCauseTrackPacketInvalid);
                    break;
                }
            } else {
                // Media before the worker's first "stream.info" confirmed the initial viewport
                // would show the client a picture of a size it never agreed to. A confirmation
                // holds for the rest of the session, so later frames skip the mutex.
                if (!viewportSettled) {
                    std::lock_guard lock(b.displayStateMutex_);
                    viewportSettled =
                        !b.sessionDisplay_.initialViewport.armed || b.sessionDisplay_.initialViewport.confirmed;
                }
                if (!viewportSettled) {
                    setOutcomeCause(outcome, kCauseMediaBeforeViewportConfirmed);
                    break;
                }
                if (frame.size() > 11 && frame[0] == 1) {
                    lastVideo = nowNs;
                    if (stage < 10) {
                        stage = 10;
                        firstVideo = nowNs;
                        latencyPending = true;
                    }
                }
            }
            const std::int64_t pendingDeadline = b.workerDeadline_.dueMs();
            if (nowNs - lastVideo > platform.timings.mediaStallMs * 1000000 &&
                !(pendingDeadline > 0 && nowNs / 1000000 < pendingDeadline)) {
                setOutcomeCause(outcome, kCauseMediaStalled);
                break;
            }
            if (b.stopping_.load() || (consumed && !stopRequest)) continue;

            if (consumed) {
                // Kept from the client, but its stop request still holds.
            } else if (tracks) {
                bool taken = false;
                if (neighbours.trackRelay) taken = neighbours.trackRelay->enqueue(isText, std::move(frame));
                if (!taken) {
                    setOutcomeCause(outcome, kCauseTrackRelayRefused);
                    break;
                }
            } else if (b.session_.sink) {
                quietly([&] { b.session_.sink(isText, std::move(frame)); });
            }

            if (latencyPending) {
                latencyPending = false;
                std::vector<HostActionValue> values = {{"action", 200}, {"ok", 1}, {"stage", 10}, {"error", 0}};
                const char* keys[] = {"admitMs", "workerMs", "displayMs", "mediaMs"};
                const auto durations = timeline.stageDurations();
                for (const char* key : keys) {
                    std::int64_t value = -1;
                    for (const auto& [name, ms] : durations)
                        if (std::string_view(name) == key) value = static_cast<std::int64_t>(ms);
                    values.push_back({key, value});
                }
                // The first frame counts from the first "stream.info", else from the session start.
                std::int64_t frameMs = -1;
                if (firstVideo) frameMs = wholeMs(*firstVideo, point4Ns ? *point4Ns : point3Ns);
                values.push_back({"frameMs", frameMs});
                b.logAction(std::move(values));
            }
            if (!b.flushPendingWorkerControls({tracks, stage >= 10, workerAnnouncedEnd})) break;
            if (stopRequest) {
                workerAnnouncedEnd = true;
                b.stopping_ = true;
                b.workerDeadline_.end();
                if (!b.writeToWorker("{\"type\":\"session.stop\",\"sessionId\":" + sessionIdJson + "}")) {
                    setOutcomeCause(outcome, kCauseStopSendFailed);
                    break;
                }
            }
        }
        if (outcome.cause == kCauseUnset) {
            if (b.sessionEnded_.load() || b.stopping_.load())
                setOutcomeCause(outcome, kCauseStop);
            else
                setOutcomeCause(outcome, lastReadOk ? kCauseEnded : kCausePipeReadFailed);
        }

        settleWorkerExit(outcome, worker.get(), b.sessionEnded_.load(), b.stopping_.load());
        stopRedirections();
        const bool wasEnded = b.sessionEnded_.exchange(true);
        b.stopControlWriter();
        b.sessionActive_ = false;
        // Nobody asked for this end, so the client has not been told: a worker's own stop report
        // (its loop ended on a failure) leaves the session as unannounced as a crash does.
        if (!wasEnded && !b.stopping_.load()) {
            b.invalidateDisplayState();
            b.reportUnavailable("worker_failed", true);
        }
        b.publishPipe(nullptr);
        stopRelay();
        quietly([&] { worker->reap(); });
        worker.reset();
        finishDisplay();
        endReport();
        return;
    } catch (const WindowsOperationError& error) {
        // A Windows failure (a worker pipe whose name cannot be made, 206) keeps its code in
        // the stage record; the stage tells how far the launch got.
        failureError = error.code;
    } catch (...) {
        // Launch failures, a failed session start and text that does not parse end here.
    }

    setOutcomeCause(outcome, kCauseException);
    if (!outcome.finished) {
        if (worker) {
            settleWorkerExit(outcome, worker.get(), b.sessionEnded_.load(), b.stopping_.load());
        } else {
            outcome.stopRequested = b.sessionEnded_.load() || b.stopping_.load();
        }
    }
    b.logAction({{"action", 200}, {"ok", 0}, {"stage", stage}, {"error", failureError}});
    // Ended before the relay stops, so the relay's end cannot take the place of this report.
    const bool wasEnded = b.sessionEnded_.exchange(true);
    b.stopControlWriter();
    stopRelay();
    stopRedirections();
    b.publishPipe(nullptr);
    b.sessionActive_ = false;
    if (!wasEnded && !b.stopping_.load()) {
        b.invalidateDisplayState();
        b.reportUnavailable(marks.hostMaintenance          ? "host_maintenance"
                            : marks.unsupportedDisplayMode ? "unsupported_display_mode"
                                                           : "worker_failed",
                            true);
    }
    if (worker) quietly([&] { worker->reap(); });
    worker.reset();
    finishDisplay();
    endReport();
}

}  // namespace host
