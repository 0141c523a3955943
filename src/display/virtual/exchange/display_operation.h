// A host display operation: the broker's request to show one or two virtual monitors in the
// interactive session, tied to its replies by a correlation, and the record that the bridge and
// the operation's thread share while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

struct DisplayOperationCorrelation {
    std::string operationId;  // 36 characters: a UUID in either case
    std::string nonce;        // 43 characters of the URL-safe Base64 alphabet

    // The message's "operationId" and "nonce" are strings equal to these, byte for byte.
    bool matches(const Json& message) const;
};

// Throws std::runtime_error("Invalid display operation correlation") when either member is
// missing, not a string or breaks its rule.
DisplayOperationCorrelation readDisplayOperationCorrelation(const Json& message);
// "operationId":"..","nonce":".." without braces or a leading comma.
std::string displayOperationCorrelationJson(const DisplayOperationCorrelation& correlation);
// The "count" member: the number 1 or 2; anything else throws std::runtime_error("Invalid owned
// monitor count").
std::int32_t readOwnedMonitorCount(const Json& message);

// The identity of one display count change: the host display operation's correlation and the
// number of owned monitors it asks for.
struct NativeCountRequest {
    std::string operationId;
    std::string nonce;
    std::int32_t count = 0;
    friend bool operator==(const NativeCountRequest&, const NativeCountRequest&) = default;
};

// "operationId":..,"nonce":..,"count":N without braces.
std::string nativeCountRequestText(const NativeCountRequest& request);
// The correlation and count readers' errors pass through.
NativeCountRequest parseNativeCountRequest(const Json& message);
// The text form parses back into an equal request; never throws.
bool nativeCountRequestRoundTrips(const NativeCountRequest& request);

struct PendingDisplayOperation {
    DisplayOperationCorrelation correlation;
    std::int32_t count = 1;
    std::uint32_t sessionId = 0xFFFFFFFFu;  // the active user session when it was accepted
    // Set by "host.display.cancel" and by session changes; read by the operation's thread.
    std::atomic<bool> cancelRequested{false};
};

// A display v2 worker's account of its count change ("v2" of "worker.display.result").
struct DisplayResultV2 {
    bool ok = false;
    std::uint32_t nativeStage = 0;
    std::uint32_t nativeError = 0;
    std::uint32_t foreignCount = 0;
    bool consoleIdentified = false;
    bool displaysReturned = false;
    bool restored = false;
    bool stateKept = false;
};

// The message's "v2" object with exactly its five members and the message's "ok", "nativeStage"
// and "nativeError" in range and agreeing; nothing otherwise.
std::optional<DisplayResultV2> parseDisplayResultV2(const Json& message);
// ,"v2":{"foreignCount":F,"consoleIdentified":b,"displaysReturned":b,"restored":b,"stateKept":b}
std::string displayResultV2Json(const DisplayResultV2& v2);
// One of the eight host display failure codes, else "worker_failed".
std::string hostDisplayFailureCode(const std::string& text);

// What the display side of an operation ends with: the worker's verdict, the display state it
// left and whether the session's desktop was available then.
struct HostDisplayOutcome {
    bool ok = false;
    std::string reason = "worker_failed";  // a host display failure code when not ok
    DisplayState state;
    bool desktopAvailable = false;
    std::uint32_t nativeStage = 0;  // with the native provider; a display v2 stage is 100 + its stage
    std::uint32_t nativeError = 0;
    std::optional<DisplayResultV2> v2;
};

}  // namespace host
