// The service's native display state: the virtual display controller, its driver lease and the
// published native-display-state.json. Constructed first in the service main and destroyed last;
// every operation takes the service lock unless its name ends in "Locked".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/journals/owner_identity.h"
#include "display/journals/runtime_journal.h"
#include "display/profile/stream_launch.h"
#include "display/virtual/control_client.h"
#include "display/virtual/vdisplay_controller.h"
#include "foundation/text/json.h"

namespace host {

// What the service reaches outside itself; tests give fakes.
struct NativeDisplayServiceAccess {
    std::function<std::uint64_t()> tick;  // GetTickCount64
    std::uint32_t processId = 0;
    // native-display.json: null when absent; throws when untrusted or malformed.
    std::function<Json()> readConfig;
    std::function<std::unique_ptr<virtual_display::driver::ControlTransport>(const std::string& deviceInstanceId)>
        openTransport;
    std::function<NativeDisplayOwnerRecord()> loadOwner;
    // Creates the host data directory and its private folder when missing.
    std::function<void()> ensureDirectories;
    NativeRuntimeJournalAccess runtimeFile;
    // Replaces native-display-state.json; flush asks for a write-through replacement.
    std::function<bool(const std::string& text, bool flush)> writeState;
    // The hardware adapter the driver should render on (high part in the upper 32 bits).
    std::function<std::optional<std::uint64_t>()> renderAdapter;
};
NativeDisplayServiceAccess platformNativeDisplayServiceAccess();

std::uint32_t nativeServiceProcessId();
// Replaces the state file through a new sibling and a move; the folder, and the file when it
// exists (a link counts), must be trusted.
bool replaceStateFile(const std::u16string& path, const std::string& text, bool flush);

// Incremented whenever a published state text changes.
std::uint64_t displayChangeCount();

class NativeDisplayService {
public:
    NativeDisplayService();
    explicit NativeDisplayService(NativeDisplayServiceAccess access);
    ~NativeDisplayService();
    NativeDisplayService(const NativeDisplayService&) = delete;
    NativeDisplayService& operator=(const NativeDisplayService&) = delete;

    std::mutex& mutex() { return mutex_; }
    // Written by the service at start, under mutex().
    void setDisplayV2Locked(bool enabled) { displayV2_ = enabled; }
    bool displayV2Locked() const { return displayV2_; }

    // Once per pass of the service main loop; never throws.
    void maintenanceTick() noexcept;
    // The stop watchdog's keep-alive while a reservation is held.
    bool reservationHeartbeat() noexcept;
    bool virtualDisplayHeartbeat() { return reservationHeartbeat(); }
    bool reservationHeldLocked() const { return !reservationKey_.empty(); }
    bool reservationHeld();
    // Gives the lease back and records the runtime's phase; harmless when nothing started.
    void stop();

    // A session's display reservation: stores the key unless something else holds the display.
    bool acquireLease(const std::string& leaseKey, const std::string& stateSignature);
    void releaseLease(const std::string& leaseKey);
    // The stream profile is not part of this build: nothing is saved.
    std::optional<std::string> saveStreamProfileLaunch(const StreamLaunchReceipt& receipt);
    // The state text with the controller's started flag.
    std::string stateJson();
    std::string stateJsonLocked(bool leaseActive, bool recoveryRequired);
    bool publishStateLocked(bool leaseActive, bool recoveryRequired);
    std::string failureReason();
    // After a good native activation at that generation: the runtime is recorded "stable".
    bool markStable(std::uint32_t generation) noexcept;
    void requestRecovery(std::uint32_t generation, bool urgent) noexcept;
    std::uint32_t generation();

private:
    struct RuntimeOutput {
        std::string id;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // Why the display is held apart from a reservation; no stream profile can hold it in this
    // build, so "none".
    std::string profileHoldReasonLocked() const { return "none"; }
    bool bindConfiguredDeviceLocked(const Json& config);
    bool recordRuntimePhaseLocked(const std::string& phase);
    void startControllerLocked(const Json& config);
    void dropDriverLocked();
    void failLocked(const std::string& reason);
    bool controllerStartedLocked();
    bool runtimeStableLocked() const;

    NativeDisplayServiceAccess access_;
    std::mutex mutex_;
    std::string reservationKey_;
    bool displayV2_ = false;
    NativeRuntimeJournal runtimeJournal_;
    std::optional<NativeDisplayRuntimeRecord> runtimeRecord_;
    std::string baselineSha256_;
    bool bound_ = false;
    std::vector<RuntimeOutput> outputs_;
    std::array<std::uint64_t, 2> monitorIds_{};
    std::uint32_t generation_ = 0;
    bool recoveryPending_ = false;
    bool recoveryUrgent_ = false;
    bool recoveryRequired_ = false;
    std::string deviceInstanceId_;
    std::string failureReason_;
    std::uint64_t nextRetryTick_ = 0;
    std::uint32_t retryDelayMs_ = 1000;
    std::vector<zorvane::vdisplay::OutputSpec> targets_;
    std::unique_ptr<virtual_display::driver::ControlTransport> transport_;
    std::unique_ptr<virtual_display::driver::ControlClient> client_;
    bool renderPreferenceRecorded_ = false;
    virtual_display::driver::RenderPreference renderPreference_;
    std::unique_ptr<zorvane::vdisplay::Controller> controller_;
    std::string lastPublishedText_;
    std::uint64_t lastPublishTick_ = 0;
    bool published_ = false;
};

// Strips the "tick" member: from the comma before its key to the next comma (or the end).
std::string stripStateTick(const std::string& text);

// True when native-display.json exists and its "enabled" member is not false.
bool nativeDisplayModeEnabled();
// The process id of "dwm.exe" in the active console session; 0 when there is none.
std::uint32_t consoleDwmProcessId();

}  // namespace host
