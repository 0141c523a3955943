// Whether a display v2 worker's request for a number of owned outputs may be applied while a host
// display operation runs: the operation's own count only while it is wanted, before its deadline
// and on the unlocked console session; the other count (the way back) whenever the operation has
// decided to apply. Passing requests are applied by the native display service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/virtual/exchange/display_operation.h"

namespace host {

struct DisplayCountGateAccess {
    std::function<bool(std::uint32_t sessionId)> isSessionUnlocked;
    std::function<std::uint32_t()> activeConsoleSessionId;  // WTSGetActiveConsoleSessionId
    std::function<std::uint32_t()> activeUserSessionId;
    std::function<std::int64_t()> steadyMs;
    // The service's change of its owned outputs: the state text after it, nothing when refused.
    std::function<std::optional<std::string>(std::int32_t count)> setOutputCount;
};

// One request of the running operation; applyDecided: the worker was told to apply.
std::optional<std::string> displayCountGate(std::int32_t requested, const PendingDisplayOperation& operation,
                                            bool applyDecided, std::int64_t operationDeadlineMs,
                                            const DisplayCountGateAccess& access);

}  // namespace host
