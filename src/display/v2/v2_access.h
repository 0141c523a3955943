// What the display v2 operations reach Windows, the service and display-v2.state through (one
// table of callable slots, so that the logic runs as well against a simulated world), the
// session they share and the result record every operation fills.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display/v2/v2_requests.h"
#include "display/v2/v2_settle.h"
#include "display/v2/v2_state.h"

namespace host {

inline constexpr std::uint32_t kSdcValidate = 0x40;
inline constexpr std::uint32_t kSdcApply = 0x80;
// SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VIRTUAL_MODE_AWARE, then the same with SDC_ALLOW_CHANGES.
inline constexpr std::uint32_t kSdcSupplied = 0x8020;
inline constexpr std::uint32_t kSdcSuppliedAllowChanges = 0x8420;

// The result of putting display-v2.state back: outcome 0 nothing to restore, 1 restored, 2 only
// the console display came back, 3 failed (stage and error say where).
struct DisplayV2RestoreResult {
    std::int32_t outcome = 0;
    std::uint32_t stage = 0;
    std::uint32_t error = 0;
    std::uint32_t expected = 0;      // targets the restore planned
    std::uint32_t missing = 0;       // of those, without an active path afterwards
    std::uint32_t missingOwned = 0;  // of the missing, the owned ones
    std::uint32_t fallback = 0;      // console fallback: 0 not run, 1 brought it back, 2 failed
    bool consoleExpected = false;
    bool consoleActive = false;
    std::uint32_t stale = 0;  // recorded displays that no longer match this machine
    bool remapped = false;
};

struct DisplayV2Access {
    std::function<NativeCcdData()> queryCcd;  // throws NativeTopologyWindowsError
    std::function<std::int32_t(const NativeCcdData&, std::uint32_t flags)> configure;
    std::function<std::vector<NativeDisplayTarget>()> readTargets;
    std::function<DisplayV2Targets(const std::string& id, std::uint32_t width, std::uint32_t height)> resizeOutput;
    std::function<DisplayV2Targets(std::span<const DisplayV2Output> outputs)> resizeOutputs;
    std::function<DisplayV2Targets(std::uint32_t count)> setCount;
    std::function<bool(std::span<const NativeDisplayTarget> targets)> captureAvailable;
    std::function<std::optional<DisplayV2Console>(const NativeCcdData&, std::span<const NativeDisplayTarget>)>
        findConsole;
    DisplayV2AdapterFilter isRetiredAdapter;
    DisplayV2AdapterFilter skipForeignAdapter;
    // The restore may set a record aside that no longer describes this machine.
    std::function<bool()> discardAllowed;
    DisplayV2Store store;
    std::function<bool()> continueCheck;
    std::function<std::uint64_t()> now;
    std::function<void()> sleep;
    std::function<void()> waitStep;  // empty: sleep
    std::function<bool(std::uint32_t width, std::uint32_t height)> sizeSupported;

    // True when the check is empty or says yes; an exception is a no.
    bool shouldContinue() const;
    std::uint64_t nowMs() const;
    void pause() const;
    DisplayV2Poll poll() const;
};

// Every slot empty except quarantine (nothing), continueCheck (yes), now (monotonic
// milliseconds) and sleep (50 ms).
DisplayV2Access defaultDisplayV2Access();

// One per worker display manager (a count request) or stream session.
struct DisplayV2Session {
    DisplayV2Access access;
    bool active = false;  // an owned change is in force and display-v2.state holds its baseline
    bool considerConsole = false;
    std::vector<NativeDisplayTarget> targets;
    std::optional<DisplayV2Console> console;
};

struct DisplayV2ChangeResult {
    bool ok = false;
    std::int32_t stage = 0;
    std::int32_t windowsError = 0;
    std::string reason;
    bool consoleWasActive = false;  // the identified console was active in the start's baseline
    bool consoleRemoved = false;    // the plan took an active console off (when asked to report it)
    bool consoleRequested = false;
    bool consoleIdentified = false;
    std::int32_t foreignCount = 0;
    std::int32_t foreignChange = 0;  // 1 count, 2 identity, 3 size, 4 refresh, 5 rotation, 6 format
    bool sdkCountCalled = false;
    bool displaysReturned = false;
    bool stateKept = false;
    bool unsupportedMode = false;
    std::int32_t sdkRetries = 0;
    std::int32_t confirmRetries = 0;
    std::uint64_t sdkMs = 0;
    std::uint64_t topologyMs = 0;
    std::vector<NativeDisplayTarget> targets;
    DisplayV2RestoreResult restore;
    bool restoreAttempted = false;
};

void setDisplayV2Failure(DisplayV2ChangeResult& result, std::int32_t stage, const std::string& reason);
// Validate, then apply, asking shouldContinue before each call (5 when it says no).
std::int32_t applyCcdConfig(const DisplayV2Session& session, const NativeCcdData& config, std::uint32_t flags);
// False only when the store reads no text; a read that throws counts as kept.
bool displayV2StateKept(const DisplayV2Session& session);
// A snapshot into `out`; a query's Windows error fails the result with stage 2.
bool queryDisplayV2Snapshot(const DisplayV2Session& session, DisplayV2ChangeResult& result, NativeCcdData& out);
// Forgets the known console and, when asked and the table can, identifies it in the snapshot.
void identifyDisplayV2Console(DisplayV2Session& session, DisplayV2ChangeResult& result, const NativeCcdData& snapshot,
                              bool considerConsole);

}  // namespace host
