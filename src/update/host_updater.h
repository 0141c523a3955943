// The host updater: answers "host.update.start", runs at most one update on its own thread
// (staging, download, checks, state file, launch), reports each step and keeps the launched
// installer's outcome across service restarts until the broker acknowledges it.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "update/host_update.h"
#include "update/update_state.h"

namespace host {

// A failure of the update thread that carries its update code.
class HostUpdateFailure : public std::runtime_error {
public:
    explicit HostUpdateFailure(const std::string& code) : std::runtime_error(code) {}
};

struct HostUpdateProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    bool present = false;
};

// (state, code) for a start: the first matching rule of invalid, busy, version order and session.
std::pair<std::string, std::string> precheckHostUpdate(const std::optional<HostUpdateRequest>& request,
                                                       std::string_view ownVersion, bool busy, bool sessionActive);

class HostUpdater final : public HostUpdateRunner {
public:
    // Loads a saved update (host-update.json) before anything else can reach the updater.
    HostUpdater(HostUpdateEnvironment environment, std::function<void(std::string)> sendText);
    ~HostUpdater() override;

    std::string hello() override { return helloMessage(); }
    void step() override { pollStatus(); }
    void onStart(const Json& message) override { handleStart(message); }
    void onAck(const Json& message) override { handleAck(message); }
    void stop() override;

    std::string helloMessage();
    void handleAck(const Json& message);
    void handleStart(const Json& message);
    void pollStatus();

    // For tests: a copy of the current status, whether an update is pending or running.
    HostUpdateStatus currentStatus();
    bool hasPendingUpdate();
    bool isRunning() const { return running_.load(); }
    // Waits (bounded) for the update thread to finish; true when it did.
    bool waitIdle(std::chrono::milliseconds limit);

private:
    void run(const HostUpdateRequest& request);
    void runSteps(const HostUpdateRequest& request);
    void reportStatus(const std::string& requestId, const std::string& state, const std::string& code,
                      const HostUpdateProgress& progress);
    void sendStatus(const std::string& body);
    // The answer to a start asked again for the pending update: its status as the hello would
    // carry it. Under the mutex.
    void answerPendingRetry();
    void logHostUpdateEvent(std::string_view state, std::string_view code);
    bool readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes, std::string& out);
    void loadPendingState();
    // The time since the pending update's launch, as this start finds it.
    std::int64_t elapsedSinceLaunch();
    // host-update.launch.json beside the state file; a failure is ignored.
    void saveLaunchClock(const HostUpdateState& state);
    // host-update.json and host-update.launch.json; errors ignored.
    void deleteStateFiles();
    // At start: the staging folders no pending update names go (sweepStagingFolders).
    void sweepStagingRoot();
    void clearPendingState();
    void refreshInstallResult(bool force);
    void finishAcknowledgedUpdate();

    HostUpdateEnvironment environment_;
    std::function<void(std::string)> sendText_;
    std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    std::string runningRequestId_;  // the accepted update's request id; under the mutex
    std::optional<HostUpdateState> pending_;
    HostUpdateStatus status_;
    bool helloAcknowledged_ = false;
    bool signatureLabelAccepted_ = false;
    bool statusSent_ = false;
    bool resultReportable_ = false;
    std::int64_t lastPollMs_ = 0;  // steady clock
    // The result time-out's reckoning on the steady clock: the time since the launch as it stood
    // when this updater took the pending state, and the steady time then.
    std::int64_t adoptedElapsedMs_ = 0;
    std::int64_t adoptedSteadyMs_ = 0;
    StagingCleanup cleanup_;
};

}  // namespace host
