// The bridge's reports to the client and its bookkeeping at the end of a session, and the
// worker stream's stop report.
#include "host/bridge/reports/status_reports.h"

#include <string>

#include "foundation/platform/quietly.h"
#include "foundation/text/text.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/worker_messages.h"
#include "host/bridge/session/worker_profile_recovery.h"

namespace host {

void ServiceBridge::reportUnavailable(const std::string& reason, bool isStream) {
    if (!session_.sink) return;
    if (isStream)
        logAction({{"action", 200}, {"stage", 50}, {"error", streamUnavailableReasonCode(reason)}, {"ok", 0}});
    sendText(std::string("{\"type\":\"") + (isStream ? "stream.unavailable" : "session.unavailable") +
             "\",\"sessionId\":" + jsonQuote(session_.id) + ",\"reason\":" + jsonQuote(reason) + "}");
}

void ServiceBridge::recordSessionEnd(bool exited, bool sessionStartSent, bool launched, ProcessValue worker) {
    workerProfile_ = launched;
    const bool ended = exited || (!launched && !sessionStartSent);
    bool keep = false;
    ProcessValue toClose = 0;
    {
        std::lock_guard lock(handOffMutex_);
        keep = !ended && worker != 0 && !(profileLaunchPending_.load() && !displayV2Active_.load());
        if (keep) {
            if (handOffProcess_ != 0 && handOffProcess_ != worker) toClose = handOffProcess_;
            handOffProcess_ = worker;
            handOffSessionId_ = session_.id;
        } else {
            toClose = handOffProcess_;
            handOffProcess_ = 0;
            handOffSessionId_.clear();
        }
    }
    if (toClose != 0 && platform_.closeProcess) platform_.closeProcess(toClose);
    if (!keep && worker != 0 && platform_.closeProcess) platform_.closeProcess(worker);

    consoleReleased_ = ended;
    if (!ended) logAction({{"action", 220}, {"stage", 1}, {"ok", 0}, {"changed", keep ? 1 : 0}});
    stopFence_.release(exited);

    if (displayV2Active_.load()) {
        invalidateDisplayState();
        return;
    }
    if (!profileLaunchPending_.load()) return;
    const BridgeDisplayAccess& display = neighbours_.display;
    try {
        if (stopFence_.settled() && display.hasNativeDisplayService && display.releaseLease) {
            display.releaseLease(session_.id);
        } else {
            // The profile is known by the identity its launch receipt was written with: the
            // device of the lease, not the one seen at start.
            const StreamProfileKey key{session_.id, profileOperation_, session_.deviceInstanceId,
                                       windowsSessionId_.load()};
            const bool released = display.hasNativeDisplayService && display.releaseUnpreparedStreamProfile &&
                                  display.releaseUnpreparedStreamProfile(key, leaseGeneration_, sessionStartSent, ended);
            if (!released && display.offerProfileRecovery) display.offerProfileRecovery(key, exited);
            // A profile the launch recorded and nobody gave back: a fresh worker is asked to.
            if (!released && sessionStartSent && !profileOperation_.empty() && leaseGeneration_ != 0) {
                pendingProfileRecovery_->store({session_.id, profileOperation_, session_.deviceInstanceId,
                                                windowsSessionId_.load(), leaseGeneration_},
                                               platform_.steadyNs() / 1000000);
                startWorkerProfileRecoveryIfDue();
            }
        }
    } catch (...) {
        // The deferred recovery notices the profile on its own scan.
    }
    invalidateDisplayState();
}

void ServiceBridge::invalidateDisplayState() {
    displayCache_.invalidate();
    capabilityCaches_.raise();
    displayRefreshCancel_.exchange(true);
    capabilitiesDirty_.exchange(true);
    if (platform_.signalServiceWake) platform_.signalServiceWake();
}

bool ServiceBridge::qemuConsoleReleased() {
    if (consoleReleased_.load()) return true;
    {
        std::lock_guard lock(handOffMutex_);
        if (handOffProcess_ == 0 || !platform_.processEnded) return consoleReleased_.load();
        bool ended = false;
        try {
            ended = platform_.processEnded(handOffProcess_);
        } catch (...) {
            ended = false;
        }
        if (!ended) return consoleReleased_.load();
        if (platform_.closeProcess) platform_.closeProcess(handOffProcess_);
        handOffProcess_ = 0;
        handOffSessionId_.clear();
        consoleReleased_ = true;
    }
    // The kept worker's exit, seen once: the record that the console is back.
    logAction({{"action", 220}, {"stage", 2}, {"ok", 1}});
    return true;
}


void reportStreamStop(Agent& agent, StreamStopState& stream, const std::string& message,
                      const std::function<bool()>& inputDesktopCurrent) {
    if (stream.stopReported.exchange(true)) return;
    // Each step stands alone: the client must still hear of the end.
    quietly([&] { agent.markStreamStopped(); });
    if (agent.streamFailureReporter)
        quietly([&] { agent.streamFailureReporter(stream.stage, streamStopMessageCode(message)); });
    // A message that is not valid UTF-8 is left out of the status text.
    quietly([&] { agent.showStatus(u"화면 전송 중단: " + tryToWide(message).value_or(u"")); });
    stream.endReason = frameFailureReason(message, stream.endReason, stream.frameFailureAllowed);
    bool interactive = false;
    quietly([&] { interactive = inputDesktopCurrent && inputDesktopCurrent(); });
    if (!interactive) stream.endReason = "no_interactive_session";
    quietly([&] {
        if (agent.hasHostChannel())
            agent.sendText(streamEndMessage(stream.facts, stream.endReason));
        else
            agent.closeChannel("transport_closed", 0, 0);
    });
}

}  // namespace host
