/*
 * Starts and resizes the owned displays of a display v2 session, rolls back when a change fails,
 * and writes the outcome as JSON for the worker's replies. A start takes a baseline snapshot,
 * records the state and marks the session active before it changes anything, so a later failure
 * has something to go back to. A resize needs that active session. The change itself runs inside
 * runWithCaptureConfirmation, and every step reports through one DisplayV2ChangeResult, from which
 * the JSON functions at the end draw their values.
 */
#include "display/v2/v2_session_changes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "display/v2/v2_owned_operations.h"
#include "display/v2/v2_restore.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// Without a size check any size passes. A check that throws counts as a refusal, so a size nobody
// could confirm is not applied.
bool sizeRefused(const DisplayV2Session& session, std::uint32_t width, std::uint32_t height) {
    const auto& supported = session.access.sizeSupported;
    if (!supported) return false;
    try {
        return !supported(width, height);
    } catch (...) {
        return true;
    }
}

// The callers return straight after this, without a rollback: the size is turned down before any
// display was touched.
void refuseMode(DisplayV2ChangeResult& result) {
    result.unsupportedMode = true;
    result.windowsError = 50;
    setDisplayV2Failure(result, 4, "unsupported_display_mode");
}

// The outcome is kept in the result so that the tracks reply can tell whether the old topology
// came back.
void rollBack(DisplayV2Session& session, DisplayV2ChangeResult& result) {
    result.restore = restoreDisplayV2Topology(session, kDisplayV2RestoreBudgetMs);
    result.restoreAttempted = true;
}

// Keeps a stage and reason that an earlier step already set, and fills in the general ones only
// where there are none.
void internalFailure(DisplayV2ChangeResult& result) {
    result.ok = false;
    if (result.stage == 0) result.stage = 9;
    if (result.reason.empty()) result.reason = "display_v2_internal";
}

// The common start: owned monitors, the baseline snapshot, the console and the record.
// False: the start ended at once.
bool beginStart(DisplayV2Session& session, DisplayV2ChangeResult& result, const std::string& sessionId,
                bool identifyConsole, NativeCcdData& baseline) {
    if (!queryDisplayV2Snapshot(session, result, baseline)) return false;
    identifyDisplayV2Console(session, result, baseline, identifyConsole);
    // The record must exist before the first change, as it is what a restore works from. If it
    // cannot be written, the start ends with the displays untouched.
    if (!ensureDisplayV2StateRecorded(session, sessionId, baseline)) {
        setDisplayV2Failure(result, 3, "display_v2_state_unavailable");
        return false;
    }
    // From here on a failed start is rolled back.
    session.active = true;
    // Taken from the baseline, because the coming change may switch the console display off.
    result.consoleWasActive = session.console && hasActiveTarget(baseline, *session.console);
    return true;
}

bool idsMatch(std::span<const DisplayV2Output> group, std::span<const NativeDisplayTarget> owned) {
    return trackIdsMatch(owned, group);
}

}  // namespace

// Resizes the primary owned monitor as the first change of a session. The returns inside the try
// block leave the function at once, past the rollback and the copy of the targets; the code after
// the block is reached when the change has run or something threw.
void startOwnedDisplayV2(DisplayV2Session& session, DisplayV2ChangeResult& result, const std::string& sessionId,
                         std::uint32_t width, std::uint32_t height, bool identifyConsole, std::uint64_t deadline,
                         const DisplayV2Confirm& confirm) {
    result = {};
    try {
        if (!session.access.shouldContinue()) return setDisplayV2Failure(result, 1, "display_v2_ineligible");
        if (sizeRefused(session, width, height)) return refuseMode(result);
        session.targets = session.access.readTargets();
        // The primary owned monitor is the one with id "0"; without it there is nothing to resize.
        if (!std::any_of(session.targets.begin(), session.targets.end(),
                         [](const NativeDisplayTarget& t) { return t.id == "0"; }))
            return setDisplayV2Failure(result, 1, "display_v2_owned_missing");
        NativeCcdData baseline;
        if (!beginStart(session, result, sessionId, identifyConsole, baseline)) return;
        runWithCaptureConfirmation(session, result, confirm, deadline, [&](DisplayV2ChangeResult& r) {
            resizePrimaryOwnedDisplay(session, r, baseline, width, height, deadline, false);
        });
    } catch (...) {
        internalFailure(result);
    }
    // An exception may come before the record was made, and then active is still false and there
    // is nothing to restore.
    if (!result.ok && session.active) rollBack(session, result);
    result.targets = session.targets;
}

// The same sequence as for a single display, but for a whole group of tracks, whose ids have to
// match the owned monitors read just now.
void startOwnedTracksV2(DisplayV2Session& session, DisplayV2ChangeResult& result, const std::string& sessionId,
                        std::span<const DisplayV2Output> tracks, bool identifyConsole, std::uint64_t deadline,
                        const DisplayV2Confirm& confirm) {
    result = {};
    try {
        if (!session.access.shouldContinue()) return setDisplayV2Failure(result, 1, "display_v2_ineligible");
        std::vector<DisplayV2Output> group;
        // A bad group gets a reason of its own; the outer handler would report it as an internal
        // failure.
        try {
            group = validatedTrackGroup(tracks);
        } catch (const std::exception&) {
            return setDisplayV2Failure(result, 1, "display_v2_group_invalid");
        }
        // Every size is checked before the first change, so one refused track refuses the whole
        // group and none is resized.
        for (const DisplayV2Output& o : group)
            if (sizeRefused(session, o.width, o.height)) return refuseMode(result);
        session.targets = session.access.readTargets();
        if (!idsMatch(group, session.targets)) return setDisplayV2Failure(result, 1, "display_v2_group_mismatch");
        NativeCcdData baseline;
        if (!beginStart(session, result, sessionId, identifyConsole, baseline)) return;
        runWithCaptureConfirmation(session, result, confirm, deadline, [&](DisplayV2ChangeResult& r) {
            applyOwnedOutputSizes(session, r, baseline, group, deadline, false);
        });
    } catch (...) {
        internalFailure(result);
    }
    if (!result.ok && session.active) rollBack(session, result);
    result.targets = session.targets;
}

void changeOwnedDisplaySizeV2(DisplayV2Session& session, DisplayV2ChangeResult& result, std::uint32_t width,
                              std::uint32_t height, std::uint64_t deadline, const DisplayV2Confirm& confirm) {
    result = {};
    // No rollback here, as an inactive session has changed nothing.
    if (!session.active) return setDisplayV2Failure(result, 1, "display_v2_inactive");
    // A refused size leaves the running session as it is. The failures further down, a lost
    // eligibility or a failed snapshot among them, do end in a rollback.
    if (sizeRefused(session, width, height)) return refuseMode(result);
    try {
        if (!session.access.shouldContinue()) {
            setDisplayV2Failure(result, 1, "display_v2_ineligible");
        } else {
            NativeCcdData snapshot;
            if (queryDisplayV2Snapshot(session, result, snapshot)) {
                // A copy, so that the change receives the targets as they were before it even if
                // it updates the session's own list.
                const std::vector<NativeDisplayTarget> before = session.targets;
                runWithCaptureConfirmation(session, result, confirm, deadline, [&](DisplayV2ChangeResult& r) {
                    resizePrimaryOwnedDisplay(session, r, snapshot, width, height, deadline, true, before);
                });
            }
        }
    } catch (...) {
        internalFailure(result);
    }
    if (!result.ok) rollBack(session, result);
    result.targets = session.targets;
}

// Resizes a whole group in a running session. An invalid group and one whose ids do not match give
// the same reason and take the same way out, through the rollback.
void changeOwnedDisplaySizesV2(DisplayV2Session& session, DisplayV2ChangeResult& result,
                               std::span<const DisplayV2Output> tracks, std::uint64_t deadline,
                               const DisplayV2Confirm& confirm, bool fallbackFollows) {
    result = {};
    if (!session.active) return setDisplayV2Failure(result, 1, "display_v2_inactive");
    std::vector<DisplayV2Output> group;
    // Remembered instead of returned at once, so that eligibility is still checked first and the
    // rollback below still applies.
    bool valid = true;
    try {
        group = validatedTrackGroup(tracks);
    } catch (const std::exception&) {
        valid = false;
    }
    if (valid)
        for (const DisplayV2Output& o : group)
            if (sizeRefused(session, o.width, o.height)) return refuseMode(result);
    try {
        if (!session.access.shouldContinue()) {
            setDisplayV2Failure(result, 1, "display_v2_ineligible");
        } else if (!valid || !idsMatch(group, session.targets)) {
            setDisplayV2Failure(result, 1, "display_v2_group_mismatch");
        } else {
            NativeCcdData snapshot;
            if (queryDisplayV2Snapshot(session, result, snapshot)) {
                const std::vector<NativeDisplayTarget> before = session.targets;
                runWithCaptureConfirmation(session, result, confirm, deadline, [&](DisplayV2ChangeResult& r) {
                    applyOwnedOutputSizes(session, r, snapshot, group, deadline, true, before);
                });
            }
        }
    } catch (...) {
        internalFailure(result);
    }
    // With fallbackFollows the failed state is left standing for the caller, who then has to take
    // the next step or restore.
    if (!result.ok && !fallbackFollows) rollBack(session, result);
    result.targets = session.targets;
}

// Success is stage 0. A failure whose stage lies outside 1 to 9 is reported as 9, so a failed
// reply never carries stage 0.
std::uint32_t displayV2NativeStage(const DisplayV2ChangeResult& result, bool ok) {
    if (ok) return 0;
    return result.stage >= 1 && result.stage <= 9 ? static_cast<std::uint32_t>(result.stage) : 9;
}

// At stage 8 the number tells what changed on the foreign displays; at the other stages it is the
// Windows error.
std::uint32_t displayV2NativeError(const DisplayV2ChangeResult& result, bool ok) {
    if (ok) return 0;
    return static_cast<std::uint32_t>(displayV2NativeStage(result, ok) == 8 ? result.foreignChange
                                                                             : result.windowsError);
}

namespace {

const char* boolText(bool v) { return v ? "true" : "false"; }

// ,"ok":..,"nativeStage":..,...,"foreignCount":..
std::string startedValues(const DisplayV2ChangeResult& result, bool ok) {
    // Shared by the replies to a start. The fragment opens with a comma and so must follow another
    // member. consoleRemoved reports whether the console was active in the baseline, and
    // foreignCount is held within 0 to 64.
    return ",\"ok\":" + std::string(boolText(ok)) +
           ",\"nativeStage\":" + std::to_string(displayV2NativeStage(result, ok)) +
           ",\"nativeError\":" + std::to_string(displayV2NativeError(result, ok)) +
           ",\"consoleRemoved\":" + boolText(result.consoleWasActive) +
           ",\"consoleProof\":" + boolText(result.consoleRequested) +
           ",\"consoleIdentified\":" + boolText(result.consoleIdentified) +
           ",\"foreignCount\":" + std::to_string(std::clamp(result.foreignCount, 0, 64));
}

// Leaves the object open; the caller appends its own members and the closing brace. The type is
// inserted unescaped and must be a plain name, while the session id is quoted.
std::string startedCommon(const std::string& type, const std::string& sessionId, const DisplayV2ChangeResult& result,
                          bool ok) {
    return "{\"type\":\"" + type + "\",\"sessionId\":" + jsonQuote(sessionId) + startedValues(result, ok);
}

}  // namespace

// The display text is inserted as it stands, so it must be one complete JSON value; an empty
// string would break the reply.
std::string workerV2StartedJson(const std::string& sessionId, const DisplayV2ChangeResult& result, bool ok,
                                bool desktopAvailable, const std::string& displayJson) {
    return startedCommon("worker.v2.started", sessionId, result, ok) +
           ",\"desktopAvailable\":" + boolText(desktopAvailable) + ",\"display\":" + displayJson + "}";
}

// Carries the values of a start, but is identified by the resize request of the viewport instead
// of by the session.
std::string initialViewportV2ResultJson(const StreamResize& viewport, const DisplayV2ChangeResult& result, bool ok,
                                        bool desktopAvailable, const std::string& displayJson,
                                        const std::string& commandJson) {
    return "{\"type\":\"worker.initial.result\"," + resizeIdentityFields(viewport) + startedValues(result, ok) +
           ",\"desktopAvailable\":" + boolText(desktopAvailable) + ",\"display\":" + displayJson +
           ",\"nativeReason\":0,\"unchanged\":false,\"command\":" + commandJson + "}";
}

// The restore members are filled only after a failure that was rolled back. Outcome 3 means the
// topology did not come back: with outcome 3 and stage 12 the reply says attempted true, restored
// false and stage 9. After a success they read false, false and 0.
std::string tracksStartedJson(const std::string& sessionId, const DisplayV2ChangeResult& result, bool ok,
                              bool desktopAvailable, const std::string& displayJson) {
    const bool attempted = !ok && result.restoreAttempted;
    const bool restored = attempted && result.restore.outcome != 3;
    const std::uint32_t restoreStage = attempted ? std::min<std::uint32_t>(result.restore.stage, 9) : 0;
    return startedCommon("worker.v2.tracks.started", sessionId, result, ok) +
           ",\"restoreAttempted\":" + boolText(attempted) + ",\"restored\":" + boolText(restored) +
           ",\"restoreStage\":" + std::to_string(restoreStage) + ",\"desktopAvailable\":" + boolText(desktopAvailable) +
           ",\"display\":" + displayJson + "}";
}

// The limits match those in parseResizeRetryCounters, which turns anything larger into 0. Thus 70
// retries are sent and read as 64; without the clamp they would be read as none.
std::string resizeRetryCountersJson(const DisplayV2ChangeResult& result, std::uint32_t deferredPackets) {
    return ",\"sdkRetries\":" + std::to_string(std::clamp(result.sdkRetries, 0, 64)) +
           ",\"confirmRetries\":" + std::to_string(std::clamp(result.confirmRetries, 0, 64)) +
           ",\"deferredPackets\":" + std::to_string(std::min<std::uint32_t>(deferredPackets, 1024));
}

// A counter that is missing, fractional, negative or too large reads as 0, so a reply without
// these members is still accepted.
ResizeRetryCounters parseResizeRetryCounters(const Json& message) {
    auto read = [&](const char* key, double max) -> std::uint32_t {
        const Json& v = jsonMember(&message, key);
        if (!v.isNumber()) return 0;
        const double d = std::get<double>(v);
        return std::isfinite(d) && std::floor(d) == d && d >= 0 && d <= max ? static_cast<std::uint32_t>(d) : 0;
    };
    return {read("sdkRetries", 64), read("confirmRetries", 64), read("deferredPackets", 1024)};
}

// Has the same stage and error rules as the start replies, but adds the retry counters and takes
// the console member from consoleRemoved, not from the baseline.
std::string tracksResizeResultJson(const NativeTrackResize& resize, const DisplayV2ChangeResult& result, bool ok,
                                   bool desktopAvailable, const std::string& displayJson, std::uint32_t deferredPackets) {
    return "{\"type\":\"worker.tracks.resize.result\"," + nativeTrackResizeFields(resize) + ",\"ok\":" + boolText(ok) +
           ",\"nativeStage\":" + std::to_string(displayV2NativeStage(result, ok)) +
           ",\"nativeError\":" + std::to_string(displayV2NativeError(result, ok)) +
           ",\"nativeReason\":0,\"consoleReturned\":" + boolText(result.consoleRemoved) +
           ",\"profileStage\":0,\"desktopAvailable\":" + boolText(desktopAvailable) +
           resizeRetryCountersJson(result, deferredPackets) + ",\"display\":" + displayJson + "}";
}

// Puts the values of the resize into a copy of the message, whose other members stay as they are.
// The message must be a JSON object, as the member access throws for any other kind.
Json mergeTrackResizeRequest(const Json& message, const NativeTrackResize& resize) {
    Json copy = message;
    // The field text has no braces of its own; parsing it gives ready Json values to copy over.
    const Json parsed = parseControlJson("{" + nativeTrackResizeFields(resize) + "}");
    for (const char* key : {"requestId", "resizeId", "topologyEpoch", "fps", "tracks"})
        std::get<JsonObject>(copy)[key] = jsonMember(&parsed, key);
    std::uint32_t width = 0, height = 0;
    for (const NativeTrack& t : resize.tracks) width = std::max(width, t.width), height = std::max(height, t.height);
    // The maximum only grows: tracks 1280 and 2560 wide raise a maxWidth of 1920 to 2560, while a
    // single track of 1280 leaves it at 1920. A missing maximum counts as 0.
    setJsonNumber(copy, "maxWidth", std::max<double>(width, jsonNumber(&jsonMember(&copy, "maxWidth"), 0)));
    setJsonNumber(copy, "maxHeight", std::max<double>(height, jsonNumber(&jsonMember(&copy, "maxHeight"), 0)));
    return copy;
}

// Keeps the order of the tracks and carries their positions along with the sizes.
std::vector<DisplayV2Output> trackResizeOutputs(const NativeTrackResize& resize) {
    std::vector<DisplayV2Output> outputs;
    for (const NativeTrack& t : resize.tracks) outputs.push_back({t.id, t.width, t.height, t.x, t.y});
    return outputs;
}

}  // namespace host
